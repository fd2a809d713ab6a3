#pragma once

#include <QString>

namespace packer {

// A packer stopped by SIGINT (Ctrl-C), SIGTERM (a logout) or SIGHUP (a closed
// terminal) removes the archive it is writing, <output>.part, and then ends
// by that same signal: the signal's default action is restored and the
// signal raised again, so that a parent (a shell, a build script, make) sees
// a death by the signal, as it would without the cleanup. The output itself
// is never touched: only the final move replaces it. A signal that was
// ignored when the packer started (nohup, a background job of a shell)
// stays ignored.
//
// The handler only removes a path prepared beforehand and raises the
// signal: nothing it does allocates, locks or writes to a stream.
class SignalCleanup
{
public:
    // Installs the handler for the three signals; main() calls it once.
    static void install();

    // The file a signal removes from now on; an empty path: none. A path
    // too long for any file system is never created, and is not kept.
    static void setPartialFile(const QString& path);
};

} // namespace packer
