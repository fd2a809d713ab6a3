// Zip archive methods of JSInterface: each hands the call to the zip tool,
// which answers later through its own invokeJSCall (re-emitted here).

#include "bridge/JSInterface.h"

void JSInterface::zipAddFiles(QString uuid, QString archivePath, QString mode, QVariantMap files)
{
    zip.addFiles(uuid, archivePath, mode, files);
}

void JSInterface::zipReadFiles(QString uuid, QString archivePath, QVariantMap filesPaths)
{
    zip.readFiles(uuid, archivePath, filesPaths);
}

void JSInterface::zipCompressDirectory(QString uuid, QString archivePath, QString dirPath)
{
    zip.compressDirectory(uuid, archivePath, dirPath);
}

void JSInterface::zipListContents(QString uuid, QString archivePath)
{
    zip.listContents(uuid, archivePath);
}

void JSInterface::zipExtractFiles(QString uuid, QString archivePath, QVariantMap paths)
{
    zip.extractFiles(uuid, archivePath, paths);
}
