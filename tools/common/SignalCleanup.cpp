#include "SignalCleanup.h"

#include <QFile>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace packer {

namespace {

const int Signals[] = {SIGINT, SIGTERM, SIGHUP};

// The partial file's path, written only while `partialKept` is false, so
// that the handler never reads a path half written.
char partialPath[PATH_MAX];
std::atomic<bool> partialKept{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flag");

extern "C" void removePartialAndEnd(int number)
{
    if (partialKept.load())
        ::unlink(partialPath);
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(number, &fallback, nullptr);
    // The other two signals stay blocked until the process has ended, so
    // that a second signal cannot take the place of the first: this one is
    // unblocked alone and ends the process as soon as it is raised.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
}

} // namespace

void SignalCleanup::install()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removePartialAndEnd;
    sigemptyset(&action.sa_mask);
    for (const int number : Signals)
        sigaddset(&action.sa_mask, number);
    for (const int number : Signals) {
        struct sigaction before;
        if (::sigaction(number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(number, &action, nullptr);
    }
}

void SignalCleanup::setPartialFile(const QString& path)
{
    partialKept.store(false);
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.isEmpty() || encoded.size() >= int(sizeof partialPath))
        return;
    std::memcpy(partialPath, encoded.constData(), size_t(encoded.size()) + 1);
    partialKept.store(true);
}

} // namespace packer
