/*
 * Checks ZipHandler in two ways. A data table gives kelzip URLs, and for each one the test
 * compares the Plan that the static ZipHandler::plan builds against a FakeArchive and the system
 * QMimeDatabase. A second test drives noteCopyFailure directly and checks which warnings a
 * LogCapture collects. plan_data supplies the rows and plan fetches them. For Send and Forward
 * rows it compares the member path, MIME type and cache key; for Fail rows it checks only the
 * error. The log test depends on ZipHandler::maxLoggedCopyFailures, the bound on how many distinct
 * paths get a line of their own.
 */
#include "bridge/content/ZipHandler.h"
#include "tests/support/LogCapture.h"
#include "tests/support/FakeArchive.h"

#include <QMimeDatabase>
#include <QtTest>

// QTest::addColumn and QFETCH keep each cell in a QVariant, so both enum types must be known to
// the meta-type system before the table can hold them.
Q_DECLARE_METATYPE(ZipHandler::Plan::Action)
Q_DECLARE_METATYPE(QWebEngineUrlRequestJob::Error)

// What the kelzip handler does with each request URL, as one table.
class TestZipHandler : public QObject
{
    Q_OBJECT
private slots:
    // Each row reads: request URL, expected action, the error checked only for Fail, then the
    // member path, MIME type and cache key checked for Send and Forward.
    void plan_data()
    {
        using Plan = ZipHandler::Plan;
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<Plan::Action>("action");
        QTest::addColumn<QWebEngineUrlRequestJob::Error>("error");
        QTest::addColumn<QString>("archivePath");
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("cacheKey");

        const auto none = QWebEngineUrlRequestJob::NoError;
        // The query is dropped, and the member path is the decoded path without its leading slash;
        // text/html comes from the .html suffix.
        QTest::newRow("start page with its query")
            << QUrl("kelzip:/wrapper/wrapper/index.html?backend=desktop&platform=mac") << Plan::Send << none
            << "wrapper/wrapper/index.html" << "text/html" << "";
        QTest::newRow("json") << QUrl("kelzip:/wrapper/wrapper/data.json") << Plan::Send << none
            << "wrapper/wrapper/data.json" << "application/json" << "";
        // %20, %23 and %25 decode to a space, '#' and '%', and the bare trailing '?' adds nothing
        // to the name.
        QTest::newRow("space, hash and percent in the name")
            << QUrl("kelzip:/wrapper/wrapper/a%20b%23c%25d.txt?") << Plan::Send << none
            << "wrapper/wrapper/a b#c%d.txt" << "text/plain" << "";
        // When the MIME database has no match for the suffix, the expected type is its default,
        // application/octet-stream.
        QTest::newRow("no extension the database knows")
            << QUrl("kelzip:/wrapper/wrapper/data.unknownext") << Plan::Send << none
            << "wrapper/wrapper/data.unknownext" << "application/octet-stream" << "";
        // Forward rows carry a cache key: the decoded path with its leading slash kept and the
        // query (?t=1) dropped. Send rows expect an empty key.
        QTest::newRow("audio goes to a copy") << QUrl("kelzip:/wrapper/wrapper/media/b.mp3?t=1")
            << Plan::Forward << none << "wrapper/wrapper/media/b.mp3" << "audio/mpeg"
            << "/wrapper/wrapper/media/b.mp3";
        // An upper-case .MP4 is still forwarded as video; the member path and cache key keep the
        // case as given.
        QTest::newRow("video, upper-case extension") << QUrl("kelzip:/wrapper/wrapper/media/b.MP4")
            << Plan::Forward << none << "wrapper/wrapper/media/b.MP4" << "video/mp4"
            << "/wrapper/wrapper/media/b.MP4";
        // Media is forwarded wherever it sits in the archive, not only under wrapper/wrapper.
        QTest::newRow("media outside the wrapper root, copied from the member found")
            << QUrl("kelzip:/extra/c%20d.mp3") << Plan::Forward << none << "extra/c d.mp3" << "audio/mpeg"
            << "/extra/c d.mp3";
        // gone.js is not among the fake's members, so the plan fails with UrlNotFound.
        QTest::newRow("missing member") << QUrl("kelzip:/wrapper/wrapper/gone.js") << Plan::Fail
            << QWebEngineUrlRequestJob::UrlNotFound << "" << "" << "";
        QTest::newRow("empty path") << QUrl("kelzip:") << Plan::Fail << QWebEngineUrlRequestJob::UrlNotFound
            << "" << "" << "";
        // The same path exists in the archive, yet a file: URL fails with UrlInvalid rather than
        // UrlNotFound.
        QTest::newRow("another scheme") << QUrl("file:///wrapper/wrapper/index.html") << Plan::Fail
            << QWebEngineUrlRequestJob::UrlInvalid << "" << "" << "";
    }
    void plan()
    {
        QFETCH(QUrl, url);
        QFETCH(ZipHandler::Plan::Action, action);
        QFETCH(QWebEngineUrlRequestJob::Error, error);
        QFETCH(QString, archivePath);
        QFETCH(QString, mimeType);
        QFETCH(QString, cacheKey);
        // The fake archive holds exactly these member names; every Send and Forward row names one
        // of them, and the list also ends with a null name.
        FakeArchive archive({QStringLiteral("wrapper/wrapper/index.html"),
                             QStringLiteral("wrapper/wrapper/data.json"),
                             QStringLiteral("wrapper/wrapper/a b#c%d.txt"),
                             QStringLiteral("wrapper/wrapper/data.unknownext"),
                             QStringLiteral("wrapper/wrapper/media/b.mp3"),
                             QStringLiteral("wrapper/wrapper/media/b.MP4"),
                             QStringLiteral("extra/c d.mp3"), QString()});
        const QMimeDatabase mimeDatabase;
        const ZipHandler::Plan plan = ZipHandler::plan(url, archive, mimeDatabase);
        QCOMPARE(plan.action, action);
        // Fail rows stop here, because their path, type and key cells are left empty in the table.
        if (action == ZipHandler::Plan::Fail) {
            QCOMPARE(plan.error, error);
            return;
        }
        QCOMPARE(plan.archivePath, archivePath);
        QCOMPARE(plan.mimeType, mimeType);
        QCOMPARE(plan.cacheKey, cacheKey);
    }

    // A media file that cannot be copied fails every request for it, and
    // leaves one line per path, for a bounded number of paths: a player that
    // retries does not fill the log.
    void copyFailuresAreLoggedOncePerPath()
    {
        // Returns 605 for every copy, so any copy through this copier fails with that code.
        struct NoCopies : MemberCopier {
            int copyArchiveMember(const QString&, const QString&, const QString&, const QString&, const QString&,
                                  QVariantMap&, bool) override
            {
                return 605;
            }
        } copier;
        FakeArchive archive;
        ZipHandler handler(archive, copier);
        LogCapture log;
        // Only lines starting with the handler's "kelzip: " prefix are counted, so other warnings
        // captured meanwhile do not change the counts.
        const QRegularExpression anyLine(QStringLiteral("^kelzip: "));
        // 20000 failures of the same path must still leave exactly one line.
        for (int i = 0; i < 20000; ++i)
            handler.noteCopyFailure(QStringLiteral("/wrapper/wrapper/clip.mp4"), 605);
        QCOMPARE(log.matching(QtWarningMsg, anyLine),
                 QStringList{QStringLiteral("kelzip: cannot copy /wrapper/wrapper/clip.mp4 (code 605)")});

        // Worked case with a bound of 100: the clip path holds one place, paths 0 to 98 take the
        // other 99, path 99 onward is silent, and one closing line follows. That gives 101 lines,
        // which is why the checks expect max + 1 lines, path max - 2 present and path max - 1
        // absent.
        const int max = ZipHandler::maxLoggedCopyFailures;
        for (int i = 0; i < max + 500; ++i)
            handler.noteCopyFailure(QStringLiteral("/wrapper/wrapper/%1.mp4").arg(i), 605);
        const QStringList lines = log.matching(QtWarningMsg, anyLine);
        // The first path took one of the places.
        QCOMPARE(lines.size(), max + 1);
        QCOMPARE(lines.last(), QStringLiteral("kelzip: more than %1 media files could not be copied; no further "
                                              "ones are logged").arg(max));
        QVERIFY(lines.contains(QStringLiteral("kelzip: cannot copy /wrapper/wrapper/%1.mp4 (code 605)").arg(max - 2)));
        QVERIFY(!lines.contains(QStringLiteral("kelzip: cannot copy /wrapper/wrapper/%1.mp4 (code 605)").arg(max - 1)));

        // A long path is shortened in its line.
        ZipHandler fresh(archive, copier);
        // A new handler starts with no logged paths, so the bound reached above cannot suppress
        // its line. The earlier lines stay in the capture but none of them match "characters in
        // all".
        const QString longPath = QStringLiteral("/wrapper/wrapper/") + QString(100000, 'x') + QStringLiteral(".mp4");
        fresh.noteCopyFailure(longPath, 605);
        // Only the shortened line mentions "characters in all". Its length under 400 shows the
        // path of over 100000 characters did not reach the log whole.
        const QStringList longLines = log.matching(QtWarningMsg, QRegularExpression(QStringLiteral("characters in all")));
        QCOMPARE(longLines.size(), 1);
        QVERIFY2(longLines.first().size() < 400, qPrintable(longLines.first().left(400)));
    }
};

// Runs with a QCoreApplication and no GUI; QMimeDatabase and the log capture need nothing more.
QTEST_GUILESS_MAIN(TestZipHandler)
#include "tst_ziphandler.moc"
