/*
 * Sends the file door's write refusals to the warning log: one line for each refusal reason not
 * yet seen, up to MissLog::maxPaths of them, and then one line saying that later ones are not
 * logged. Refusals are reported only after install() has run.
 */
#include "RefusedWriteLog.h"

#include "bridge/content/MissLog.h"
#include "bridge/content/OncePerPath.h"
#include "zipio/FileDoor.h"

namespace RefusedWriteLog {

namespace {

void note(const FileDoor::Verdict& verdict)
{
    // One tracker for the whole process, built on the first refusal and shared by every later
    // call.
    static OncePerPath seen(MissLog::maxPaths);
    switch (seen.note(verdict.why)) {
    case OncePerPath::First:
        qWarning("Write refused: %s.", qUtf8Printable(MissLog::shown(verdict.why)));
        return;
    case OncePerPath::Filled:
        qWarning("More than %d writes were refused; no further ones are logged", MissLog::maxPaths);
        return;
    case OncePerPath::Again:
    case OncePerPath::Dropped:
        return;
    }
}

} // namespace

void install()
{
    FileDoor::setRefusalReporter(note);
}

} // namespace RefusedWriteLog
