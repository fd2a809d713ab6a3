// Forward interception: requests served from the folder beside the archive,
// marked media files served from unmarked temporary copies, and requests
// that must fail rather than leave that folder or throw.

#include "bridge/content/ForwardRequestInterceptor.h"
#include "core/ArchiveException.h"
#include "core/CopyFolder.h"
#include "core/Singleton.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Decision = ForwardRequestInterceptor::Decision;

// Byte prefix that marks a media file; a file that starts with it is served from a copy without
// it, and one that is shorter or lacks it is left alone.
const QByteArray mark = QByteArray::fromHex("076AFF2845052E3A");
// Body of the marked and unmarked media files, about three million bytes ending in "end", so a
// copy that lost or changed any part fails the byte comparison.
const QByteArray media = QByteArray("ID3 pretend audio ") + QByteArray(3000000, '\x5a') + "end";

// Turns an action into a word so that a failed QCOMPARE shows names; a value outside the three
// cases gives an empty string, which matches no expected column.
QString actionName(Decision::Action action)
{
    switch (action) {
    case Decision::Continue: return "continue";
    case Decision::Redirect: return "redirect";
    case Decision::Block: return "block";
    }
    return QString();
}

} // namespace

// Each test builds its own ForwardRequestInterceptor over the Resources folder prepared once in
// initTestCase, so cached copies never carry over between tests.
class TestForwardRequestInterceptor : public QObject
{
    Q_OBJECT

private:
    // Holds the base folder, its neighbours and the temporary folder; all of it is removed when
    // the test object is destroyed.
    QTemporaryDir sandbox;
    // The folder handed to the interceptor as its base; requests rooted at "/" are redirected
    // under it.
    QString base;

private slots:
    void initTestCase()
    {
        QVERIFY(sandbox.isValid());
        // Copies go to a folder under the system's temporary folder: this one.
        QVERIFY(QDir().mkpath(sandbox.filePath("tmp")));
        // On Unix QDir::tempPath() reads TMPDIR, so pointing it into the sandbox keeps copies
        // inside it; copyThatCannotBeMade changes it and then restores it.
        qputenv("TMPDIR", QFile::encodeName(sandbox.filePath("tmp")));
        base = sandbox.filePath("Resources");
        QVERIFY(writeFile(base + "/wrapper/wrapper/index.html", "<html></html>"));
        QVERIFY(writeFile(base + "/media/marked.mp3", mark + media));
        QVERIFY(writeFile(base + "/media/plain.mp3", media));
        // Only the first three bytes of the mark: too short to be marked, so it passes unchanged.
        QVERIFY(writeFile(base + "/media/short.mp3", mark.left(3)));
        // Exactly the mark and nothing more, so its copy is empty.
        QVERIFY(writeFile(base + "/media/onlymark.ogg", mark));
        // An upper-case extension, showing that the media check ignores letter case.
        QVERIFY(writeFile(base + "/media/Clip.MP4", mark + "video"));
        // A marked file whose extension is not a media one, so it is never examined.
        QVERIFY(writeFile(base + "/media/picture.png", mark + "png"));
        // A folder with a media name, which cannot be read as a file.
        QDir().mkpath(base + "/media/folder.mp3");
        // Resources2 starts with the base's name, so a plain string-prefix test would wrongly
        // count it as inside the base.
        QVERIFY(writeFile(sandbox.filePath("Resources2/marked.mp3"), mark + media));
        QVERIFY(writeFile(sandbox.filePath("outside/existing.js"), "x"));
        QVERIFY(writeFile(sandbox.filePath("outside/marked.mp3"), mark + media));
    }

    // Where each request goes; "$BASE" and "$SANDBOX" stand for the folders.
    void decide_data()
    {
        // An empty target stands for an empty Decision::target, which is what Continue and Block
        // give.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("target");

        QTest::newRow("start url goes into the base folder, query and fragment kept")
            << "file:///wrapper/wrapper/index.html?backend=desktop&platform=mac#top" << "redirect"
            << "file://$BASE/wrapper/wrapper/index.html?backend=desktop&platform=mac#top";
        QTest::newRow("drive letter dropped") << "file:///X:/dir/a.js" << "redirect" << "file://$BASE/dir/a.js";
        QTest::newRow("existing file outside the base stays")
            << "file://$SANDBOX/outside/existing.js" << "continue" << "";
        QTest::newRow("file under the base stays") << "file://$BASE/wrapper/wrapper/index.html" << "continue" << "";
        QTest::newRow("missing file under the base stays") << "file://$BASE/gone.js" << "continue" << "";
        QTest::newRow("unmarked media stays") << "file://$BASE/media/plain.mp3" << "continue" << "";
        QTest::newRow("media shorter than the mark stays") << "file://$BASE/media/short.mp3" << "continue" << "";
        QTest::newRow("marked picture is not examined") << "file://$BASE/media/picture.png" << "continue" << "";
        QTest::newRow("web address is not touched") << "https://example.invalid/a.js?x=1" << "continue" << "";
        QTest::newRow("other scheme is not touched") << "qrc:/a.js" << "continue" << "";
        // From /nothing-here, three "../" climb above the root, so the path cannot stay under the
        // base and the request is blocked.
        QTest::newRow("../ out of the base is refused")
            << "file:///nothing-here/../../../etc/hostname" << "block" << "";
        QTest::newRow("../ into a neighbour of the base is refused")
            << "file:///nothing-here/../../Resources2/marked.mp3" << "block" << "";
        QTest::newRow("a neighbour sharing the base's name is outside it")
            << "file://$SANDBOX/Resources2/marked.mp3" << "continue" << "";
        // $BASE/../outside resolves to the sandbox's outside folder, beyond the base, so the
        // marked file there is not copied.
        QTest::newRow("../ from under the base to a marked file outside it")
            << "file://$BASE/../outside/marked.mp3" << "continue" << "";
        // /wrapper/../wrapper/x/../index.html collapses to /wrapper/index.html before it is joined
        // to the base.
        QTest::newRow("../ that stays under the base")
            << "file:///wrapper/../wrapper/x/../index.html" << "redirect" << "file://$BASE/wrapper/index.html";
    }
    void decide()
    {
        QFETCH(QString, url);
        QFETCH(QString, action);
        QFETCH(QString, target);
        // A fresh interceptor per row, so no row sees copies or decisions cached by another.
        ForwardRequestInterceptor interceptor(base);
        const QString sandboxPath = sandbox.path();
        // Built unparsed, so that "../" reaches the interceptor as sent.
        url.replace("$BASE", base).replace("$SANDBOX", sandboxPath);
        target.replace("$BASE", base).replace("$SANDBOX", sandboxPath);
        const Decision decision = interceptor.decide(QUrl(url, QUrl::TolerantMode));
        QCOMPARE(actionName(decision.action), action);
        QCOMPARE(decision.target.toString(), target);
    }

    void markedMediaIsServedUnmarked_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("mp3") << "marked.mp3" << media;
        QTest::newRow("upper-case video extension") << "Clip.MP4" << QByteArray("video");
        QTest::newRow("nothing but the mark") << "onlymark.ogg" << QByteArray();
    }
    void markedMediaIsServedUnmarked()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        // On the heap so it can be deleted mid-test and the removal of its copy checked.
        auto* interceptor = new ForwardRequestInterceptor(base);
        const Decision decision =
            interceptor->decide(QUrl::fromLocalFile(base + "/media/" + file + "").resolved(QUrl("?t=1#at")));
        QCOMPARE(actionName(decision.action), QStringLiteral("redirect"));
        QVERIFY(decision.target.isLocalFile());
        QCOMPARE(decision.target.query(), QStringLiteral("t=1"));
        QCOMPARE(decision.target.fragment(), QStringLiteral("at"));
        const QString copy = decision.target.toLocalFile();
        // In the program's own folder for copies, which no copy outlives.
        QCOMPARE(QFileInfo(copy).absolutePath(), Singleton<CopyFolder>::instance()->path());
        // The copy's name is six characters, a dash and the source's name, e.g.
        // "abcdef-marked.mp3"; escape() keeps the dot in the name literal.
        QVERIFY2(QRegularExpression("^.{6}-" + QRegularExpression::escape(file) + "$")
                     .match(QFileInfo(copy).fileName()).hasMatch(),
                 qPrintable(copy));
        QCOMPARE(readFile(copy), content);
        // The copy itself is not marked and goes on unchanged.
        QCOMPARE(actionName(interceptor->decide(decision.target).action), QStringLiteral("continue"));

        // Deleting the interceptor must delete the copy it made.
        delete interceptor;
        QVERIFY(!QFile::exists(copy));
    }

    // A later request (a range request of the player) gets the first copy;
    // the source is not read again.
    void copiesAreReused()
    {
        // Marked content "first": the copy should hold just those five bytes.
        QVERIFY(writeFile(base + "/media/again.mp3", mark + "first"));
        ForwardRequestInterceptor interceptor(base);
        const QUrl url = QUrl::fromLocalFile(base + "/media/again.mp3");
        const Decision first = interceptor.decide(url);
        QCOMPARE(actionName(first.action), QStringLiteral("redirect"));
        // With the source gone, only a cached copy can answer the second decision.
        QVERIFY(QFile::remove(base + "/media/again.mp3"));
        const Decision second = interceptor.decide(url);
        QCOMPARE(second.target, first.target);
        QCOMPARE(readFile(first.target.toLocalFile()), QByteArray("first"));
        QCOMPARE(interceptor.deobfuscateFile(base + "/media/again.mp3")->fileName(), first.target.toLocalFile());
        // An unmarked file is remembered as such as well.
        QVERIFY(writeFile(base + "/media/plain2.mp3", "plain"));
        // Null means unmarked; the answer is cached per path, so marking the file afterwards still
        // gives null.
        QVERIFY(!interceptor.deobfuscateFile(base + "/media/plain2.mp3"));
        QVERIFY(writeFile(base + "/media/plain2.mp3", mark + "now marked"));
        QVERIFY(!interceptor.deobfuscateFile(base + "/media/plain2.mp3"));
    }

    void unreadableMediaThrows()
    {
        ForwardRequestInterceptor interceptor(base);
        const QString path = base + "/media/missing.mp3";
        try {
            // Called directly, it throws, unlike decide(), which turns the failure into a blocked
            // request.
            interceptor.deobfuscateFile(path);
            QFAIL("no exception");
        } catch (const ArchiveException& e) {
            QCOMPARE(e.code, -101);
            QCOMPARE(e.message, QString("File '" + path + "' cannot be read"));
        }
    }

    // A media file that cannot be read fails its request; nothing is thrown
    // into the web engine.
    void unreadableMediaFailsTheRequest_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("missing") << "missing.mp3";
        QTest::newRow("a folder") << "folder.mp3";
    }
    void unreadableMediaFailsTheRequest()
    {
        QFETCH(QString, file);
        ForwardRequestInterceptor interceptor(base);
        // decide() logs the ArchiveException as a warning; ignoreMessage both hides the warning
        // and fails the test if it never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("code: -101, message: File '.*' cannot be read"));
        const Decision decision = interceptor.decide(QUrl::fromLocalFile(base + "/media/" + file));
        QCOMPARE(actionName(decision.action), QStringLiteral("block"));
    }

    // A copy that cannot be made fails the request, and is tried again by
    // the next one.
    void copyThatCannotBeMade()
    {
        // Saved so it can be restored afterwards, including the case where it was never set.
        const QByteArray savedTmp = qgetenv("TMPDIR");
        // A file where the temporary folder should be (root may write anywhere).
        QVERIFY(writeFile(sandbox.filePath("not-a-folder"), "x"));
        // TMPDIR now names a file, so no folder for copies can be made under it.
        qputenv("TMPDIR", QFile::encodeName(sandbox.filePath("not-a-folder")));
        // The folder for copies is made again, in the temporary folder.
        Singleton<CopyFolder>::instance()->remove();
        ForwardRequestInterceptor interceptor(base);
        const QUrl url = QUrl::fromLocalFile(base + "/media/marked.mp3");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Temporary copies cannot be made under .*not-a-folder/"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("code: -100, message: QFS cannot write into target device"));
        // Both expected warnings come from this one decision.
        const Decision failed = interceptor.decide(url);
        // Restored before any check, because a failing QCOMPARE returns at once and would leave
        // TMPDIR broken for later tests.
        if (savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp);
        QCOMPARE(actionName(failed.action), QStringLiteral("block"));

        // The failure is not cached: with TMPDIR back, the same interceptor now makes the copy.
        const Decision retried = interceptor.decide(url);
        QCOMPARE(actionName(retried.action), QStringLiteral("redirect"));
        QCOMPARE(readFile(retried.target.toLocalFile()), media);
    }
};

// Runs every private slot as a console application, with no GUI needed.
QTEST_GUILESS_MAIN(TestForwardRequestInterceptor)
#include "tst_forwardrequestinterceptor.moc"
