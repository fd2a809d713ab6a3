#pragma once

#include <QByteArray>
#include <QString>

// Turns a text or byte sequence into a self-describing cipher text under a
// 64-bit key, and back. The cipher text is
//   version byte 0x03, flag byte, chained block
// where the block is the prefix byte 'x', optional integrity data (a 16-bit
// checksum or a SHA-1 digest of the payload) and the payload (the data, or
// its qCompress'ed form). Each block byte is XORed with a key byte and with
// the previous cipher byte. A damaged value or one read with another key
// fails the integrity check and gives an empty result; lastError() tells why.
//
// This is a stored format: values in the storage database are the Base64
// text of these bytes, so it must stay bit for bit as it is.
class SimpleCrypt
{
public:
    enum CompressionMode {
        CompressionAuto = 0,   // compress when that makes the data strictly smaller
        CompressionAlways = 1,
        CompressionNever = 2   // also any other value
    };
    enum IntegrityProtectionMode {
        ProtectionNone = 0,    // also any other value
        ProtectionChecksum = 1,
        ProtectionHash = 2
    };
    enum Error {
        ErrorNoError = 0,
        ErrorNoKeySet = 1,
        ErrorUnknownVersion = 2,
        ErrorIntegrityFailed = 3
    };

    // Without a key every encryption and decryption fails (ErrorNoKeySet).
    SimpleCrypt();
    // Any value, 0 included, is a usable key.
    explicit SimpleCrypt(quint64 key);

    void setKey(quint64 key);
    quint64 key() const { return m_key; }

    void setCompressionMode(int mode) { m_compressionMode = mode; }
    int compressionMode() const { return m_compressionMode; }
    void setIntegrityProtectionMode(int mode) { m_protectionMode = mode; }
    int integrityProtectionMode() const { return m_protectionMode; }

    // Result of the last encryption or decryption, one of Error.
    int lastError() const { return m_lastError; }

    QByteArray encryptToByteArray(QByteArray plaintext);
    QByteArray encryptToByteArray(const QString& plaintext);
    QString encryptToString(const QString& plaintext);
    QString encryptToString(QByteArray plaintext);

    QByteArray decryptToByteArray(QByteArray cypher);
    QByteArray decryptToByteArray(const QString& cyphertext);
    QString decryptToString(const QString& cyphertext);
    QString decryptToString(QByteArray cypher);

private:
    enum CryptoFlag {
        CryptoFlagCompression = 0x01,
        CryptoFlagChecksum = 0x02,
        CryptoFlagHash = 0x04
    };

    void splitKey();

    quint64 m_key = 0;
    QByteArray m_keyParts;
    int m_compressionMode = CompressionAuto;
    int m_protectionMode = ProtectionChecksum;
    int m_lastError = ErrorNoError;
};
