#pragma once

#include <QByteArray>
#include <QString>

// Packs every file below a folder into a new zip archive. Entry names are
// the files' paths relative to the folder, with "/" separators, in UTF-8;
// folders get no entries of their own. With a password every entry is
// encrypted with it (classic zip encryption); without one none is.
class FolderZipper
{
public:
    explicit FolderZipper(const QByteArray& password = QByteArray());

    // Writes the archive next to output and moves it into place when it is
    // complete. On failure returns false and leaves output untouched; error()
    // says why.
    bool pack(const QString& folder, const QString& output);
    QString error() const;

private:
    bool addFile(class QuaZip& zip, const QString& path, const QString& name);

    QByteArray password;
    QString message;
};
