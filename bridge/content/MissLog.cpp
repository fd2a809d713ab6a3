/*
 * Writes one warning per missing path. OncePerPath decides whether a path is new, the first one
 * past the limit, or to be ignored, and shown() keeps each logged path to a bounded length.
 */
#include "MissLog.h"

namespace {
// Of the characters a shortened path shows, those from its end.
constexpr int shownTail = 80;
}

MissLog::MissLog()
    : seen(maxPaths)
{
}

void MissLog::note(const QString& path, const std::function<QString(const QString&)>& caseVariant)
{
    // An empty path returns before it is digested, so it never takes one of the maxPaths slots.
    if (path.isEmpty())
        return;
    switch (seen.note(path)) {
    case OncePerPath::First:
        break;
    case OncePerPath::Filled:
        qWarning("More than %d paths that the archive does not hold were asked for; "
                 "no further ones are logged",
                 maxPaths);
        return;
    case OncePerPath::Again:
    case OncePerPath::Dropped:
        return;
    }
    // Asked only after the path proved new, so a costly search runs once per logged path; a null
    // function counts as no variant.
    const QString variant = caseVariant ? caseVariant(path) : QString();
    if (variant.isEmpty()) {
        qWarning("The archive does not hold a path the page asked for: %s", qUtf8Printable(shown(path)));
        return;
    }
    qWarning("The archive does not hold a path the page asked for, but one that differs only in letter case (zip "
             "names must match exactly): %s; it holds %s",
             qUtf8Printable(shown(path)), qUtf8Printable(shown(variant)));
}

qint64 MissLog::heldBytes() const
{
    return seen.heldBytes();
}

QString MissLog::shown(const QString& path)
{
    if (path.size() <= maxShownLength)
        return path;
    // With maxShownLength 240 and shownTail 80, a 300-character path shows its first 160 and last
    // 80 characters, and 300 between them.
    int head = maxShownLength - shownTail;
    int tail = shownTail;
    // A character outside the basic plane stays whole on either side.
    if (path.at(head - 1).isHighSurrogate())
        --head;
    // The tail begins at index size - tail; a low surrogate there would be cut from its pair, so
    // it is dropped instead.
    if (path.at(path.size() - tail).isLowSurrogate())
        --tail;
    return QStringLiteral("%1 ...(%2 characters in all)... %3")
        .arg(path.left(head))
        .arg(path.size())
        .arg(path.right(tail));
}
