/*
 * Makes and removes test users and groups with the system's account commands, and runs programs as
 * such a user. Each constructor needs root: it runs groupadd or useradd and then looks the result
 * up to learn its ids. The destructor kills whatever still runs as the user and calls userdel.
 * become() drops the calling process to the user's groups, group and user id. run() uses become()
 * in a QProcess child before exec, so the program runs with none of the test's root rights.
 */
#include "NeighbourUser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int commandTimeoutMs = 30000;

// Runs one of the system's account commands; empty when it succeeded,
// otherwise what it said.
QString runCommand(const QString& program, const QStringList& arguments)
{
    QProcess command;
    command.start(program, arguments);
    if (command.waitForFinished(commandTimeoutMs) && command.exitStatus() == QProcess::NormalExit
        && command.exitCode() == 0)
        return QString();
    const QString said = QString::fromLocal8Bit(command.readAllStandardError()).trimmed();
    // Falls back to QProcess's own error text when the command printed nothing, as when it could
    // not start or ran past its time.
    return QStringLiteral("%1 failed: %2").arg(program, said.isEmpty() ? command.errorString() : said);
}

// Ends every process that still runs as `user` (a neighbour's helper that
// outlived its test, say): userdel refuses a user that is in use, and the
// user would stay on the machine.
void endProcessesOf(uid_t user)
{
    // Runs at most 50 rounds, 20 ms apart, about a second in all. It repeats because killed
    // processes can take time to leave /proc, and it returns on the first round that finds none.
    for (int round = 0; round < 50; ++round) {
        bool found = false;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool isProcess = false;
            const pid_t pid = pid_t(entry.toInt(&isProcess));
            struct stat info;
            // The owner of a process's /proc entry is taken as the user the process runs as.
            if (isProcess && ::stat(QFile::encodeName(QStringLiteral("/proc/") + entry).constData(), &info) == 0
                && info.st_uid == user) {
                ::kill(pid, SIGKILL);
                found = true;
            }
        }
        if (!found)
            return;
        QThread::msleep(20);
    }
}

QString uniqueName(const QString& tag)
{
    // For tag "nb" and pid 4242 this gives "kelnb4242". The pid keeps apart the users made by test
    // processes that run at the same time.
    return QStringLiteral("kel%1%2").arg(tag).arg(QCoreApplication::applicationPid());
}

// A process that drops to a user's ids, groups and umask between fork and
// exec, so that nothing of the test's own root rights reaches the program.
class ProcessAsUser : public QProcess
{
public:
    ProcessAsUser(const NeighbourUser& user, mode_t mask)
        : user(user)
        , mask(mask)
    {
    }

protected:
    // Runs in the child after fork and before exec. Exiting with 127 when become() fails means the
    // program never runs with the test's rights.
    void setupChildProcess() override
    {
        if (!user.become())
            ::_exit(127);
        ::umask(mask);
    }

private:
    const NeighbourUser& user;
    const mode_t mask;
};

} // namespace

NeighbourGroup::NeighbourGroup(const QString& tag)
{
    if (::geteuid() != 0) {
        reason = QStringLiteral("only root can make a group for the test");
        return;
    }
    groupName = uniqueName(tag);
    reason = runCommand(QStringLiteral("groupadd"), {groupName});
    if (!reason.isEmpty()) {
        // Cleared so the destructor does not call groupdel for a group that groupadd did not make.
        groupName.clear();
        return;
    }
    // On a failed lookup groupName is kept, so the destructor still removes the group, while
    // isValid() stays false.
    const struct group* entry = ::getgrnam(groupName.toLocal8Bit().constData());
    if (!entry) {
        reason = QStringLiteral("the new group %1 cannot be looked up").arg(groupName);
        return;
    }
    groupId = entry->gr_gid;
    made = true;
}

NeighbourGroup::~NeighbourGroup()
{
    if (!groupName.isEmpty())
        runCommand(QStringLiteral("groupdel"), {groupName});
}

NeighbourUser::NeighbourUser()
    : NeighbourUser(QStringLiteral("nb"))
{
}

NeighbourUser::NeighbourUser(const QString& tag, const QStringList& groups)
    : name(uniqueName(tag))
{
    make(groups);
}

void NeighbourUser::make(const QStringList& groups)
{
    if (::geteuid() != 0) {
        reason = QStringLiteral("only root can make another user for the test");
        return;
    }
    QStringList arguments{QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                          QStringLiteral("/usr/sbin/nologin")};
    if (!groups.isEmpty())
        arguments << QStringLiteral("--groups") << groups.join(QLatin1Char(','));
    reason = runCommand(QStringLiteral("useradd"), arguments << name);
    if (!reason.isEmpty())
        return;
    // Set as soon as useradd succeeded; made is set only after the ids are known.
    added = true;
    const struct passwd* entry = ::getpwnam(name.toLocal8Bit().constData());
    if (!entry) {
        reason = QStringLiteral("the new user %1 cannot be looked up").arg(name);
        return;
    }
    userId = entry->pw_uid;
    groupId = entry->pw_gid;
    // getgrouplist returns -1 when the array is too small and sets count to the number it needs.
    // For a user in 20 groups, the first call fails with count 20, the second fits, and the last
    // resize trims the array to the real count.
    int count = 16;
    groupIds.resize(count);
    while (::getgrouplist(entry->pw_name, groupId, groupIds.data(), &count) < 0)
        groupIds.resize(count);
    groupIds.resize(count);
    made = true;
}

NeighbourUser::~NeighbourUser()
{
    // Also returns while userId is still 0, as after a failed lookup, so endProcessesOf is never
    // aimed at uid 0.
    if (!added || userId == 0)
        return;
    // Processes go first because userdel refuses a user that is still in use.
    endProcessesOf(userId);
    runCommand(QStringLiteral("userdel"), {QStringLiteral("-r"), name});
}

bool NeighbourUser::own(const QString& path, gid_t group) const
{
    // lchown changes a link itself, not its target. gid_t(-1), the default, stands for the user's
    // own group.
    return made
        && ::lchown(QFile::encodeName(path).constData(), userId, group == gid_t(-1) ? groupId : group) == 0;
}

bool NeighbourUser::become() const
{
    // setgroups and setgid need root, so they must come before setuid gives root up. The last
    // checks confirm that both the real and the effective user ids are now the user's.
    return made && ::setgroups(size_t(groupIds.size()), groupIds.constData()) == 0 && ::setgid(groupId) == 0
        && ::setuid(userId) == 0 && ::getuid() == userId && ::geteuid() == userId;
}

NeighbourUser::Run NeighbourUser::run(const QString& program, const QStringList& arguments, const QString& folder,
                                      const QProcessEnvironment& environment, mode_t mask, int timeoutMs) const
{
    Run result;
    // Without a made user, no process is started, and the result has exitCode -1 and no output.
    if (!made)
        return result;
    ProcessAsUser process(*this, mask);
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    // After a timeout the process is killed and waited for again, so it is reaped before its
    // output is read; exitCode stays -1. A crash also leaves -1, since only a normal exit sets it.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(timeoutMs);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    // Read after the end, so this includes whatever a killed process wrote before it died.
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}
