#include "SignalCleanup.h"

#include "core/SignalEnd.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace packer {

namespace {

const int Signals[] = {SIGINT, SIGTERM, SIGHUP};

// The staging file: its folder, its name there and its identity, written
// only while `stagingKept` is false, so that the handler never reads them
// half written.
int stagingFolder = -1;
char stagingName[NAME_MAX + 1];
dev_t stagingDevice = 0;
ino_t stagingInode = 0;
std::atomic<bool> stagingKept{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flag");

extern "C" void removeStagingAndEnd(int number)
{
    // fstatat() and unlinkat() are async-signal-safe. Only the file made is
    // removed, never what someone has put at its name since.
    struct stat now;
    if (stagingKept.load() && ::fstatat(stagingFolder, stagingName, &now, AT_SYMLINK_NOFOLLOW) == 0
        && now.st_dev == stagingDevice && now.st_ino == stagingInode)
        ::unlinkat(stagingFolder, stagingName, 0);
    // The other two signals stay blocked until the process has ended.
    raiseWithDefaultAction(number);
}

} // namespace

void SignalCleanup::install()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removeStagingAndEnd;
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

void SignalCleanup::setStagingFile(const QString& path, int descriptor)
{
    stagingKept.store(false);
    if (stagingFolder >= 0) {
        ::close(stagingFolder);
        stagingFolder = -1;
    }
    if (path.isEmpty() || descriptor < 0)
        return;
    const QFileInfo info(path);
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty() || name.size() >= int(sizeof stagingName))
        return;
    const int folder = ::open(QFile::encodeName(info.path()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat made;
    struct stat named;
    // The folder opened by name must be the one the file was made in: the
    // name found there leads to the descriptor's own file.
    if (folder < 0 || ::fstat(descriptor, &made) != 0
        || ::fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != made.st_dev
        || named.st_ino != made.st_ino) {
        if (folder >= 0)
            ::close(folder);
        return;
    }
    stagingFolder = folder;
    std::memcpy(stagingName, name.constData(), size_t(name.size()) + 1);
    stagingDevice = made.st_dev;
    stagingInode = made.st_ino;
    stagingKept.store(true);
}

SignalCleanup::Hold::Hold()
{
    sigset_t held;
    sigemptyset(&held);
    for (const int number : Signals)
        sigaddset(&held, number);
    ::pthread_sigmask(SIG_BLOCK, &held, &before);
}

SignalCleanup::Hold::~Hold()
{
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace packer
