#pragma once

// Nodes that a write must leave as they are, planted where the program or a
// tool would write a file: a FIFO, a device node, a link to a device node, a
// socket, and another user's file or link in a folder that others may write
// in. All of them live in the test's own folders; a device node has the null
// device's numbers, so that a write that got through would go nowhere.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <sys/types.h>

class QThread;

class NeighbourUser;

namespace plants {

// The kinds of node that plant() makes.
QStringList kinds();

// Whether the kind goes into a folder that others may write in.
bool isForeign(const QString& kind);

// Whether making the kind takes root (a device node, another user).
bool needsRoot(const QString& kind);

// Makes a bare node at `path`: "fifo" or "device" (a character device with
// the null device's numbers), with `permissions` (less the umask), or
// "socket" (bound, then closed; as bind() makes it). False, with errno as the system left it, when the system
// does not let the test make it.
bool makeNode(const QString& kind, const QString& path, mode_t permissions = 0600);

// Whether `path` (not followed) is still a node of `kind` as makeNode()
// makes it.
bool isNode(const QString& kind, const QString& path);

// What is at `path` (the node itself, a link not followed), and, for a link,
// what it leads to: kind and mode, inode, owner, size, a device's numbers,
// the time it was last written (but a folder's, which changes with its
// entries), a link's target and a regular file's content. Equal
// descriptions before and after a call mean the call left the node alone.
QByteArray describe(const QString& path);

// Makes a node of `kind` (one of kinds()) at `path`; the folder holding it
// must be one that others may write in for the foreign kinds (see
// isForeign()). `aside` is a folder of the test's own for what a link leads
// to. False, with `why`, when it cannot be made.
bool plant(const QString& kind, const QString& path, const QString& aside, const NeighbourUser& neighbour,
           QString* why);

// A folder that others may write in, like the system's temporary folder
// (made when it is missing).
bool makeShared(const QString& folder);

// Holds the reading end of the FIFO at `path` open while it exists, and
// drains what is written into it. A write that wrongly gets through to the
// FIFO then goes on, and the test's checks see what it did, instead of
// blocking in its open() for good (a FIFO without a reader) and holding the
// test up until the test runner's timeout. The check that refuses a FIFO
// looks at what the name is before anything is opened, so a reader changes
// nothing for it.
class FifoReader
{
public:
    explicit FifoReader(const QString& path);
    ~FifoReader();
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // False when the FIFO could not be opened for reading.
    bool isOpen() const;

private:
    int descriptor = -1;
    std::atomic<bool> stop{false};
    std::unique_ptr<QThread> drain;
};

} // namespace plants
