#pragma once

#include <QAtomicInt>
#include <QThread>

#include <memory>

// Process-wide instance of T, created on first use from any thread and
// destroyed at process exit.
//
// flag: 0 = not created, 1 = being created, 2 = ready. Exactly one caller
// moves it from 0 to 1 and constructs; every other caller yields until the
// winner has published the object. T's constructor must not throw.
template <typename T>
class Singleton
{
public:
    static T* instance()
    {
        // A read-modify-write that changes nothing: a read with a full barrier.
        const int state = flag.fetchAndAddOrdered(0);
        if (state == 2)
            return tptr.get();
        if (state == 0 && flag.testAndSetOrdered(0, 1)) {
            tptr.reset(new T());
            flag.storeRelease(2);
            return tptr.get();
        }
        while (!flag.testAndSetOrdered(2, 2))
            QThread::yieldCurrentThread();
        return tptr.get();
    }

    Singleton() = delete;

private:
    // Both are constant-initialised, so instance() is safe even while other
    // static objects are still being constructed.
    static QAtomicInt flag;
    static std::unique_ptr<T> tptr;
};

template <typename T>
QAtomicInt Singleton<T>::flag(0);

template <typename T>
std::unique_ptr<T> Singleton<T>::tptr;
