#pragma once

#include <QString>

#include <sys/types.h>

// Another user of the machine, made for a test with useradd and removed
// again (userdel -r) when the object goes: the neighbour whose files, links
// and folders a test plants where this program writes. Only root can make
// one; isValid() is false otherwise, and skipReason() says why.
class NeighbourUser
{
public:
    NeighbourUser();
    ~NeighbourUser();
    NeighbourUser(const NeighbourUser&) = delete;
    NeighbourUser& operator=(const NeighbourUser&) = delete;

    bool isValid() const { return made; }
    QString skipReason() const { return reason; }
    uid_t uid() const { return userId; }
    gid_t gid() const { return groupId; }

    // Hands `path` (itself, not what a link leads to) to the neighbour.
    bool own(const QString& path) const;

private:
    QString name;
    QString reason;
    uid_t userId = 0;
    gid_t groupId = 0;
    bool made = false;
};
