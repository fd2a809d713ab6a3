#pragma once

#include <QFile>

// A file that removes itself from disk when the object is destroyed (closing
// it first). Held in shared pointers for temporary copies: the copy is gone
// when its last holder is.
class AutoRemoveFile : public QFile
{
    Q_OBJECT
public:
    explicit AutoRemoveFile(const QString& fileName);
    ~AutoRemoveFile() override;
};
