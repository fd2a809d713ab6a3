#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the program the orderly way on SIGTERM (a logout, a service manager),
// SIGINT (Ctrl-C in a terminal) and SIGHUP (a closed terminal): the same road
// as the page's exitApplication. The event loop is asked to exit, the front
// end and every service object are destroyed, the single-instance server
// closes and the storage closes; then main() ends the process by the signal
// itself (endByReceivedSignal()), so that a parent that waits for the
// program (a session manager, a supervisor, a shell script) sees it die by
// that signal, as it would without the orderly end.
//
// The handler itself only writes the signal's number into a pipe, which is
// safe in a signal handler; a socket notifier on the pipe's other end takes
// it on the GUI thread and asks the event loop to exit. A signal that arrives
// before the event loop runs ends it as soon as it starts. The first signal
// decides: signals after it, during the orderly end too, change neither the
// road nor the signal the process ends by (SIGKILL is the way to end the
// program at once).
//
// A signal that is ignored when the program starts (a program started with
// nohup, or in the background by a shell) stays ignored.
//
// The orderly end has orderlyEndSeconds from the first signal. A watchdog
// thread, which takes no lock and needs nothing of the GUI thread, waits for
// the first signal; should the process still be there when that time is up
// (the GUI thread stuck in a system call, say), it removes the temporary
// copies (CopyFolder::removeWithoutLocks()) and ends the process by the
// signal all the same.
//
// One object, made after the application object, for the whole run.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // The time the orderly end has after the first signal.
    static constexpr int orderlyEndSeconds = 5;

    // The first of the three signals the program received, 0 for none.
    static int received();

    // What main() returns: 128 + the received signal's number when one
    // arrived, otherwise `exitCode`, the event loop's. With a signal, only
    // should endByReceivedSignal() fail to end the process.
    static int exitCode(int exitCode);

    // For the very end of main(), once the orderly end is done: when a
    // signal was received, restores that signal's default action and raises
    // it again, which ends the process by it (the process-wide instances are
    // not destroyed then). Returns when no signal was received.
    static void endByReceivedSignal();

private:
    void takeSignal();

    QSocketNotifier* notifier = nullptr;
};
