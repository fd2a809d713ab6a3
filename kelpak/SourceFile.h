#pragma once

#include <QFile>
#include <QString>

namespace kelpak {

// A file of the folder being packed, opened for reading as what it is now:
// a symbolic link is not followed, and the open never waits, so that a FIFO
// (or any other node that is not a regular file) put in a file's place
// after the folder was listed fails the open, with "it is not a regular
// file", instead of blocking the writer. Reopening (the writer's retry)
// goes through the same checks.
class SourceFile : public QFile
{
public:
    explicit SourceFile(const QString& path);
    ~SourceFile() override;

    // Read-only opening only.
    bool open(OpenMode mode) override;
    // The path given: a file opened on a descriptor has no name of its own.
    QString fileName() const override;

private:
    QString path;
};

} // namespace kelpak
