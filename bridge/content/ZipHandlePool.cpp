#include "ZipHandlePool.h"

#include <quazip/quazip.h>

namespace {
// Enough for the requests a page has open at once; more are closed.
constexpr size_t maxIdle = 16;
}

ZipHandlePool::ZipHandlePool(const QString& zipName)
    : name(zipName)
{
}

ZipHandlePool::~ZipHandlePool() = default;

QString ZipHandlePool::zipName() const
{
    return name;
}

std::unique_ptr<QuaZip> ZipHandlePool::acquire(int* error)
{
    {
        QMutexLocker lock(&mutex);
        if (!idle.empty()) {
            std::unique_ptr<QuaZip> handle = std::move(idle.back());
            idle.pop_back();
            return handle;
        }
    }
    std::unique_ptr<QuaZip> handle(new QuaZip(name));
    if (!handle->open(QuaZip::mdUnzip)) {
        *error = handle->getZipError() ? handle->getZipError() : UNZ_ERRNO;
        return nullptr;
    }
    return handle;
}

void ZipHandlePool::release(std::unique_ptr<QuaZip> handle)
{
    if (!handle)
        return;
    {
        QMutexLocker lock(&mutex);
        if (idle.size() < maxIdle) {
            idle.push_back(std::move(handle));
            return;
        }
    }
    // One too many: it closes as it goes, outside the lock.
    handle.reset();
}
