/*
 * Encrypts by optionally compressing the input, putting a checksum or SHA-1 digest in front of it,
 * and XOR-chaining the result with the eight key bytes. The output is a version byte, a flags
 * byte, then the chained block, which starts with a fixed prefix byte. Decryption reverses the
 * steps in order: unchain, check integrity, then uncompress as the flags say.
 */
#include "SimpleCrypt.h"

#include "ValueCompressor.h"

#include <QCryptographicHash>
#include <QtDebug>

namespace {

// First byte of every output; decryption refuses any other first byte.
const char cipherVersion = 0x03;
// First byte of the chained block; decryption drops it, so it serves only to seed the chain.
const char blockPrefix = 0x78;
const int checksumSize = 2;
const int digestSize = 20;

QString utf8ToString(const QByteArray& bytes)
{
    // The whole length: an embedded NUL does not end the text.
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

// The bytes of qCompress(data, 9), from one compressor per thread. Should
// zlib fail there (it could not get the memory for its state), qCompress
// makes the same bytes at its own cost.
QByteArray compressLevel9(const QByteArray& data)
{
    // Each thread reuses a compressor of its own, so threads never share one.
    thread_local ValueCompressor compressor;
    const QByteArray compressed = compressor.compress(data);
    return compressed.isEmpty() ? qCompress(data, 9) : compressed;
}

} // namespace

// splitKey does not run here, so the key parts stay as the members declare them; encryption and
// decryption refuse while they are empty.
SimpleCrypt::SimpleCrypt() = default;

SimpleCrypt::SimpleCrypt(quint64 key)
    : m_key(key)
{
    splitKey();
}

void SimpleCrypt::setKey(quint64 key)
{
    m_key = key;
    splitKey();
}

void SimpleCrypt::splitKey()
{
    m_keyParts.clear();
    // Byte i is bits 8i to 8i+7 of the key, lowest first: key 0x0102 gives parts 02, 01, then six
    // zeros.
    m_keyParts.resize(8);
    for (int i = 0; i < 8; ++i)
        m_keyParts[i] = char((m_key >> (8 * i)) & 0xff);
}

QByteArray SimpleCrypt::encryptToByteArray(QByteArray plaintext)
{
    if (m_keyParts.isEmpty()) {
        qWarning("No key set.");
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }

    QByteArray payload = plaintext;
    char flags = 0;
    // Always sets the flag even when compression makes the data larger. Auto keeps the compressed
    // bytes only when they are strictly smaller, so a 100-byte input that compresses to 100 bytes
    // stays plain.
    if (m_compressionMode == CompressionAlways) {
        payload = compressLevel9(plaintext);
        flags |= CryptoFlagCompression;
    } else if (m_compressionMode == CompressionAuto) {
        const QByteArray compressed = compressLevel9(plaintext);
        if (compressed.size() < plaintext.size()) {
            payload = compressed;
            flags |= CryptoFlagCompression;
        }
    }

    QByteArray integrity;
    if (m_protectionMode == ProtectionChecksum) {
        flags |= CryptoFlagChecksum;
        // The checksum covers the payload after compression and is stored high byte first: 0x1234
        // becomes the bytes 12 then 34.
        const quint16 sum = qChecksum(payload.constData(), uint(payload.size()));
        integrity.append(char(sum >> 8));
        integrity.append(char(sum & 0xff));
    } else if (m_protectionMode == ProtectionHash) {
        flags |= CryptoFlagHash;
        integrity = QCryptographicHash::hash(payload, QCryptographicHash::Sha1);
    }

    // The block is the prefix byte, the integrity bytes and the payload: checksum mode with a
    // 10-byte payload gives 13 bytes, and 15 bytes of output in all.
    const int blockSize = 1 + integrity.size() + payload.size();
    QByteArray result;
    result.reserve(2 + blockSize);
    result.append(cipherVersion);
    result.append(flags);
    result.append(blockPrefix);
    result.append(integrity);
    result.append(payload);

    // Chain the block in place: c[i] = p[i] ^ k[i % 8] ^ c[i - 1], c[-1] = 0.
    char* block = result.data() + 2;
    const char* key = m_keyParts.constData();
    char previous = 0;
    // Each ciphertext byte feeds into the next, so changing one plaintext byte changes every
    // ciphertext byte after it. The key index counts from the prefix byte.
    for (int i = 0; i < blockSize; ++i) {
        block[i] = char(block[i] ^ key[i % 8] ^ previous);
        previous = block[i];
    }

    m_lastError = ErrorNoError;
    return result;
}

QByteArray SimpleCrypt::encryptToByteArray(const QString& plaintext)
{
    return encryptToByteArray(plaintext.toUtf8());
}

QString SimpleCrypt::encryptToString(const QString& plaintext)
{
    return encryptToString(plaintext.toUtf8());
}

QString SimpleCrypt::encryptToString(QByteArray plaintext)
{
    return QString::fromLatin1(encryptToByteArray(plaintext).toBase64());
}

QByteArray SimpleCrypt::decryptToByteArray(QByteArray cypher)
{
    if (m_keyParts.isEmpty()) {
        qWarning("No key set.");
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }
    // Input too short to hold the version, flags and prefix bytes returns an empty result without
    // setting m_lastError.
    if (cypher.size() < 3)
        return QByteArray();
    if (cypher.at(0) != cipherVersion) {
        qWarning("Invalid version or not a cyphertext.");
        m_lastError = ErrorUnknownVersion;
        return QByteArray();
    }

    const char flags = cypher.at(1);
    const int blockSize = cypher.size() - 2;
    const char* in = cypher.constData() + 2;
    const char* key = m_keyParts.constData();

    // Undo the chain: p[i] = c[i] ^ k[i % 8] ^ c[i - 1]; the prefix byte is dropped.
    QByteArray plain(blockSize - 1, Qt::Uninitialized);
    char* out = plain.data();
    // Each step needs only the previous input byte, not its own output, so the loop never reads
    // what it wrote. The size check ensures blockSize is at least 1, so plain may be empty.
    char previous = in[0];
    for (int i = 1; i < blockSize; ++i) {
        out[i - 1] = char(in[i] ^ key[i % 8] ^ previous);
        previous = in[i];
    }

    QByteArray payload;
    // The checksum flag is tested first, so if both flags are set only two bytes are stripped and
    // checked.
    if (flags & CryptoFlagChecksum) {
        if (plain.size() < checksumSize) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        const quint16 stored = quint16((quint8(plain.at(0)) << 8) | quint8(plain.at(1)));
        payload = plain.mid(checksumSize);
        if (stored != qChecksum(payload.constData(), uint(payload.size()))) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
    } else if (flags & CryptoFlagHash) {
        if (plain.size() < digestSize) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        payload = plain.mid(digestSize);
        if (plain.left(digestSize) != QCryptographicHash::hash(payload, QCryptographicHash::Sha1)) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
    } else {
        payload = plain;
    }

    // qUncompress expects the length header that qCompress writes, which is the format
    // compressLevel9 produces.
    if (flags & CryptoFlagCompression)
        payload = qUncompress(payload);

    m_lastError = ErrorNoError;
    return payload;
}

QByteArray SimpleCrypt::decryptToByteArray(const QString& cyphertext)
{
    // The text is read as Latin-1 before the Base64 decoding; in its default mode fromBase64 skips
    // characters that are not Base64.
    return decryptToByteArray(QByteArray::fromBase64(cyphertext.toLatin1()));
}

QString SimpleCrypt::decryptToString(const QString& cyphertext)
{
    // The whole decrypted result is read as UTF-8, matching the toUtf8 that the string encryptors
    // apply.
    return utf8ToString(decryptToByteArray(cyphertext));
}

QString SimpleCrypt::decryptToString(QByteArray cypher)
{
    return utf8ToString(decryptToByteArray(cypher));
}
