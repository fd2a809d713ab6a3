#include "AutoRemoveFile.h"

AutoRemoveFile::AutoRemoveFile(const QString& fileName)
    : QFile(fileName)
{
}

AutoRemoveFile::~AutoRemoveFile()
{
    // A file that is already gone is not an error.
    remove();
}
