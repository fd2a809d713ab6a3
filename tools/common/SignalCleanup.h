#pragma once

#include <QString>

#include <csignal>

namespace packer {

// A packer stopped by SIGINT (Ctrl-C), SIGTERM (a logout) or SIGHUP (a closed
// terminal) removes the archive it is writing, the staging file beside the
// output, and then ends by that same signal: the signal's default action is
// restored and the signal raised again, so that a parent (a shell, a build
// script, make) sees a death by the signal, as it would without the cleanup.
// The output itself is never touched: only the final move replaces it. A
// signal that was ignored when the packer started (nohup, a background job
// of a shell) stays ignored.
//
// The staging file is removed only while its name, in the folder it was
// made in, still names that very file: whatever someone else has put at the
// name since stays. The handler only looks at and removes what was prepared
// beforehand (the folder's descriptor, the name, the file's identity) and
// raises the signal: nothing it does allocates, locks or writes to a stream.
class SignalCleanup
{
public:
    // Installs the handler for the three signals; main() calls it once.
    static void install();

    // The file a signal removes from now on: the one at `path` that
    // `descriptor` is open on. An empty path: none. A file that cannot be
    // told apart safely (its folder cannot be opened, the name no longer
    // names it, the name is too long) is not kept.
    static void setStagingFile(const QString& path, int descriptor);

    // Holds the three signals back for its lifetime, in the calling thread:
    // one that comes meanwhile ends the packer when the hold ends. Held
    // while the staging file is made and handed to setStagingFile(), so
    // that no signal comes between the two and leaves the file behind.
    class Hold
    {
    public:
        Hold();
        ~Hold();

        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        sigset_t before;
    };
};

} // namespace packer
