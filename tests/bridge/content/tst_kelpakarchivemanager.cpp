#include "ArchiveException.h"
#include "content/KelPakArchiveManager.h"
#include "kelpak/Archive.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {
QByteArray text(int size)
{
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += "a lesson page with some words that repeat; ";
    bytes.resize(size);
    return bytes;
}

QByteArray noise(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 12345;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

}

class TestKelPakArchiveManager : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString archivePath;
    QMap<QString, QByteArray> files;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        files.insert(QStringLiteral("index.html"), "<html>kelpak</html>");
        files.insert(QStringLiteral("pages/lesson.js"), text(200000)); // compressed pages
        files.insert(QStringLiteral("media/clip.mp3"), noise(100000));  // stored raw
        files.insert(QStringLiteral("a name #1 100%.txt"), "odd name");
        const QString folder = dir.filePath(QStringLiteral("package"));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY(writeFile(folder + QLatin1Char('/') + it.key(), it.value()));
        archivePath = dir.filePath(QStringLiteral("data.bin"));
        std::unique_ptr<kelpak::Archive> written(kelpak::Archive::makeAndSave(archivePath, QDir(folder)));
        QVERIFY(written);
    }

    void readsMembers_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << "package/index.html" << "index.html";
        QTest::newRow("other case") << "PACKAGE/Index.HTML" << "index.html";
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
        QTest::newRow("folder") << "package/pages" << true;
        QTest::newRow("root folder") << "package" << true;
        QTest::newRow("empty path") << "" << false;
        QTest::newRow("separators only") << "//" << false;
        QTest::newRow("missing") << "package/missing.html" << false;
        QTest::newRow("without the root folder") << "index.html" << false;
    }
    void nothingToServe()
    {
        QFETCH(QString, path);
        QFETCH(bool, contained);
        KelPakArchiveManager manager(archivePath);
        QCOMPARE(manager.contains(path), contained);
        QVERIFY(!std::unique_ptr<QIODevice>(manager.open(path)));
        QVERIFY(manager.readAll(path).isEmpty());
    }

    void missingArchiveHoldsNothing()
    {
        KelPakArchiveManager manager(dir.filePath(QStringLiteral("no-such-file")));
        QVERIFY(!manager.contains(QStringLiteral("package/index.html")));
        QVERIFY(!manager.open(QStringLiteral("package/index.html")));
        QVERIFY(manager.readAll(QStringLiteral("package/index.html")).isEmpty());
    }

    void notAKelPakFile()
    {
        const QString path = dir.filePath(QStringLiteral("zip.bin"));
        QVERIFY(writeFile(path, "PK\x03\x04 not a KelPak archive"));
        QVERIFY_EXCEPTION_THROWN(KelPakArchiveManager manager(path), std::runtime_error);
    }

    // The archive file gone after loading: opening a member fails with an
    // ArchiveException, not the library's exception type.
    void archiveGoneAfterLoading()
    {
        const QString path = dir.filePath(QStringLiteral("copy.bin"));
        QVERIFY(QFile::copy(archivePath, path));
        KelPakArchiveManager manager(path);
        QVERIFY(QFile::remove(path));
        QVERIFY(manager.contains(QStringLiteral("package/index.html")));
        QVERIFY_EXCEPTION_THROWN(manager.open(QStringLiteral("package/index.html")), ArchiveException);
    }
};

QTEST_GUILESS_MAIN(TestKelPakArchiveManager)
#include "tst_kelpakarchivemanager.moc"
