/*
 * Tests RequestInterceptor's static helpers against a FakeArchive that holds a fixed list of
 * paths. archivePath() turns a file or kelzip URL into an archive path. redirectFor() sends file
 * URLs the archive holds to kelzip and kelzip URLs it lacks back to file. missedPath() names the
 * paths neither the archive nor the disk can answer. Only GET and HEAD, in upper case, on file and
 * kelzip URLs are acted on; all other requests are left untouched.
 */
#include "bridge/content/RequestInterceptor.h"
#include "tests/support/FakeArchive.h"

#include <QtTest>

class TestRequestInterceptor : public QObject
{
    Q_OBJECT
private slots:
    void scheme()
    {
        FakeArchive archive;
        // An empty archive and an empty second argument are enough for scheme().
        RequestInterceptor interceptor(archive, QString());
        QCOMPARE(interceptor.scheme(RequestInterceptor::KelZip), QByteArray("kelzip"));
    }

    void archivePath_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("path");
        QTest::newRow("usual") << QUrl("file:///wrapper/wrapper/index.html") << "wrapper/wrapper/index.html";
        // A leading drive letter such as X: is dropped, giving the same path as without it.
        QTest::newRow("drive letter") << QUrl("file:///X:/dir/a.js") << "dir/a.js";
        // A colon later in the path is kept as part of the name.
        QTest::newRow("colon in a name") << QUrl("file:///wrapper/wrapper/media/12:30.mp3")
                                         << "wrapper/wrapper/media/12:30.mp3";
        QTest::newRow("colon in a folder") << QUrl("file:///wrapper/wrapper/a:b/x.js") << "wrapper/wrapper/a:b/x.js";
        // Percent escapes are decoded: %20 to a space, %25 to %, %23 to #.
        QTest::newRow("encoded") << QUrl("kelzip:/wrapper/a%20b%25%23.txt") << "wrapper/a b%#.txt";
        // The root gives an empty path.
        QTest::newRow("root") << QUrl("file:///") << "";
    }
    void archivePath()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, path);
        QCOMPARE(RequestInterceptor::archivePath(url), path);
    }

    // One table for the whole decision: an empty target leaves the request
    // untouched.
    void redirect_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("target");

        QTest::newRow("start url") << QByteArray("GET")
            << QUrl("file:///wrapper/wrapper/index.html?backend=desktop&platform=mac")
            << "kelzip:/wrapper/wrapper/index.html?backend=desktop&platform=mac";
        // A held path with no query gets an empty one, so the target ends in "?".
        QTest::newRow("HEAD") << QByteArray("HEAD") << QUrl("file:///wrapper/wrapper/data.json")
            << "kelzip:/wrapper/wrapper/data.json?";
        QTest::newRow("no query gets an empty one, fragment dropped") << QByteArray("GET")
            << QUrl("file:///wrapper/wrapper/index.html#part") << "kelzip:/wrapper/wrapper/index.html?";
        // Escaped characters in the name stay escaped in the target, and the query is kept as
        // sent.
        QTest::newRow("space, hash, percent, question mark in the name") << QByteArray("GET")
            << QUrl("file:///wrapper/wrapper/a%20b%23c%25d%3F.txt?x=1%262")
            << "kelzip:/wrapper/wrapper/a%20b%23c%25d%3F.txt?x=1%262";
        QTest::newRow("held kelzip stays") << QByteArray("GET")
            << QUrl("kelzip:/wrapper/wrapper/index.html?a=b") << "";
        // A kelzip URL the archive lacks goes back to file, with its query and fragment kept.
        QTest::newRow("missing kelzip goes to file") << QByteArray("GET")
            << QUrl("kelzip:/wrapper/wrapper/gone.js?v=2#top") << "file:///wrapper/wrapper/gone.js?v=2#top";
        // A file URL the archive lacks is left as it is.
        QTest::newRow("missing file stays") << QByteArray("GET") << QUrl("file:///etc/hosts") << "";
        // Other methods are never redirected, even for held paths.
        QTest::newRow("POST") << QByteArray("POST") << QUrl("file:///wrapper/wrapper/index.html") << "";
        QTest::newRow("PUT") << QByteArray("PUT") << QUrl("kelzip:/wrapper/wrapper/gone.js") << "";
        // The method is matched in upper case only.
        QTest::newRow("lower-case get") << QByteArray("get") << QUrl("file:///wrapper/wrapper/index.html") << "";
        QTest::newRow("http") << QByteArray("GET") << QUrl("http://example.invalid/wrapper/wrapper/index.html")
            << "";
        QTest::newRow("qrc") << QByteArray("GET") << QUrl("qrc:/wrapper/wrapper/index.html") << "";
        // The archive lists an empty path, yet "kelzip:" with no path still goes back to "file:".
        QTest::newRow("empty path is never held") << QByteArray("GET") << QUrl("kelzip:") << "file:";
        QTest::newRow("root of file") << QByteArray("GET") << QUrl("file:///") << "";
        QTest::newRow("colon in a held name") << QByteArray("GET") << QUrl("file:///wrapper/wrapper/12:30.mp3")
            << "kelzip:/wrapper/wrapper/12:30.mp3?";
    }
    void redirect()
    {
        QFETCH(QByteArray, method);
        QFETCH(QUrl, url);
        QFETCH(QString, target);
        // The last, empty entry checks that an empty path is never taken as held.
        FakeArchive archive({QStringLiteral("wrapper/wrapper/index.html"),
                             QStringLiteral("wrapper/wrapper/data.json"),
                             QStringLiteral("wrapper/wrapper/a b#c%d?.txt"),
                             QStringLiteral("wrapper/wrapper/12:30.mp3"), QString()});
        const QUrl result = RequestInterceptor::redirectFor(method, url, archive);
        // FullyEncoded keeps escapes such as %20 and %23 in the compared string.
        QCOMPARE(result.toString(QUrl::FullyEncoded), target);
        // Every kelzip target must map back to a path the archive holds.
        if (!result.isEmpty() && result.scheme() == QLatin1String("kelzip"))
            QVERIFY(archive.contains(RequestInterceptor::archivePath(result)));
    }

    // Which requests nothing answers: those are the ones logged for the
    // author.
    void missedPath_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("missed");
        // Absolute path of this source file, used as a file that is found on disk.
        const QString onDisk = QFileInfo(QStringLiteral(__FILE__)).absoluteFilePath();
        QTest::newRow("held") << QByteArray("GET") << QUrl("file:///wrapper/wrapper/index.html?a=b") << "";
        QTest::newRow("held as kelzip") << QByteArray("GET") << QUrl("kelzip:/wrapper/wrapper/index.html") << "";
        // The miss is reported without its query.
        QTest::newRow("missing file") << QByteArray("GET") << QUrl("file:///wrapper/wrapper/gone.js?v=1")
            << "wrapper/wrapper/gone.js";
        // HEAD counts as well, and the fragment is dropped.
        QTest::newRow("missing kelzip") << QByteArray("HEAD") << QUrl("kelzip:/wrapper/wrapper/gone.js#top")
            << "wrapper/wrapper/gone.js";
        // Lookups are exact in letter case, so this is a miss.
        QTest::newRow("letter case differs") << QByteArray("GET") << QUrl("file:///wrapper/wrapper/INDEX.html")
            << "wrapper/wrapper/INDEX.html";
        QTest::newRow("encoded name") << QByteArray("GET") << QUrl("kelzip:/wrapper/wrapper/a%20b.txt")
            << "wrapper/wrapper/a b.txt";
        // Files the page reads from disk (the contents folder, a document).
        QTest::newRow("file on disk") << QByteArray("GET") << QUrl::fromLocalFile(onDisk) << "";
        // Files found on disk are not misses, under either scheme.
        QTest::newRow("kelzip of a file on disk") << QByteArray("GET")
            << QUrl(QStringLiteral("kelzip:") + QUrl::fromLocalFile(onDisk).path()) << "";
        QTest::newRow("POST") << QByteArray("POST") << QUrl("file:///wrapper/wrapper/gone.js") << "";
        QTest::newRow("http") << QByteArray("GET") << QUrl("http://example.invalid/wrapper/wrapper/gone.js") << "";
        QTest::newRow("root") << QByteArray("GET") << QUrl("file:///") << "";
    }
    void missedPath()
    {
        QFETCH(QByteArray, method);
        QFETCH(QUrl, url);
        QFETCH(QString, missed);
        // Only index.html is held.
        FakeArchive archive({QStringLiteral("wrapper/wrapper/index.html")});
        QCOMPARE(RequestInterceptor::missedPath(method, url, archive), missed);
    }
};

QTEST_GUILESS_MAIN(TestRequestInterceptor)
#include "tst_requestinterceptor.moc"
