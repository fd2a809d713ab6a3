#include "FolderZipper.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <zlib.h>

FolderZipper::FolderZipper(const QByteArray& password)
    : password(password)
{
}

QString FolderZipper::error() const
{
    return message;
}

bool FolderZipper::pack(const QString& folder, const QString& output)
{
    const QDir root(folder);
    if (!root.exists()) {
        message = QStringLiteral("no such folder: %1").arg(folder);
        return false;
    }
    QStringList names;
    QDirIterator it(root.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << root.relativeFilePath(it.next());
    names.sort();

    const QString partial = output + QStringLiteral(".part");
    QFile::remove(partial);
    QuaZip zip(partial);
    zip.setUtf8Enabled(true);
    // Without data descriptors the encryption header's check byte is the
    // CRC's high byte, as every zip reader expects.
    zip.setDataDescriptorWritingEnabled(false);
    if (!zip.open(QuaZip::mdCreate)) {
        message = QStringLiteral("cannot create %1 (zip error %2)").arg(partial).arg(zip.getZipError());
        return false;
    }
    bool ok = true;
    for (const QString& name : qAsConst(names)) {
        if (!addFile(zip, root.filePath(name), name)) {
            ok = false;
            break;
        }
    }
    zip.close();
    if (ok && zip.getZipError() != UNZ_OK) {
        message = QStringLiteral("cannot finish %1 (zip error %2)").arg(partial).arg(zip.getZipError());
        ok = false;
    }
    if (ok) {
        QFile::remove(output);
        if (!QFile::rename(partial, output)) {
            message = QStringLiteral("cannot move %1 to %2").arg(partial, output);
            ok = false;
        }
    }
    if (!ok)
        QFile::remove(partial);
    return ok;
}

bool FolderZipper::addFile(QuaZip& zip, const QString& path, const QString& name)
{
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        message = QStringLiteral("cannot read %1: %2").arg(path, source.errorString());
        return false;
    }
    // Classic encryption needs the CRC before the data; a build-time tool may
    // hold one file in memory.
    const QByteArray content = source.readAll();
    if (source.error() != QFileDevice::NoError) {
        message = QStringLiteral("cannot read %1: %2").arg(path, source.errorString());
        return false;
    }
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(content.constData()),
                                      uInt(content.size())));
    QuaZipNewInfo info(name, path);
    QuaZipFile entry(&zip);
    const char* key = password.isEmpty() ? nullptr : password.constData();
    if (!entry.open(QIODevice::WriteOnly, info, key, crc)) {
        message = QStringLiteral("cannot add %1 (zip error %2)").arg(name).arg(entry.getZipError());
        return false;
    }
    const bool written = entry.write(content) == content.size();
    entry.close();
    if (!written || entry.getZipError() != UNZ_OK) {
        message = QStringLiteral("cannot write %1 (zip error %2)").arg(name).arg(entry.getZipError());
        return false;
    }
    return true;
}
