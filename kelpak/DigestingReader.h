#pragma once

#include <QCryptographicHash>
#include <QIODevice>

namespace kelpak {

// Reads another device through to a digest: every byte read from it is also
// added to the digest, so that what a copy took can be checked against what
// an earlier reading of the same source gave.
class DigestingReader : public QIODevice
{
public:
    // `source` must be open for reading; it is not owned.
    DigestingReader(QIODevice* source, QCryptographicHash* digest);

    bool isSequential() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    QIODevice* source;
    QCryptographicHash* digest;
};

} // namespace kelpak
