#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVector>

#include <sys/types.h>

// A group of the machine made for a test with groupadd and removed again
// (groupdel) when the object goes: the team that users made for the same
// test share. Only root can make one; isValid() is false otherwise.
class NeighbourGroup
{
public:
    explicit NeighbourGroup(const QString& tag);
    ~NeighbourGroup();
    NeighbourGroup(const NeighbourGroup&) = delete;
    NeighbourGroup& operator=(const NeighbourGroup&) = delete;

    bool isValid() const { return made; }
    QString skipReason() const { return reason; }
    QString name() const { return groupName; }
    gid_t gid() const { return groupId; }

private:
    QString groupName;
    QString reason;
    gid_t groupId = 0;
    bool made = false;
};

// Another user of the machine, made for a test with useradd and removed
// again (userdel -r) when the object goes: the neighbour whose files, links
// and folders a test plants where this program writes, or the ordinary user
// a test runs the program as. Each has a group of its own; `groups` are
// further groups it belongs to (a team shared with another such user). The
// tag tells the users of one test apart. Only root can make one; isValid()
// is false otherwise, and skipReason() says why.
class NeighbourUser
{
public:
    NeighbourUser();
    explicit NeighbourUser(const QString& tag, const QStringList& groups = {});
    ~NeighbourUser();
    NeighbourUser(const NeighbourUser&) = delete;
    NeighbourUser& operator=(const NeighbourUser&) = delete;

    bool isValid() const { return made; }
    QString skipReason() const { return reason; }
    QString userName() const { return name; }
    uid_t uid() const { return userId; }
    gid_t gid() const { return groupId; }
    // Every group the user is in, its own first.
    QVector<gid_t> groups() const { return groupIds; }

    // Hands `path` (itself, not what a link leads to) to the neighbour, with
    // its own group, or `group` when one is given.
    bool own(const QString& path, gid_t group = gid_t(-1)) const;

    // Takes on the user's ids and groups in the calling process, for good:
    // for a child between fork and exec, or one that runs as the user
    // without exec. System calls only; false when one failed.
    bool become() const;

    // What run() reports of a program run as the user.
    struct Run
    {
        int exitCode = -1; // -1 when it did not start, ended by a signal or ran past its time
        QByteArray out;
        QByteArray err;
    };
    // Runs `program` as the user would from a login of its own: its own ids
    // and groups only, the umask `mask`, in `folder`, with `environment`.
    // Waits at most `timeoutMs`, then kills it.
    Run run(const QString& program, const QStringList& arguments, const QString& folder,
            const QProcessEnvironment& environment, mode_t mask, int timeoutMs) const;

private:
    void make(const QStringList& groups);

    QString name;
    QString reason;
    uid_t userId = 0;
    gid_t groupId = 0;
    QVector<gid_t> groupIds;
    bool added = false; // useradd made it: userdel removes it
    bool made = false;
};
