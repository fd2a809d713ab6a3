/*
 * Pins SimpleCrypt's stored cipher format and ValueCompressor's byte output with Qt Test. Fixed
 * vectors check that a given key and mode pair encrypts to exactly the stored Base64 text, and
 * that a fresh reader at its default settings decrypts it back. Round trips cover every pair of
 * the mode values tried, including out-of-range ones. Other slots check that compression is kept
 * only when it shortens the data and that the compressed payload equals qCompress at level 9 after
 * other values. The rest check how damaged ciphers, short input and a missing key set lastError
 * and the logged warnings.
 */
#include <QtTest>

#include "bridge/services/SimpleCrypt.h"
#include "bridge/services/ValueCompressor.h"

// The cipher is a stored format: these vectors were made by an independent
// implementation of the layout (zlib level 9 with a 4-byte length,
// CRC-16/X-25, byte chaining with the key), so a change in any detail shows.
class TestSimpleCrypt : public QObject
{
    Q_OBJECT

    static constexpr quint64 storageKey = Q_UINT64_C(0x5A3C0E71D94B26F8);

private slots:
    void vectors_data();
    void vectors();
    void roundTripEveryMode_data();
    void roundTripEveryMode();
    void compressionOnlyWhenShorter();
    void compressesAsQCompress_data();
    void compressesAsQCompress();
    // Reuses the rows of compressesAsQCompress, so the compressor alone is checked on exactly the
    // inputs that the SimpleCrypt comparison uses.
    void compressorServesValueAfterValue_data() { compressesAsQCompress_data(); }
    void compressorServesValueAfterValue();
    void damagedCipher_data();
    void damagedCipher();
    void shortInputKeepsLastError();
    void noKeySet();
};

void TestSimpleCrypt::vectors_data()
{
    QTest::addColumn<QString>("plain");
    QTest::addColumn<quint64>("key");
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("protection");
    QTest::addColumn<QString>("cipher");

    const int autoMode = SimpleCrypt::CompressionAuto;
    const int checksum = SimpleCrypt::ProtectionChecksum;
    QTest::newRow("abc") << "abc" << storageKey << autoMode << checksum << "AwKAOFbu/ZA=";
    QTest::newRow("empty") << "" << storageKey << autoMode << checksum << "AwKApu0=";
    // Sixteen characters repeated 8 times give 128 bytes of repetitive text, which shrinks under
    // zlib, so this row covers the compressed layout chosen by auto mode.
    QTest::newRow("compressed") << QString("lesson-progress;").repeated(8) << storageKey << autoMode
                                << checksum << "AwOAbrBpGBaqiKpHRbHuLt1UgY8OmMbKxDO4dvEvXlTTuss=";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße, 日本語 😀") << storageKey << autoMode
                               << checksum << "AwKAxLQqKeRk/ZrZvkfQSdBsCIIhUr2TX5r6XA==";
    QTest::newRow("always compressed, SHA-1")
        << "hello world" << storageKey << int(SimpleCrypt::CompressionAlways)
        << int(SimpleCrypt::ProtectionHash)
        << "AwWAFZ1cIppGCnQFq2TzMUyXE01SbWVrVw3+oDEjGtksvxAemmzXkK33FTh38w==";
    QTest::newRow("never compressed, no integrity")
        << "hello world" << storageKey << int(SimpleCrypt::CompressionNever)
        << int(SimpleCrypt::ProtectionNone) << "AwCAzuBVSCk1GI/b/EE=";
    QTest::newRow("key zero") << "abc" << quint64(0) << autoMode << checksum << "AwJ45sOiwKM=";
}

void TestSimpleCrypt::vectors()
{
    QFETCH(QString, plain);
    QFETCH(quint64, key);
    QFETCH(int, compression);
    QFETCH(int, protection);
    QFETCH(QString, cipher);

    SimpleCrypt crypt(key);
    crypt.setCompressionMode(compression);
    crypt.setIntegrityProtectionMode(protection);
    QCOMPARE(crypt.encryptToString(plain), cipher);
    QCOMPARE(crypt.lastError(), int(SimpleCrypt::ErrorNoError));

    // The decoder reads every mode whatever its own settings are.
    SimpleCrypt reader(key);
    const QString decrypted = reader.decryptToString(cipher);
    QCOMPARE(decrypted, plain);
    // QString equality treats null and empty alike, so only this check catches an empty plaintext
    // coming back as a null string in the "empty" row.
    QVERIFY(!decrypted.isNull());
    QCOMPARE(reader.lastError(), int(SimpleCrypt::ErrorNoError));
}

void TestSimpleCrypt::roundTripEveryMode_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("short") << QByteArray("x");
    QTest::newRow("embedded NULs") << QByteArray("a\0b\0\0c", 6);
    // At 70000 bytes the value is longer than 65535. The byte at i is (i * 7919) >> 3 truncated to
    // a char; for i = 1 that is 989, stored as 221.
    QByteArray binary(70000, Qt::Uninitialized);
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 7919) >> 3);
    QTest::newRow("large binary") << binary;
}

void TestSimpleCrypt::roundTripEveryMode()
{
    QFETCH(QByteArray, plain);
    // Each pair of 0, 1, 2 and 7 makes a writer, 16 in all. Whatever each setter makes of a value,
    // the default reader must restore the bytes.
    for (int compression : {0, 1, 2, 7}) {
        for (int protection : {0, 1, 2, 7}) {
            SimpleCrypt writer(storageKey);
            writer.setCompressionMode(compression);
            writer.setIntegrityProtectionMode(protection);
            const QByteArray cipher = writer.encryptToByteArray(plain);
            QCOMPARE(cipher, writer.encryptToByteArray(plain)); // deterministic

            SimpleCrypt reader(storageKey);
            QCOMPARE(reader.decryptToByteArray(cipher), plain);
            QCOMPARE(reader.lastError(), int(SimpleCrypt::ErrorNoError));
        }
    }

    // Texts keep embedded NULs and their full length.
    SimpleCrypt crypt(storageKey);
    // The explicit size keeps the NULs of the "embedded NULs" row. For the binary row, invalid
    // UTF-8 becomes replacement characters, so this round trip is of that text, not of the raw
    // bytes.
    const QString text = QString::fromUtf8(plain.constData(), plain.size());
    QCOMPARE(crypt.decryptToString(crypt.encryptToString(text)), text);
}

void TestSimpleCrypt::compressionOnlyWhenShorter()
{
    SimpleCrypt crypt(storageKey);
    // Byte 0 is the version and byte 1 the flags. A bare SimpleCrypt writes 0x02 there, and the
    // compressed bit 0x01 joins it only when compressing wins.
    const char flagCompressed = 0x01;

    QByteArray cipher = crypt.encryptToByteArray(QByteArray("short text"));
    QCOMPARE(cipher.at(1), char(0x02));

    // 1000 identical bytes compress far below their length, so the compressed bit is set.
    cipher = crypt.encryptToByteArray(QByteArray(1000, 'a'));
    QCOMPARE(cipher.at(1), char(0x02 | flagCompressed));

    // Find data whose compressed form has exactly the same length: it stays raw.
    for (int n = 1; n < 64; ++n) {
        QByteArray data;
        for (int i = 0; i < n; ++i)
            data.append(char('a' + (i * 5) % 26));
        if (qCompress(data, 9).size() == data.size()) {
            QCOMPARE(crypt.encryptToByteArray(data).at(1), char(0x02));
            return;
        }
    }
    // Skipped rather than failed, since whether any n ties depends on zlib's output for these
    // inputs.
    QSKIP("no input of equal compressed length found");
}

void TestSimpleCrypt::compressesAsQCompress_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("a stored value")
        << QByteArray("{\"lesson\":12,\"score\":84,\"answers\":[3,1,4,1,5],\"done\":true}");
    QByteArray binary(70000, Qt::Uninitialized);
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 7919) >> 3);
    QTest::newRow("large binary") << binary;
    QByteArray noise(100000, Qt::Uninitialized);
    quint32 state = 1;
    for (char& c : noise) {
        // The top byte of each step of this linear congruential generator gives noise that zlib
        // cannot shrink, so the compressed form is longer than the input yet CompressionAlways
        // must still use it.
        state = state * 1103515245u + 12345u;
        c = char(state >> 24);
    }
    QTest::newRow("incompressible") << noise;
    // 16 bytes repeated 200000 times is 3,200,000 bytes.
    QTest::newRow("3 MB of text") << QByteArray("lesson-progress;").repeated(200000);
}

// The compressed payload is the stored qCompress form, byte for byte, also
// when one compressor serves values of every size one after the other.
void TestSimpleCrypt::compressesAsQCompress()
{
    QFETCH(QByteArray, plain);
    SimpleCrypt compressing(storageKey);
    compressing.setCompressionMode(SimpleCrypt::CompressionAlways);
    compressing.setIntegrityProtectionMode(SimpleCrypt::ProtectionNone);
    SimpleCrypt raw(storageKey);
    raw.setCompressionMode(SimpleCrypt::CompressionNever);
    raw.setIntegrityProtectionMode(SimpleCrypt::ProtectionNone);

    // The flag byte lies outside the chained block.
    QByteArray expected = raw.encryptToByteArray(qCompress(plain, 9));
    // Marking the raw writer's output as compressed makes it exactly what the compressing writer
    // must produce from the plain bytes.
    expected[1] = 0x01;
    QCOMPARE(compressing.encryptToByteArray(plain), expected);
    // A larger, different value in between must leave no state that changes the next encryption of
    // plain.
    QVERIFY(compressing.encryptToByteArray(QByteArray(5000, 'a') + plain).size() > 0);
    QCOMPARE(compressing.encryptToByteArray(plain), expected);
}

// The compressor itself, which SimpleCrypt would quietly replace with
// qCompress where it failed: one state serves every value, each one's bytes
// those of qCompress, whatever came before.
void TestSimpleCrypt::compressorServesValueAfterValue()
{
    QFETCH(QByteArray, plain);
    ValueCompressor compressor;
    // Computed before the compressor has seen any value, so the final check compares against
    // output that no earlier call could have shaped.
    const QByteArray expected = qCompress(plain, 9);
    const QByteArray other = QByteArray("another value;").repeated(300);
    // The same value is compressed first, after a different value, after an empty one, and again
    // at the end.
    for (const QByteArray& value : {plain, other, plain, QByteArray(), plain}) {
        const QByteArray compressed = compressor.compress(value);
        QCOMPARE(compressed, qCompress(value, 9));
    }
    QCOMPARE(compressor.compress(plain), expected);
}

void TestSimpleCrypt::damagedCipher_data()
{
    QTest::addColumn<QByteArray>("cipher");
    QTest::addColumn<quint64>("key");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("warning");

    SimpleCrypt crypt(storageKey);
    const QByteArray good = crypt.encryptToByteArray(QByteArray("a stored learner value"));
    const int integrity = SimpleCrypt::ErrorIntegrityFailed;

    QByteArray wrongVersion = good;
    // The rest of the cipher is left intact, so only the version byte makes it fail with
    // ErrorUnknownVersion and the logged warning.
    wrongVersion[0] = 0x02;
    QTest::newRow("wrong version") << wrongVersion << storageKey
                                   << int(SimpleCrypt::ErrorUnknownVersion)
                                   << "Invalid version or not a cyphertext.";

    // Flipping bit 0x10 at byte 2, byte 3, byte 10 and the last byte must each be caught as an
    // integrity failure, never as wrong plaintext.
    for (int at : {2, 3, 10, good.size() - 1}) {
        QByteArray flipped = good;
        flipped[at] = char(flipped.at(at) ^ 0x10);
        QTest::addRow("flipped byte %d", at) << flipped << storageKey << integrity << QString();
    }

    // This key differs from storageKey only in its lowest bit and must still fail the integrity
    // check.
    QTest::newRow("wrong key") << good << Q_UINT64_C(0x5A3C0E71D94B26F9) << integrity << QString();

    // Flag bytes that ask for more integrity data than there is.
    QTest::newRow("checksum flag, block too short")
        << QByteArray("\x03\x02\x11", 3) << storageKey << integrity << QString();
    // A short "abc" cipher relabelled with the SHA-1 flag alone holds too few bytes for a hash.
    QTest::newRow("SHA-1 flag, block too short")
        << crypt.encryptToByteArray(QByteArray("abc")).replace(1, 1, "\x04") << storageKey
        << integrity << QString();

    // The flag byte is outside the integrity data: a raw payload marked as
    // compressed passes the checksum and then fails to decompress.
    SimpleCrypt raw(storageKey);
    raw.setCompressionMode(SimpleCrypt::CompressionNever);
    // The 21 bytes are a 4-byte header followed by 17 characters that are no zlib stream.
    QByteArray compressedFlag = raw.encryptToByteArray(QByteArray("\0\0\0\x10not a zlib stream", 21));
    // The value 0x03 keeps the checksum bit and adds the compressed bit. The row expects
    // ErrorNoError: the checksum passes, so the failure shows only as an empty result and
    // qUncompress's warning.
    compressedFlag[1] = 0x03;
    QTest::newRow("compression flag on raw payload")
        << compressedFlag << storageKey << int(SimpleCrypt::ErrorNoError) << QString();
}

void TestSimpleCrypt::damagedCipher()
{
    QFETCH(QByteArray, cipher);
    QFETCH(quint64, key);
    QFETCH(int, error);
    QFETCH(QString, warning);

    SimpleCrypt crypt(key);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    // qUncompress complains about the raw payload in its own words.
    if (cipher.at(1) & 0x01)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^qUncompress"));
    // Every row decrypts to nothing, whatever lastError then reports.
    QVERIFY(crypt.decryptToByteArray(cipher).isEmpty());
    QCOMPARE(crypt.lastError(), error);
    // The same through the storage's string form.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    if (cipher.at(1) & 0x01)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^qUncompress"));
    // The Base64 text of the same bytes must give an empty string as well; lastError is not
    // checked again on this path.
    QVERIFY(crypt.decryptToString(QString::fromLatin1(cipher.toBase64())).isEmpty());
}

void TestSimpleCrypt::shortInputKeepsLastError()
{
    SimpleCrypt crypt(storageKey);
    QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
    crypt.decryptToByteArray(QByteArray("\x01\x02\x03\x04", 4));
    QCOMPARE(crypt.lastError(), int(SimpleCrypt::ErrorUnknownVersion));

    // A two-byte cipher and then a null string each return empty without overwriting the
    // ErrorUnknownVersion left by the first call.
    QVERIFY(crypt.decryptToByteArray(QByteArray("\x03\x02", 2)).isEmpty());
    QCOMPARE(crypt.lastError(), int(SimpleCrypt::ErrorUnknownVersion));
    QVERIFY(crypt.decryptToString(QString()).isEmpty());
    QCOMPARE(crypt.lastError(), int(SimpleCrypt::ErrorUnknownVersion));
}

void TestSimpleCrypt::noKeySet()
{
    SimpleCrypt crypt;
    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QVERIFY(crypt.encryptToString(QString("abc")).isEmpty());
    QCOMPARE(crypt.lastError(), int(SimpleCrypt::ErrorNoKeySet));

    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QVERIFY(crypt.decryptToString(QString("AwKAOFbu/ZA=")).isEmpty());
    QCOMPARE(crypt.lastError(), int(SimpleCrypt::ErrorNoKeySet));

    // The same instance becomes usable once a key is set: the vector refused above now decrypts,
    // and lastError is reset.
    crypt.setKey(storageKey);
    QCOMPARE(crypt.decryptToString(QString("AwKAOFbu/ZA=")), QString("abc"));
    QCOMPARE(crypt.lastError(), int(SimpleCrypt::ErrorNoError));
}

// QTEST_APPLESS_MAIN runs the slots without creating an application object.
QTEST_APPLESS_MAIN(TestSimpleCrypt)
#include "tst_simplecrypt.moc"
