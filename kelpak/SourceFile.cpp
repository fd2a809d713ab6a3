/*
 * Opens a file for packing by descriptor, refusing symbolic links and never blocking, checks with
 * fstat that it is a regular file, and only then hands the descriptor to QFile.
 */
#include "kelpak/SourceFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpak {

SourceFile::SourceFile(const QString& path)
    : path(path)
{
}

SourceFile::~SourceFile()
{
    close();
}

bool SourceFile::open(OpenMode mode)
{
    if (mode != ReadOnly) {
        setErrorString(QStringLiteral("a source file is opened for reading only"));
        return false;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        setErrorString(qt_error_string(errno));
        return false;
    }
    struct stat info;
    QString refusal;
    if (::fstat(fd, &info) != 0)
        refusal = qt_error_string(errno);
    else if (!S_ISREG(info.st_mode))
        refusal = QStringLiteral("it is not a regular file");
    // Reads of a regular file wait for the disk as usual.
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        refusal = qt_error_string(errno);
    // QFile takes the descriptor only when its open succeeds; otherwise it is closed here, and
    // when QFile::open itself failed its own error string is left in place.
    if (refusal.isEmpty() && QFile::open(fd, mode, AutoCloseHandle))
        return true;
    ::close(fd);
    if (!refusal.isEmpty())
        setErrorString(refusal);
    return false;
}

QString SourceFile::fileName() const
{
    return path;
}

} // namespace kelpak
