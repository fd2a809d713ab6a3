/*
 * Tests KelPakArchiveManager against an archive that initTestCase packs from a folder named
 * "package" with kelpak::Archive::makeAndSave. Members are named with that folder first, looked up
 * without regard to letter case, and read either whole through readAll() or through a device from
 * open(). Folders, empty paths and missing archives give no device and no content. Damaged or
 * vanished archive bytes must end in -1 from read() or an ArchiveException, never in partial
 * content taken for the whole member.
 */
#include "tests/support/LogCapture.h"
#include "bridge/content/KelPakArchiveManager.h"
#include "core/ArchiveException.h"
#include "kelpak/Archive.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {
// Repeats one phrase and cuts the result to exactly size bytes; the repetition makes it compress
// well.
QByteArray text(int size)
{
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += "a lesson page with some words that repeat; ";
    bytes.resize(size);
    return bytes;
}

// Deterministic bytes from a linear congruential generator with a fixed seed: the same on every
// run, and hard to compress.
QByteArray noise(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 12345;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte of the state, since the low bits of such a generator repeat with
        // short periods.
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

}

class TestKelPakArchiveManager : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Written once by initTestCase; tests that damage or remove the archive work on copies of it.
    QString archivePath;
    // Member contents keyed by path relative to the package folder, which archive paths name
    // first.
    QMap<QString, QByteArray> files;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        files.insert(QStringLiteral("index.html"), "<html>kelpak</html>");
        files.insert(QStringLiteral("pages/lesson.js"), text(200000)); // compressed pages
        files.insert(QStringLiteral("media/clip.mp3"), noise(100000));  // stored raw
        files.insert(QStringLiteral("a name #1 100%.txt"), "odd name");
        // 2 × 524288 + 1 bytes: two full pages of 524288 bytes and a third page of a single byte.
        files.insert(QStringLiteral("pages/big.txt"), text(2 * 524288 + 1)); // three pages
        const QString folder = dir.filePath(QStringLiteral("package"));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY(writeFile(folder + QLatin1Char('/') + it.key(), it.value()));
        archivePath = dir.filePath(QStringLiteral("data.bin"));
        // Packs the whole package folder into data.bin; the folder's own name becomes the first
        // path component.
        std::unique_ptr<kelpak::Archive> written(kelpak::Archive::makeAndSave(archivePath, QDir(folder)));
        QVERIFY(written);
    }

    void readsMembers_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << "package/index.html" << "index.html";
        // Lookup ignores letter case in both the folder and the file name.
        QTest::newRow("other case") << "PACKAGE/Index.HTML" << "index.html";
        // Leading and doubled slashes are collapsed before lookup.
        QTest::newRow("doubled separators") << "/package//pages/lesson.js" << "pages/lesson.js";
        QTest::newRow("raw media") << "package/media/clip.mp3" << "media/clip.mp3";
        QTest::newRow("odd name") << "package/a name #1 100%.txt" << "a name #1 100%.txt";
    }
    void readsMembers()
    {
        QFETCH(QString, path);
        QFETCH(QString, file);
        const QByteArray content = files.value(file);
        KelPakArchiveManager manager(archivePath);
        QVERIFY(manager.contains(path));
        QCOMPARE(manager.readAll(path), content);
        std::unique_ptr<QIODevice> device(manager.open(path));
        QVERIFY(device && device->isOpen());
        QCOMPARE(device->readAll(), content);
        // Only devices that are not sequential get the size and seek checks.
        if (!device->isSequential()) {
            // A raw member is a window on the archive: sized and seekable.
            QCOMPARE(device->size(), qint64(content.size()));
            QVERIFY(device->seek(content.size() / 2));
            QCOMPARE(device->read(64), content.mid(content.size() / 2, 64));
        }
    }

    void nothingToServe_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("contained");
        // Folders count as contained, yet they give no device and no content.
        QTest::newRow("folder") << "package/pages" << true;
        QTest::newRow("root folder") << "package" << true;
        QTest::newRow("empty path") << "" << false;
        QTest::newRow("separators only") << "//" << false;
        QTest::newRow("missing") << "package/missing.html" << false;
        // A path must start with the package folder to be found.
        QTest::newRow("without the root folder") << "index.html" << false;
    }
    void nothingToServe()
    {
        QFETCH(QString, path);
        QFETCH(bool, contained);
        KelPakArchiveManager manager(archivePath);
        QCOMPARE(manager.contains(path), contained);
        // Wrapped so that a device returned by mistake is still freed.
        QVERIFY(!std::unique_ptr<QIODevice>(manager.open(path)));
        QVERIFY(manager.readAll(path).isEmpty());
    }

    void missingArchiveHoldsNothing()
    {
        // A missing archive is not an error here: the manager simply holds nothing.
        KelPakArchiveManager manager(dir.filePath(QStringLiteral("no-such-file")));
        QVERIFY(!manager.contains(QStringLiteral("package/index.html")));
        QVERIFY(!manager.open(QStringLiteral("package/index.html")));
        QVERIFY(manager.readAll(QStringLiteral("package/index.html")).isEmpty());
    }

    void notAKelPakFile()
    {
        const QString path = dir.filePath(QStringLiteral("zip.bin"));
        QVERIFY(writeFile(path, "PK\x03\x04 not a KelPak archive"));
        // A file with a zip signature is rejected at construction with std::runtime_error.
        QVERIFY_EXCEPTION_THROWN(KelPakArchiveManager manager(path), std::runtime_error);
    }

    // Damaged member data fail the read (-1, and atEnd() false, so that no
    // reader takes what came before for the whole member) and leave one log
    // line with the member's path, however often the reader tries again.
    void damagedMembersFailTheRead_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("damage");
        QTest::newRow("flipped byte in the second page") << "package/pages/big.txt" << "flip";
        QTest::newRow("compressed, archive truncated while read") << "package/pages/big.txt" << "truncate";
        QTest::newRow("raw, archive truncated while read") << "package/media/clip.mp3" << "truncate";
        QTest::newRow("compressed, archive truncated before") << "package/pages/big.txt" << "truncate before";
        QTest::newRow("raw, archive truncated before") << "package/media/clip.mp3" << "truncate before";
    }
    void damagedMembersFailTheRead()
    {
        QFETCH(QString, member);
        QFETCH(QString, damage);
        const QString path = dir.filePath(QStringLiteral("damaged.bin"));
        // Clears the previous row's damaged copy, since QFile::copy does not overwrite an existing
        // file.
        QFile::remove(path);
        QVERIFY(QFile::copy(archivePath, path));
        KelPakArchiveManager manager(path);

        // A separate loader gives the member's offset, so the damage lands inside the member's
        // bytes.
        std::unique_ptr<kelpak::Archive> archive(kelpak::Archive::makeAndLoad(path));
        QVERIFY(archive);
        const kelpak::Entry entry = archive->find(member);
        QVERIFY(entry.isFile());
        // Absolute file offset of the member's first data byte.
        const qint64 start = archive->dataOffset() + entry.offset();
        std::unique_ptr<QIODevice> device;
        // Except in the truncate-before rows, the device is opened before the file changes, so the
        // damage strikes while it is being read.
        if (damage != QLatin1String("truncate before"))
            device.reset(manager.open(member));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        if (damage == QLatin1String("flip")) {
            QVERIFY(entry.options().testFlag(kelpak::Entry::Compressed));
            QVERIFY(file.seek(start));
            const QByteArray length = file.read(4);
            const qint64 firstPage = qFromBigEndian<quint32>(length.constData());
            // Compressed data are laid out as pages, each after a 4-byte big-endian length. This
            // skips the first length and page, then the second length, and lands 40 bytes into the
            // second page: for a first page of L bytes, at = start + L + 48.
            const qint64 at = start + 4 + firstPage + 4 + 40;
            QVERIFY(file.seek(at));
            const char old = file.read(1).at(0);
            QVERIFY(file.seek(at));
            QVERIFY(file.putChar(char(old ^ 0x55)));
        } else {
            // Gone after loading, in the middle of the member.
            QVERIFY(file.resize(start + entry.size() / 2 + 10));
        }
        // Closed so that the change is on disk before the manager reads again.
        file.close();

        if (!device) {
            // Gone before the member was opened: no device, and no empty
            // content in its place either.
            try {
                delete manager.open(member);
                QFAIL("a device on bytes the archive no longer holds");
            } catch (const ArchiveException& e) {
                QVERIFY2(e.message.contains(member), qPrintable(e.message));
            }
            QVERIFY_EXCEPTION_THROWN(manager.readAll(member), ArchiveException);
            return;
        }
        // Started after the damage, so it counts only the warnings that reading produces.
        LogCapture log;
        QByteArray got;
        qint64 last = 0;
        char chunk[4096];
        while ((last = device->read(chunk, sizeof chunk)) > 0)
            got.append(chunk, int(last));
        QCOMPARE(last, qint64(-1));
        // member.mid(8) drops "package/", eight characters, to find the expected content in files.
        QVERIFY(got.size() < files.value(member.mid(8)).size());
        QVERIFY(!device->atEnd());
        // A second read after the failure fails again rather than returning 0.
        QCOMPARE(device->read(chunk, sizeof chunk), qint64(-1));
        QVERIFY(!device->atEnd());
        const QStringList lines = log.matching(QtWarningMsg, QRegularExpression(QRegularExpression::escape(member)));
        // Retrying must not add a second log line.
        QCOMPARE(lines.size(), 1);
        QVERIFY_EXCEPTION_THROWN(manager.readAll(member), ArchiveException);
    }

    // The archive file gone after loading: opening a member fails with an
    // ArchiveException, not the library's exception type.
    void archiveGoneAfterLoading()
    {
        const QString path = dir.filePath(QStringLiteral("copy.bin"));
        QVERIFY(QFile::copy(archivePath, path));
        KelPakArchiveManager manager(path);
        // The index loaded at construction still answers contains() after the file is gone.
        QVERIFY(QFile::remove(path));
        QVERIFY(manager.contains(QStringLiteral("package/index.html")));
        QVERIFY_EXCEPTION_THROWN(manager.open(QStringLiteral("package/index.html")), ArchiveException);
    }
};

QTEST_GUILESS_MAIN(TestKelPakArchiveManager)
#include "tst_kelpakarchivemanager.moc"
