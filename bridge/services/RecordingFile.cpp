/*
 * Makes the recording's file exclusively with mkostemp and records its identity as a MadeFile.
 * Later, a staged write moves the file over the page's name. made.remove() runs after every
 * place() and in the destructor, and it removes only what is still the file that was made.
 */
#include "RecordingFile.h"

#include "core/CopyFolder.h"
#include "core/Singleton.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RecordingFile::RecordingFile(const QString& targetPath) : target(targetPath) {}

RecordingFile::~RecordingFile()
{
    made.remove();
}

bool RecordingFile::make(QString* why)
{
    const QString folder = Singleton<CopyFolder>::instance()->path();
    if (folder.isEmpty()) {
        *why = QStringLiteral("the program has no folder of its own for it");
        return false;
    }
    QByteArray name = QFile::encodeName(folder + QStringLiteral("/recording-XXXXXX"));
    // mkostemp fills in the six X characters in place and creates the file exclusively; O_CLOEXEC
    // keeps the descriptor out of child processes.
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The identity is taken from the open descriptor, which is then closed because the back end
    // opens the file by its name.
    made = FileDoor::MadeFile::of(descriptor, QFile::decodeName(name));
    ::close(descriptor);
    if (!made.isValid()) {
        ::unlink(name.constData());
        *why = QStringLiteral("%1 changed while it was made").arg(QFile::decodeName(name));
        return false;
    }
    return true;
}

bool RecordingFile::hasContent() const
{
    struct stat info;
    // mkostemp makes an empty file, so any size above zero means something was recorded; isAt
    // first checks that the name still leads to the made file.
    return made.isAt(made.path()) && ::stat(QFile::encodeName(made.path()).constData(), &info) == 0
           && info.st_size > 0;
}

bool RecordingFile::place(FileDoor::Verdict* verdict)
{
    FileDoor::StagedWrite staged(target);
    // Each step runs only if the one before it succeeded; commit(true) is the step that makes the
    // bytes durable before the file is put in place.
    const bool placed = staged.prepare() && staged.take(made) && staged.commit(true);
    if (!placed) {
        *verdict = staged.verdict();
        // The door refused nothing: the move or the copy failed.
        if (verdict->accepted())
            verdict->refusal = FileDoor::Refusal::Failed;
        if (verdict->why.isEmpty())
            verdict->why = QStringLiteral("the recording cannot be moved there");
    }
    // Moved: nothing is left at the file's name. Copied or refused: it goes.
    made.remove();
    return placed;
}
