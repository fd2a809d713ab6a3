#pragma once

#include <QMutex>
#include <QString>

#include <memory>
#include <vector>

class QuaZip;

// Open read handles on one zip archive, kept for reuse.
//
// Opening a zip handle searches the end of the file for the directory, which
// costs far more than reading a small member; the member devices therefore
// borrow a handle while they are open and give it back when they close. A
// handle is used by one device at a time; the pool itself may be used from
// any thread. Devices share the pool, so it lives as long as the last of
// them, even after the manager.
class ZipHandlePool
{
public:
    explicit ZipHandlePool(const QString& zipName);
    ~ZipHandlePool();

    // An open handle, or null with the zip library's error code in *error.
    std::unique_ptr<QuaZip> acquire(int* error);
    // Takes a handle back (no member may be open on it).
    void release(std::unique_ptr<QuaZip> handle);

    QString zipName() const;

private:
    const QString name;
    QMutex mutex;
    std::vector<std::unique_ptr<QuaZip>> idle;
};
