#include "TerminationSignals.h"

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
        const ssize_t written = ::write(handOver[1], &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

bool makeHandOverPipe()
{
    if (handOver[0] >= 0)
        return true;
    int ends[2];
    if (::pipe(ends) != 0)
        return false;
    for (int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    handOver[0] = ends[0];
    handOver[1] = ends[1];
    return true;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    if (!makeHandOverPipe()) {
        qWarning("SIGTERM, SIGINT and SIGHUP end the program at once: no pipe for their hand-over");
        return;
    }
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
    // Only this signal gets its default action back: the others keep the
    // handler, which ignores them now that a first signal has arrived.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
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
