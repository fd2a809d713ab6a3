#include "NeighbourUser.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <pwd.h>
#include <unistd.h>

NeighbourUser::NeighbourUser()
{
    if (::geteuid() != 0) {
        reason = QStringLiteral("only root can make another user for the test");
        return;
    }
    name = QStringLiteral("kelnb%1").arg(QCoreApplication::applicationPid());
    QProcess add;
    add.start(QStringLiteral("useradd"), {QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                                          QStringLiteral("/usr/sbin/nologin"), name});
    if (!add.waitForFinished(30000) || add.exitStatus() != QProcess::NormalExit || add.exitCode() != 0) {
        reason = QStringLiteral("useradd failed: %1").arg(QString::fromLocal8Bit(add.readAllStandardError()).trimmed());
        return;
    }
    const struct passwd* entry = ::getpwnam(name.toLocal8Bit().constData());
    if (!entry) {
        reason = QStringLiteral("the new user %1 cannot be looked up").arg(name);
        return;
    }
    userId = entry->pw_uid;
    groupId = entry->pw_gid;
    made = true;
}

NeighbourUser::~NeighbourUser()
{
    if (name.isEmpty() || reason.startsWith(QLatin1String("only root")))
        return;
    QProcess remove;
    remove.start(QStringLiteral("userdel"), {QStringLiteral("-r"), name});
    remove.waitForFinished(30000);
}

bool NeighbourUser::own(const QString& path) const
{
    return made && ::lchown(QFile::encodeName(path).constData(), userId, groupId) == 0;
}
