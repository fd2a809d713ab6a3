#pragma once

#include <QString>

#include <sys/types.h>

class NeighbourUser;

// A neighbour's process that swaps folders for links and back while the
// program removes them: `arena` gets `count` folders "d0", "d1", ... (each
// holding a file) and as many links "l0", "l1", ... to `victim`, all the
// neighbour's, and the process exchanges each folder with its link
// (renameat2 RENAME_EXCHANGE), round after round, as the neighbour. It is
// running when start() returns, and stops after `rounds` rounds, after
// `limitMs`, or when the object goes (or stop() is called), whichever
// comes first. Only root can hand the arena to a neighbour.
class FolderSwaps
{
public:
    FolderSwaps(const NeighbourUser& neighbour, const QString& arena, const QString& victim, int count = 100,
                int rounds = 100000, int limitMs = 20000);
    ~FolderSwaps();
    FolderSwaps(const FolderSwaps&) = delete;
    FolderSwaps& operator=(const FolderSwaps&) = delete;

    // Makes the arena (mode 0755, the neighbour's) and starts swapping;
    // false, with `why`, when it cannot.
    bool start(QString* why);
    void stop();

private:
    const NeighbourUser& neighbour;
    QString arena;
    QString victim;
    int count;
    int rounds;
    int limitMs;
    pid_t child = -1;
};
