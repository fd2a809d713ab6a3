#pragma once

#include <QObject>

#include <functional>

// A child object made on first use rather than with its parent: it reads
// like a pointer (-> and conversion), and the first such use creates the
// object with `parent` as its Qt parent (which owns and deletes it) and then
// runs `created`, e.g. to connect its signals. Used for objects whose
// construction is costly and which many runs never need.
template <typename T>
class LazyChild
{
public:
    LazyChild(QObject* parent, std::function<void()> created)
        : parent(parent), created(std::move(created))
    {
    }

    LazyChild(const LazyChild&) = delete;
    LazyChild& operator=(const LazyChild&) = delete;

    T* get()
    {
        if (!object) {
            object = new T(parent);
            // The object is already in place: `created` may use it through this holder.
            if (created)
                created();
        }
        return object;
    }
    T* operator->() { return get(); }
    operator T*() { return get(); }

private:
    QObject* parent;
    std::function<void()> created;
    T* object = nullptr;
};
