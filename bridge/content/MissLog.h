#pragma once

#include "OncePerPath.h"

#include <QString>

#include <functional>

// The log of paths that the page asked for and the archive does not hold:
// one warning per path, for the first maxPaths paths, then one line saying
// that no further ones are logged. Safe from any thread.
//
// Its memory and its lines are bounded whatever the page asks for: a path
// is kept as a digest of fixed size, and a long one is shortened in its line,
// with its length said; the line starts with what it reports, so a cut at
// the end of a long line never hides that.
class MissLog
{
public:
    static constexpr int maxPaths = 1000;
    // The most characters of a path that a line shows.
    static constexpr int maxShownLength = 240;

    MissLog();

    // Logs the miss of `path` unless it was logged before or the log is
    // full. `caseVariant` gives the member whose name differs from `path`
    // only in letter case (empty for none); it is asked only for a line
    // that is written.
    void note(const QString& path, const std::function<QString(const QString&)>& caseVariant);

    // The bytes held for the paths seen so far.
    qint64 heldBytes() const;

    // `path` as a line shows it: whole up to maxShownLength characters;
    // otherwise its start and its end (the file's name), with its length
    // between them.
    static QString shown(const QString& path);

private:
    OncePerPath seen;
};
