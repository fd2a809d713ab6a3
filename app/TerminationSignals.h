#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the program the orderly way on SIGTERM (a logout, a service manager),
// SIGINT (Ctrl-C in a terminal) and SIGHUP (a closed terminal): the same road
// as the page's exitApplication. The event loop is asked to exit with
// 128 + the signal's number, the front end and every service object are
// destroyed, the single-instance server closes and the storage closes.
//
// The handler itself only writes the signal's number into a pipe, which is
// safe in a signal handler; a socket notifier on the pipe's other end takes
// it on the GUI thread and asks the event loop to exit. A signal that arrives
// before the event loop runs ends it as soon as it starts; signals after the
// first change nothing (SIGKILL is the way to end the program at once).
//
// A signal that is ignored when the program starts (a program started with
// nohup, or in the background by a shell) stays ignored.
//
// One object, made after the application object, for the whole run.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // The first of the three signals the program received, 0 for none.
    static int received();

    // What main() returns: 128 + the received signal's number when one
    // arrived, otherwise `exitCode`, the event loop's.
    static int exitCode(int exitCode);

private:
    void takeSignal();

    QSocketNotifier* notifier = nullptr;
};
