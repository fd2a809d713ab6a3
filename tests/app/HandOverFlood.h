#pragma once

#include <QString>
#include <QVector>

#include <memory>
#include <sys/resource.h>

// Raises one of this process's soft limits to at least `wanted` (as far as
// the hard limit allows) and puts the old one back when it goes. Programs
// started meanwhile inherit the raised limit.
class RaisedLimit
{
public:
    RaisedLimit(int resource, rlim_t wanted);
    ~RaisedLimit();
    bool isValid() const { return valid; }

private:
    int resource;
    rlimit old {};
    bool valid = false;
};

// The stack limit under which the kernel passes a few MiB of arguments to a
// program started from here (it allows a quarter of the stack limit for
// arguments and environment).
class LongCommandLines : public RaisedLimit
{
public:
    LongCommandLines() : RaisedLimit(RLIMIT_STACK, 64 * 1024 * 1024) {}
};

// Connections to a single-instance socket that announce a hand-over and never
// finish it: each sends half of the length field and then nothing. This side
// keeps its end of each open until the object goes.
class HalfSentHandOvers
{
public:
    HalfSentHandOvers() = default;
    ~HalfSentHandOvers();
    HalfSentHandOvers(const HalfSentHandOvers&) = delete;
    HalfSentHandOvers& operator=(const HalfSentHandOvers&) = delete;

    // Opens `count` of them, with the descriptor limit raised for as long as
    // they are held; a connection the server refuses is counted, not kept.
    void open(const QString& socketPath, int count);
    int opened() const { return connections.size(); }
    int refused() const { return refusedCount; }
    // True once the server has closed its end of every one kept.
    bool allReleased() const;

private:
    std::unique_ptr<RaisedLimit> files;
    QVector<int> connections;
    int refusedCount = 0;
};
