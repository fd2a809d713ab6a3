#include "TerminationSignals.h"

#include "core/CopyFolder.h"
#include "core/SignalEnd.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

const int endingSignals[] = { SIGTERM, SIGINT, SIGHUP };

// Both ends of the hand-over pipe, made once for the process and never
// closed, so that a late signal always has somewhere to write.
int handOver[2] = { -1, -1 };
// The same for the watchdog's pipe, which it reads blocking.
int toWatchdog[2] = { -1, -1 };
std::atomic<int> firstSignal(0);
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");

// Runs in whatever thread the signal interrupts: only async-signal-safe work.
void onEndingSignal(int number)
{
    const int savedErrno = errno;
    int none = 0;
    if (firstSignal.compare_exchange_strong(none, number)) {
        const char byte = char(number);
        // Non-blocking: should the pipe be full, a byte is already waiting.
        ssize_t written = ::write(handOver[1], &byte, 1);
        if (toWatchdog[1] >= 0)
            written = ::write(toWatchdog[1], &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

// A pipe whose ends are closed on exec; its write end never blocks, its
// read end only when `blockingRead`.
bool makePipe(int (&pipeEnds)[2], bool blockingRead)
{
    if (pipeEnds[0] >= 0)
        return true;
    int ends[2];
    if (::pipe(ends) != 0)
        return false;
    for (int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        if (end == ends[1] || !blockingRead)
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    pipeEnds[0] = ends[0];
    pipeEnds[1] = ends[1];
    return true;
}

// The watchdog thread: waits for the first signal, gives the orderly end
// its time, and should the process still be there then (the GUI thread
// stuck in a system call, or in a loop of its own), removes the temporary
// copies and ends the process by the signal. It takes no lock that a stuck
// thread may hold: no log, no Qt, no stdio, no memory allocated.
void* watchOrderlyEnd(void*)
{
    char byte;
    while (::read(toWatchdog[0], &byte, 1) != 1) {
        if (errno != EINTR)
            return nullptr;
    }
    struct timespec rest = { TerminationSignals::orderlyEndSeconds, 0 };
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    const int number = firstSignal.load();
    static const char text[] = "The orderly end did not finish in time: the program ends by the signal now\n";
    const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
    (void)written;
    CopyFolder::removeWithoutLocks();
    raiseWithDefaultAction(number);
    ::_exit(128 + number);
}

// Starts the watchdog once per process, with the ending signals blocked in
// it so that their handler runs elsewhere.
bool startWatchdog()
{
    static bool started = false;
    if (started)
        return true;
    if (!makePipe(toWatchdog, true))
        return false;
    sigset_t ending;
    sigset_t before;
    sigemptyset(&ending);
    for (int number : endingSignals)
        sigaddset(&ending, number);
    ::pthread_sigmask(SIG_BLOCK, &ending, &before);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = ::pthread_create(&thread, &attributes, watchOrderlyEnd, nullptr) == 0;
    ::pthread_attr_destroy(&attributes);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    if (!makePipe(handOver, false)) {
        qWarning("SIGTERM, SIGINT and SIGHUP end the program at once: no pipe for their hand-over");
        return;
    }
    if (!startWatchdog())
        qWarning("No watchdog for the orderly end: a signal ends the program only once its GUI thread takes it");
    notifier = new QSocketNotifier(handOver[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::takeSignal);

    for (int number : endingSignals) {
        struct sigaction current;
        if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = onEndingSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals() = default;

int TerminationSignals::received()
{
    return firstSignal.load();
}

int TerminationSignals::exitCode(int exitCode)
{
    const int number = received();
    return number != 0 ? 128 + number : exitCode;
}

void TerminationSignals::endByReceivedSignal()
{
    const int number = received();
    if (number == 0)
        return;
    std::fflush(nullptr);
    raiseWithDefaultAction(number);
}

void TerminationSignals::takeSignal()
{
    char bytes[16];
    while (::read(handOver[0], bytes, sizeof bytes) > 0) {
    }
    const int number = received();
    if (number == 0)
        return;
    // One signal ends the program once.
    notifier->setEnabled(false);
    qInfo("Signal %d received: the program ends the orderly way, then by that signal", number);
    QCoreApplication::exit(exitCode(0));
}
