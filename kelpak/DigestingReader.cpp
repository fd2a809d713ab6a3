/*
 * Passes reads through to a source device and adds every byte delivered to a digest that the
 * caller keeps. The device opens itself unbuffered for reading in its constructor, so each read
 * reaches the source at once and the digest covers exactly the bytes handed out. Writes are
 * refused.
 */
#include "kelpak/DigestingReader.h"

namespace kelpak {

DigestingReader::DigestingReader(QIODevice* source, QCryptographicHash* digest)
    : source(source)
    , digest(digest)
{
    QIODevice::open(ReadOnly | Unbuffered);
}

bool DigestingReader::isSequential() const
{
    return true;
}

qint64 DigestingReader::readData(char* data, qint64 maxSize)
{
    const qint64 got = source->read(data, maxSize);
    if (got > 0)
        digest->addData(data, int(got));
    else if (got < 0)
        setErrorString(source->errorString());
    return got;
}

qint64 DigestingReader::writeData(const char*, qint64)
{
    return -1;
}

} // namespace kelpak
