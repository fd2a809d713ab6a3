// Downloads: the page methods downloadFile/abortDownloadFile with their
// events, and the downloader beneath them, against a server on 127.0.0.1.

#include "bridge/JSInterface.h"
#include "bridge/services/FileDownloader.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NeighbourUser.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/Plants.h"
#include "tests/support/ServiceTestCase.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// QTest data columns and QFETCH need the type known to the meta-type system, so this lets a whole
// Response be a row's value.
Q_DECLARE_METATYPE(LoopbackHttpServer::Response)

namespace {

// Upper bound in milliseconds for each wait on a download's end; qWaitFor returns as soon as its
// condition holds, so this only limits a hung row.
const int waitMs = 60000;

// Deterministic body, e.g. byte 1 is 7 and byte 251 is (1757 + 1) & 0xff = 222; the i / 251 term
// shifts the cycle of i * 7, so a chunk stored at the wrong offset shows up in the comparison.
QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

// Counts finish and error events only; an abort is always followed by an error in these tests, so
// it needs no count of its own. With `ends` = 2 a test waits for its second download too.
bool ended(const PageAnswers& answers, int ends = 1)
{
    return answers.count("fileDownloadFinish") + answers.count("fileDownloadError") >= ends;
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// lstat reads a link's own owner and mode, not its target's; on failure the zero-filled struct is
// returned with mode 0, which matches no file type.
struct stat lstatOf(const QString& path)
{
    struct stat info = {};
    if (::lstat(encoded(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

// QFile::symLinkTarget gives an absolute path, which the tests compare with the absolute paths
// they linked.
QString linkTarget(const QString& path)
{
    return QFile::symLinkTarget(path);
}

// The ways a page may spell a folder, for the rows that check one rule.
const QStringList spellings{"absolute", "relative", "dotdot", "through a linked folder"};

} // namespace

// All rows share one sandbox, one loopback server and one folder counter; output folders and
// server paths take the counter, so no row reuses another's files or responses.
class TestDownloads : public ServiceTestCase
{
    Q_OBJECT

private:
    // Holds the output folders, the temporary folder and the linked folders, and is the working
    // folder, so relative spellings resolve inside it.
    QTemporaryDir sandbox;
    LoopbackHttpServer server;
    // Raised by newFolder; rows also put it into server paths before calling newFolder, so each
    // row gets a path of its own, e.g. "/whole3" then folder "out4".
    int folders = 0;

    QString tempFolder() const { return sandbox.filePath("tmp"); }

    // What downloads left in the temporary folder.
    QStringList tempLeftovers() const
    {
        // Hidden entries are included so that a temporary file with a leading dot still counts as
        // a leftover.
        return QDir(tempFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // A new folder name below the sandbox (not created).
    QString newFolder() { return sandbox.filePath(QStringLiteral("out%1").arg(++folders)); }

    // The folder `folder` (below the sandbox, the working folder) as the
    // page might spell it.
    QString spelled(const QString& folder, const QString& spelling)
    {
        // Relative to the sandbox, which initTestCase made the current folder, e.g.
        // "<sandbox>/out4" becomes "out4".
        if (spelling == QLatin1String("relative"))
            return QDir(sandbox.path()).relativeFilePath(folder);
        // E.g. "/s/out4" becomes "/s/out4/../out4", which names the same folder only while out4 is
        // a real folder.
        if (spelling == QLatin1String("dotdot"))
            return folder + QStringLiteral("/../") + QFileInfo(folder).fileName();
        // A fresh link beside it, e.g. "out5-link" pointing at out4; this also uses up a counter
        // value. An empty result tells the caller the link could not be made, and callers check
        // for it.
        if (spelling == QLatin1String("through a linked folder")) {
            const QString link = newFolder() + QStringLiteral("-link");
            if (!QFile::link(folder, link))
                return QString();
            return link;
        }
        return folder;
    }

    // Runs `plant` when the download's first data arrives, before anything
    // is written to its target.
    QMetaObject::Connection onStart(const std::function<void()>& plant)
    {
        // A direct connection runs `plant` inside the emit of fileDownloadStart, so the entry is
        // in place before the service carries on. Callers keep the returned connection to
        // disconnect it once their row ends.
        return connect(service, &JSInterface::invokeJSCall, this,
                       [plant](const QString& name, QVariantMap&) {
                           if (name == QLatin1String("fileDownloadStart"))
                               plant();
                       },
                       Qt::DirectConnection);
    }

    // A throwaway user for the rows that need another user's files, made
    // for this test and removed after it.
    std::unique_ptr<NeighbourUser> neighbour;

private slots:
    void initTestCase()
    {
        // Every later step writes below the sandbox, so nothing can run without it.
        QVERIFY(sandbox.isValid());
        QVERIFY(server.isListening());
        // The temporary folder must exist before TMPDIR points at it.
        QVERIFY(QDir().mkpath(tempFolder()));
        // Temporary download files go here, where the tests can see them.
        qputenv("TMPDIR", QFile::encodeName(tempFolder()));
        // QDir::tempPath follows TMPDIR on Unix; this check makes sure the downloader's temporary
        // files land where tempLeftovers looks.
        QCOMPARE(QDir::tempPath(), tempFolder());
        // Relative folders are relative to the sandbox.
        QVERIFY(QDir::setCurrent(sandbox.path()));

        // Made once for the whole class; rows that need it skip when it is not valid instead of
        // failing.
        neighbour = std::make_unique<NeighbourUser>();
    }

    void cleanupTestCase()
    {
        // Reset here so the throwaway user is removed while the test still runs, not at some later
        // point of teardown.
        neighbour.reset();
    }

    void finishesWithTheWholeFile_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("withLength");
        // With steps of 512000 bytes, 1300000 gives reports at 512000 and 1024000 and then the
        // completion.
        QTest::newRow("known length, several progress steps") << pattern(1300000) << true;
        // Without Content-Length the service reports a total of 0, and the completion is not
        // forced into the progress events.
        QTest::newRow("unknown length, several progress steps") << pattern(1300000) << false;
        // Far more than the reply holds: the file is written as it comes.
        QTest::newRow("many times the reply's buffer")
            << pattern(int(8 * FileDownloader::readBufferSize + 12345)) << true;
        QTest::newRow("small file") << QByteArray("hello") << true;
        // An empty body returns early in the test, so only its finish event and file are checked.
        QTest::newRow("empty file") << QByteArray() << true;
    }

    void finishesWithTheWholeFile()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, withLength);
        // The counter still holds the previous row's value here, so each row registers its own
        // path before newFolder raises it.
        const QString path = QStringLiteral("/whole%1").arg(folders);
        server.serveBody(path, body, withLength);
        const QString folder = newFolder();

        service->downloadFile("d1", server.url(path).toString(), folder, "out.bin");
        QVERIFY(QTest::qWaitFor([&] { return ended(*answers); }, waitMs));

        QCOMPARE(answers->count("fileDownloadError"), 0);
        const QString target = QDir(folder).absoluteFilePath("out.bin");
        // file_path is the folder exactly as passed, while downloaded_path is the absolute path of
        // the stored file.
        const QVariantMap finish{{"uuid", "d1"}, {"file_name", "out.bin"}, {"file_path", folder},
                                 {"downloaded_path", target}};
        QCOMPARE(answers->all("fileDownloadFinish"), QList<QVariantMap>{finish});
        // Finish must come after every progress event, not just somewhere among them.
        QCOMPARE(answers->names.last(), QString("fileDownloadFinish"));
        QCOMPARE(readFile(target), body);
        QVERIFY(tempLeftovers().isEmpty());

        if (body.isEmpty())
            return;
        // 0 stands for an unknown size, which the start and progress events are expected to carry.
        const qlonglong total = withLength ? body.size() : 0;
        const QVariantMap start{{"uuid", "d1"}, {"file_name", "out.bin"}, {"file_path", folder},
                                {"total", total}, {"progress", 0}};
        QCOMPARE(answers->all("fileDownloadStart"), QList<QVariantMap>{start});
        QCOMPARE(answers->names.first(), QString("fileDownloadStart"));

        const QList<QVariantMap> progress = answers->all("fileDownloadProgress");
        QVERIFY(!progress.isEmpty());
        qlonglong last = 0;
        for (const QVariantMap& step : progress) {
            QCOMPARE(step.value("uuid").toString(), QString("d1"));
            QCOMPARE(step.value("total").toLongLong(), total);
            const qlonglong done = step.value("progress").toLongLong();
            // Each step must be at least 512000 beyond the one before, except a completion of a
            // known size: for 1300000 the last gap, 276000, passes only because it equals the
            // total.
            QVERIFY2(done - last >= 512000 || (withLength && done == total),
                     qPrintable(QStringLiteral("%1 after %2").arg(done).arg(last)));
            last = done;
        }
        // A known size always ends with its completion, however close to
        // the step before.
        if (withLength)
            QCOMPARE(last, total);
    }

    void createsTheFolderAndReplacesAnExistingFile()
    {
        server.serveBody("/first", "first version");
        server.serveBody("/second", "second");
        // Two missing levels, so the download must create the whole chain of folders.
        const QString folder = newFolder() + "/deeper/still";

        service->downloadFile("a", server.url("/first").toString(), folder, "file.txt");
        QVERIFY(QTest::qWaitFor([&] { return ended(*answers); }, waitMs));
        // Same folder and name as the first download, so the finished file has to be replaced.
        service->downloadFile("b", server.url("/second").toString(), folder, "file.txt");
        QVERIFY(QTest::qWaitFor([&] { return ended(*answers, 2); }, waitMs));

        QCOMPARE(answers->count("fileDownloadFinish"), 2);
        QCOMPARE(readFile(folder + "/file.txt"), QByteArray("second"));
        QVERIFY(tempLeftovers().isEmpty());
    }

    void failedDownloadLeavesTheTargetAlone_data()
    {
        QTest::addColumn<LoopbackHttpServer::Response>("response");
        QTest::addColumn<int>("code");

        LoopbackHttpServer::Response notFound;
        notFound.status = "404 Not Found";
        notFound.body = "no such document";
        QTest::newRow("missing document") << notFound << int(QNetworkReply::ContentNotFoundError);

        LoopbackHttpServer::Response serverError;
        serverError.status = "500 Internal Server Error";
        serverError.body = "broken";
        QTest::newRow("server error") << serverError << int(QNetworkReply::InternalServerError);

        LoopbackHttpServer::Response cutOff;
        cutOff.body = pattern(300000);
        // Content-Length still says 300000, so closing after 150000 bytes is an early end of the
        // body, not a short file.
        cutOff.sent = 150000;
        QTest::newRow("connection closed in the middle of the body")
            << cutOff << int(QNetworkReply::RemoteHostClosedError);

        // Redirects are not followed; the redirect's own body is no download.
        LoopbackHttpServer::Response redirect;
        redirect.status = "302 Found";
        redirect.body = "moved";
        redirect.extraHeaders = "Location: /elsewhere\r\n";
        // ProtocolFailure is the code the test expects when a redirect is not followed.
        QTest::newRow("redirect") << redirect << int(QNetworkReply::ProtocolFailure);
    }

    void failedDownloadLeavesTheTargetAlone()
    {
        QFETCH(LoopbackHttpServer::Response, response);
        QFETCH(int, code);
        // The counter keeps each row's path apart, as in the rows above.
        const QString path = QStringLiteral("/failing%1").arg(folders);
        server.serve(path, response);
        const QString folder = newFolder();
        QVERIFY(QDir().mkpath(folder));
        // A good file already at the target, so the row can prove a failure never touches it.
        QVERIFY(writeFile(folder + "/keep.bin", "good content"));

        service->downloadFile("d1", server.url(path).toString(), folder, "keep.bin");
        QVERIFY(QTest::qWaitFor([&] { return ended(*answers); }, waitMs));
        // Nothing more arrives for this download.
        QTest::qWait(200);

        const QVariantMap error{{"uuid", "d1"}, {"file_name", "keep.bin"}, {"file_path", folder},
                                {"code", code}};
        QCOMPARE(answers->all("fileDownloadError"), QList<QVariantMap>{error});
        QCOMPARE(answers->count("fileDownloadFinish"), 0);
        QCOMPARE(answers->count("fileDownloadAbort"), 0);
        // An error page's body is never announced as the download.
        if (code != QNetworkReply::RemoteHostClosedError)
            QCOMPARE(answers->count("fileDownloadStart"), 0);
        // The old content survives: a failed download must never be moved over the target.
        QCOMPARE(readFile(folder + "/keep.bin"), QByteArray("good content"));
        QVERIFY(tempLeftovers().isEmpty());
    }

    void unreachableOrUnusableUrlIsAnError_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("code");
        // A port nobody listens on: taken from a server that is gone.
        quint16 closedPort = 0;
        {
            // The block closes this server, so the port the system gave it is free again when the
            // row runs.
            QTcpServer gone;
            QVERIFY(gone.listen(QHostAddress::LocalHost));
            closedPort = gone.serverPort();
        }
        QTest::newRow("connection refused")
            << QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort)
            << int(QNetworkReply::ConnectionRefusedError);
        QTest::newRow("unknown scheme") << "nosuchscheme://x/y" << int(QNetworkReply::ProtocolUnknownError);
        // An empty URL ends with the same code as an unknown scheme.
        QTest::newRow("empty url") << "" << int(QNetworkReply::ProtocolUnknownError);
    }

    void unreachableOrUnusableUrlIsAnError()
    {
        QFETCH(QString, url);
        QFETCH(int, code);
        const QString folder = newFolder();

        service->downloadFile("d1", url, folder, "x.bin");
        QVERIFY(QTest::qWaitFor([&] { return ended(*answers); }, waitMs));

        // The error is the only event: no start, progress or finish was sent before it.
        QCOMPARE(answers->names, QStringList{"fileDownloadError"});
        QCOMPARE(answers->maps.first().value("code").toInt(), code);
        QCOMPARE(answers->maps.first().value("uuid").toString(), QString("d1"));
        QVERIFY(!QFile::exists(folder + "/x.bin"));
        QVERIFY(tempLeftovers().isEmpty());
    }

    void secondDownloadIsRefusedAndAbortEndsTheFirst()
    {
        // 40000 of 100000 bytes and then silence, so the first download is still running when the
        // second request and the abort come.
        server.serveStalling("/slow", pattern(100000), 40000);
        server.serveBody("/quick", "quick");
        const QString folder = newFolder();
        const QString otherFolder = newFolder();

        service->downloadFile("first", server.url("/slow").toString(), folder, "first.bin");
        // Waiting for the start makes sure the first download is running before the second is
        // requested.
        QVERIFY(QTest::qWaitFor([&] { return answers->count("fileDownloadStart") == 1; }, waitMs));

        // The refusal is checked right after the call without waiting, so it must be sent before
        // downloadFile returns; 601 marks a busy downloader.
        service->downloadFile("second", server.url("/quick").toString(), otherFolder, "second.bin");
        const QVariantMap refusal{{"uuid", "second"}, {"file_name", "second.bin"},
                                  {"file_path", otherFolder}, {"code", 601}};
        QCOMPARE(answers->all("fileDownloadError"), QList<QVariantMap>{refusal});

        answers->clear();
        // The abort event carries the abort's own identifier with the running download's name and
        // folder; the running download then ends with its own identifier and
        // OperationCanceledError.
        service->abortDownloadFile("stop");
        QTest::qWait(200);
        QCOMPARE(answers->names, (QStringList{"fileDownloadAbort", "fileDownloadError"}));
        QCOMPARE(answers->maps.at(0),
                 (QVariantMap{{"uuid", "stop"}, {"file_name", "first.bin"}, {"file_path", folder}}));
        QCOMPARE(answers->maps.at(1), (QVariantMap{{"uuid", "first"}, {"file_name", "first.bin"},
                                                  {"file_path", folder},
                                                  {"code", int(QNetworkReply::OperationCanceledError)}}));
        QVERIFY(!QFile::exists(folder + "/first.bin"));
        QVERIFY(tempLeftovers().isEmpty());

        // The downloader is free again.
        answers->clear();
        // The same path as the refused request: this time it must run, which shows the abort freed
        // the downloader.
        service->downloadFile("third", server.url("/quick").toString(), otherFolder, "third.bin");
        QVERIFY(QTest::qWaitFor([&] { return ended(*answers); }, waitMs));
        QCOMPARE(answers->count("fileDownloadFinish"), 1);
        QCOMPARE(readFile(otherFolder + "/third.bin"), QByteArray("quick"));
    }

    void abortWithNothingRunningStillAnswers()
    {
        server.serveBody("/done", "done");
        const QString folder = newFolder();
        service->downloadFile("d1", server.url("/done").toString(), folder, "done.txt");
        QVERIFY(QTest::qWaitFor([&] { return ended(*answers); }, waitMs));

        answers->clear();
        // Answered before the call returns, with the name and folder of the last download, though
        // none is running.
        service->abortDownloadFile("ab");
        QCOMPARE(answers->names, QStringList{"fileDownloadAbort"});
        QCOMPARE(answers->maps.first(),
                 (QVariantMap{{"uuid", "ab"}, {"file_name", "done.txt"}, {"file_path", folder}}));
        // The finished download is not touched.
        QCOMPARE(readFile(folder + "/done.txt"), QByteArray("done"));
    }

    void stalledServerTimesOut()
    {
        // The real inactivity time-out of twelve seconds.
        server.serveStalling("/stalled", pattern(50000), 1000);
        const QString folder = newFolder();
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(folder + "/s.bin", "previous"));

        service->downloadFile("t1", server.url("/stalled").toString(), folder, "s.bin");
        // A longer limit than waitMs, since the row waits through the downloader's real inactivity
        // time-out.
        QVERIFY(QTest::qWaitFor([&] { return ended(*answers); }, 120000));

        const QList<QVariantMap> aborts = answers->all("fileDownloadAbort");
        QCOMPARE(aborts.size(), 1);
        // No abort was asked for: the abort event carries no identifier.
        QVERIFY(!aborts.first().value("uuid").isValid());
        // Start and progress may come first; from the abort on only the abort and then the error
        // may follow.
        QCOMPARE(answers->names.mid(answers->names.indexOf("fileDownloadAbort")),
                 (QStringList{"fileDownloadAbort", "fileDownloadError"}));
        QCOMPARE(answers->last("fileDownloadError"),
                 (QVariantMap{{"uuid", "t1"}, {"file_name", "s.bin"}, {"file_path", folder},
                              {"code", int(QNetworkReply::TimeoutError)}}));
        QCOMPARE(answers->count("fileDownloadFinish"), 0);
        QCOMPARE(readFile(folder + "/s.bin"), QByteArray("previous"));
        QVERIFY(tempLeftovers().isEmpty());
    }

    void targetThatCannotBeWrittenIs602_data()
    {
        QTest::addColumn<QString>("blocker");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("folder is a file") << "folder" << "x.bin";
        QTest::newRow("target is a folder") << "target" << "x.bin";
        // No blocker at all: an empty file name alone must be refused.
        QTest::newRow("no file name") << "" << "";
    }

    void targetThatCannotBeWrittenIs602()
    {
        QFETCH(QString, blocker);
        QFETCH(QString, fileName);
        server.serveBody("/payload", "payload");
        QString folder = newFolder();
        QVERIFY(QDir().mkpath(folder));
        // The folder path names a regular file, so no folder can be made there.
        if (blocker == "folder") {
            folder += "/plain-file";
            QVERIFY(writeFile(folder, "not a folder"));
        } else if (blocker == "target") {
            // The target name is a non-empty folder, which a stored file cannot replace.
            QVERIFY(QDir().mkpath(folder + "/x.bin"));
            QVERIFY(writeFile(folder + "/x.bin/inside.txt", "inside"));
        }

        service->downloadFile("d1", server.url("/payload").toString(), folder, fileName);
        QVERIFY(QTest::qWaitFor([&] { return ended(*answers); }, waitMs));

        QCOMPARE(answers->count("fileDownloadFinish"), 0);
        // file_path is the folder as passed, including "/plain-file" in the first row.
        QCOMPARE(answers->last("fileDownloadError"),
                 (QVariantMap{{"uuid", "d1"}, {"file_name", fileName}, {"file_path", folder},
                              {"code", 602}}));
        if (blocker == "folder")
            QCOMPARE(readFile(folder), QByteArray("not a folder"));
        if (blocker == "target")
            QCOMPARE(readFile(folder + "/x.bin/inside.txt"), QByteArray("inside"));
        QVERIFY(tempLeftovers().isEmpty());
    }

    // A device or FIFO at the target, or behind a link there, stays as it is
    // and the download ends in "fileDownloadError" 602: found before the
    // transfer, or planted while it runs and found when it is stored.
    void nonRegularTargetIsLeftAlone_data()
    {
        QTest::addColumn<QString>("node");
        QTest::addColumn<bool>("viaLink");
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<bool>("plantedDuringTransfer");
        // 2 node kinds × 2 link choices × 4 spellings × 2 planting times make 32 rows.
        for (const QString node : {"fifo", "device"})
            for (const bool viaLink : {false, true})
                for (const QString& spelling : spellings)
                    for (const bool during : {false, true})
                        QTest::addRow("%s%s, %s, %s", qPrintable(node), viaLink ? " behind a link" : "",
                                      qPrintable(spelling), during ? "planted during the transfer" : "there before")
                            << node << viaLink << spelling << during;
    }

    void nonRegularTargetIsLeftAlone()
    {
        QFETCH(QString, node);
        QFETCH(bool, viaLink);
        QFETCH(QString, spelling);
        QFETCH(bool, plantedDuringTransfer);
        const QString real = newFolder();
        QVERIFY(QDir().mkpath(real));
        const QString nodePath = real + "/node";
        // Behind a link the page names the link, so the link is what the download would replace.
        const QString fileName = viaLink ? "link.bin" : "node";
        // A failure is reported as false; the caller then reads errno to tell a refused device
        // node (EPERM) from other errors.
        auto plant = [&] {
            if (!plants::makeNode(node, nodePath))
                return false;
            return !viaLink || QFile::link(nodePath, real + "/link.bin");
        };
        // Rows with the node there before plant it now, so the check before the transfer can find
        // it.
        if (!plantedDuringTransfer && !plant()) {
            if (errno == EPERM)
                QSKIP("This system makes no device nodes here");
            QFAIL(qPrintable(QString::fromLocal8Bit(strerror(errno))));
        }
        // Spelled after planting; for a linked folder the link points at `real`, so the node is
        // seen through it.
        const QString folder = spelled(real, spelling);
        QVERIFY(!folder.isEmpty());
        server.serveBody("/node", pattern(300000));

        // Starts true for rows that already planted, so only the during-transfer rows depend on
        // the callback.
        bool planted = !plantedDuringTransfer;
        const QMetaObject::Connection connection = onStart([&] {
            if (plantedDuringTransfer)
                planted = plant();
        });
        service->downloadFile("d1", server.url("/node").toString(), folder, fileName);
        const bool finished = QTest::qWaitFor([&] { return ended(*answers); }, waitMs);
        // Disconnected before any check can return early, so the callback, which holds references
        // to this row's locals, never runs in a later row.
        disconnect(connection);
        QVERIFY(finished);
        // A device node may be refused only at plant time during the transfer; the row then skips
        // like the rows that plant before.
        if (!planted && errno == EPERM)
            QSKIP("This system makes no device nodes here");
        QVERIFY(planted);

        QCOMPARE(answers->count("fileDownloadFinish"), 0);
        QCOMPARE(answers->last("fileDownloadError"),
                 (QVariantMap{{"uuid", "d1"}, {"file_name", fileName}, {"file_path", folder},
                              {"code", 602}}));
        // A target there before is refused before anything is fetched.
        if (!plantedDuringTransfer)
            QCOMPARE(answers->names, QStringList{"fileDownloadError"});
        // The node is still a node, so the download neither replaced nor removed it.
        QVERIFY(plants::isNode(node, nodePath));
        if (viaLink)
            QCOMPARE(linkTarget(real + "/link.bin"), nodePath);
        // Nothing else was made beside it, and no temporary file is left.
        QCOMPARE(QDir(real).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(),
                 viaLink ? 2 : 1);
        QVERIFY(tempLeftovers().isEmpty());
    }

    // In a folder that others may write in, another user's file, link or
    // folder on the way to the target is never written through: the
    // download ends in "fileDownloadError" 602 and their entry stays.
    void foreignEntryInASharedFolderIsLeftAlone_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<bool>("plantedDuringTransfer");
        // 3 entry kinds × 4 spellings × 2 planting times make 24 rows.
        for (const QString entry : {"file", "link", "folder"})
            for (const QString& spelling : spellings)
                for (const bool during : {false, true})
                    QTest::addRow("their %s, %s, %s", qPrintable(entry), qPrintable(spelling),
                                  during ? "planted during the transfer" : "there before")
                        << entry << spelling << during;
    }

    void foreignEntryInASharedFolderIsLeftAlone()
    {
        QFETCH(QString, entry);
        QFETCH(QString, spelling);
        QFETCH(bool, plantedDuringTransfer);
        if (!neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));

        // A folder like the system's temporary folder: anyone may add to it.
        const QString shared = newFolder();
        QVERIFY(plants::makeShared(shared));
        // A file of ours outside the shared folder; their link points at it, so writing through
        // the link would change it.
        const QString mine = sandbox.filePath(QStringLiteral("mine%1.bin").arg(folders));
        QVERIFY(writeFile(mine, "mine"));
        const QString theirFolder = shared + "/theirs";
        // For the folder entry the target sits inside their folder, one level below the shared
        // one.
        const QString target = entry == "folder" ? theirFolder + "/x.bin" : shared + "/x.bin";

        auto plant = [&] {
            if (entry == "file") {
                // Theirs, and open to anyone's writes: only the door keeps it.
                if (!writeFile(target, "theirs") || ::chmod(encoded(target).constData(), 0666) != 0)
                    return false;
                // Handed to the other user only after it was written and opened to anyone.
                return neighbour->own(target);
            }
            if (entry == "link") {
                // Their link, to a file of ours.
                return QFile::link(mine, target) && neighbour->own(target);
            }
            // Their folder is open to all, so only ownership can make the download stay out of it.
            return QDir().mkpath(theirFolder) && ::chmod(encoded(theirFolder).constData(), 0777) == 0
                && neighbour->own(theirFolder);
        };
        if (!plantedDuringTransfer)
            QVERIFY(plant());
        // Their folder must be there for the target to be named in it; what
        // is planted during the transfer is then their file in it.
        const QString folderOfTarget = QFileInfo(target).absolutePath();
        // plant() still works later on the folder made here: mkpath on an existing folder returns
        // true, and chmod and own then make it theirs during the transfer.
        if (plantedDuringTransfer && entry == "folder")
            QVERIFY(QDir().mkpath(theirFolder));
        const QString folder = spelled(folderOfTarget, spelling);
        QVERIFY(!folder.isEmpty());
        server.serveBody("/foreign", pattern(300000));

        // As in the node rows, only the during-transfer rows depend on the callback.
        bool planted = !plantedDuringTransfer;
        const QMetaObject::Connection connection = onStart([&] {
            if (plantedDuringTransfer)
                planted = plant();
        });
        service->downloadFile("d1", server.url("/foreign").toString(), folder, "x.bin");
        const bool finished = QTest::qWaitFor([&] { return ended(*answers); }, waitMs);
        // Disconnected before any early return, for the same reason as in the node rows.
        disconnect(connection);
        QVERIFY(finished);
        QVERIFY(planted);

        QCOMPARE(answers->count("fileDownloadFinish"), 0);
        QCOMPARE(answers->last("fileDownloadError"),
                 (QVariantMap{{"uuid", "d1"}, {"file_name", "x.bin"}, {"file_path", folder},
                              {"code", 602}}));
        if (!plantedDuringTransfer)
            QCOMPARE(answers->names, QStringList{"fileDownloadError"});
        // Our file is unchanged, so the link was not written through.
        QCOMPARE(readFile(mine), QByteArray("mine"));
        if (entry == "file") {
            QCOMPARE(readFile(target), QByteArray("theirs"));
            QCOMPARE(lstatOf(target).st_uid, neighbour->uid());
        } else if (entry == "link") {
            QCOMPARE(linkTarget(target), mine);
            QCOMPARE(lstatOf(target).st_uid, neighbour->uid());
        } else {
            QCOMPARE(lstatOf(theirFolder).st_uid, neighbour->uid());
        }
        // Nothing of ours was left in the shared folder or in theirs.
        const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        // Their folder must stay empty; in the shared folder only their own x.bin may be there.
        QCOMPARE(QDir(folderOfTarget).entryList(everything),
                 entry == "folder" ? QStringList() : QStringList{"x.bin"});
        QVERIFY(tempLeftovers().isEmpty());
    }

    void progressIsThrottled_data()
    {
        QTest::addColumn<qlonglong>("total");
        QTest::addColumn<QList<qlonglong>>("arrivals");
        QTest::addColumn<QList<qlonglong>>("reported");
        // 511999 falls short of a step; 512000 is one; 1023999 is only 511999 past it; 1024000
        // completes the second step.
        QTest::newRow("one full step is reported, one byte less is not")
            << qlonglong(0) << QList<qlonglong>{511999, 512000, 1023999, 1024000}
            << QList<qlonglong>{512000, 1024000};
        // 100 and 512100 are under a step from the last report, while 600000 equals the total and
        // is always sent.
        QTest::newRow("completion of a known size is always reported")
            << qlonglong(600000) << QList<qlonglong>{100, 512000, 512100, 600000}
            << QList<qlonglong>{512000, 600000};
        // 4 is far below a step; 10 is sent because it equals the total.
        QTest::newRow("small known size") << qlonglong(10) << QList<qlonglong>{4, 10}
                                          << QList<qlonglong>{10};
    }

    void progressIsThrottled()
    {
        QFETCH(qlonglong, total);
        QFETCH(QList<qlonglong>, arrivals);
        QFETCH(QList<qlonglong>, reported);
        // Calls the service's progress slot directly by name; a direct connection runs it at once,
        // so the events are already recorded when the loop ends.
        for (qlonglong progress : arrivals)
            QVERIFY(QMetaObject::invokeMethod(service, "_fileDownloadProgress", Qt::DirectConnection,
                                              Q_ARG(qlonglong, total), Q_ARG(qlonglong, progress)));
        QList<qlonglong> sent;
        for (const QVariantMap& map : answers->all("fileDownloadProgress"))
            sent << map.value("progress").toLongLong();
        QCOMPARE(sent, reported);
    }

    void destroyingTheServiceDuringADownload()
    {
        server.serveStalling("/forever", pattern(20000), 5000);
        const QString folder = newFolder();
        {
            // A service of its own, destroyed at the end of the block while its stalled download
            // is still running.
            JSInterface service(nullptr);
            PageAnswers answers(service);
            service.downloadFile("d1", server.url("/forever").toString(), folder, "f.bin");
            QVERIFY(QTest::qWaitFor([&] { return answers.count("fileDownloadStart") == 1; }, waitMs));
        }
        // Gives deferred cleanup time to run before the checks that no target or temporary file is
        // left.
        QTest::qWait(100);
        QVERIFY(!QFile::exists(folder + "/f.bin"));
        QVERIFY(tempLeftovers().isEmpty());
    }

    // ------------------------------------------------ the downloader itself

    void downloaderReportsATemporaryFile()
    {
        server.serveBody("/temp", "content");
        FileDownloader downloader;
        // The spy records the path carried by onFinish.
        QSignalSpy finished(&downloader, SIGNAL(onFinish(QString)));
        downloader.downloadFile(server.url("/temp"));
        // The downloader counts as busy as soon as downloadFile returns, before any data arrives.
        QVERIFY(downloader.isDownloading());
        // The reply holds a bounded amount: the network layer waits for the
        // file to take it before it reads more.
        const QNetworkReply* reply = downloader.findChild<QNetworkReply*>();
        // The reply is looked up among the downloader's children to check its read buffer.
        QVERIFY(reply);
        QCOMPARE(reply->readBufferSize(), FileDownloader::readBufferSize);
        QVERIFY(FileDownloader::readBufferSize > 0);
        QVERIFY(finished.wait(waitMs));

        QVERIFY(!downloader.isDownloading());
        // The first argument of the first emission, the temporary file's path.
        const QString path = finished.first().first().toString();
        const QFileInfo info(path);
        QCOMPARE(info.absolutePath(), QDir(tempFolder()).absolutePath());
        // Braces around 36 hex digits and dashes, the form QUuid::toString gives by default.
        QVERIFY2(QRegularExpression("^\\{[0-9a-f-]{36}\\}$").match(info.fileName()).hasMatch(),
                 qPrintable(info.fileName()));
        QCOMPARE(readFile(path), QByteArray("content"));
        // This file is outside the service's cleanup; left here, it would fail every later
        // tempLeftovers check.
        QFile::remove(path);
    }

    void downloaderTimesOutWithoutData_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("no answer at all") << true;
        QTest::newRow("stalls in the middle of the body") << false;
    }

    void downloaderTimesOutWithoutData()
    {
        QFETCH(bool, silent);
        // A distinct path per row, so each row's response is registered separately.
        const QString path = QStringLiteral("/inactive%1").arg(silent);
        LoopbackHttpServer::Response response;
        response.body = pattern(8000);
        response.sent = 2000;
        response.end = LoopbackHttpServer::End::Stall;
        response.silent = silent;
        server.serve(path, response);

        FileDownloader downloader;
        QCOMPARE(downloader.inactivityTimeout(), 12000);
        // The default is 12000 ms; 300 keeps the row short while still testing the real time-out
        // path.
        downloader.setInactivityTimeout(300);
        QStringList events;
        QList<int> codes;
        connect(&downloader, &IFileDownloader::onAbort, this, [&] { events << "abort"; });
        connect(&downloader, &IFileDownloader::onError, this, [&](QNetworkReply::NetworkError code) {
            events << "error";
            codes << code;
        });
        connect(&downloader, qOverload<QString>(&IFileDownloader::onFinish), this,
                [&] { events << "finish"; });

        downloader.downloadFile(server.url(path));
        QVERIFY(QTest::qWaitFor([&] { return events.contains("error"); }, waitMs));
        // A little longer, so a late finish or second error would still appear in `events`.
        QTest::qWait(100);

        QCOMPARE(events, (QStringList{"abort", "error"}));
        QCOMPARE(codes, QList<int>{QNetworkReply::TimeoutError});
        QVERIFY(!downloader.isDownloading());
        QVERIFY(tempLeftovers().isEmpty());
    }

    // A temporary file that cannot be made, or that is no regular file of
    // the user's, ends the download at once with 299; nothing is fetched
    // and a node at its name stays.
    void downloaderWithoutTemporaryFileSendsNoRequest_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("node");
        QTest::newRow("missing folder") << "no-such-folder/file" << "";
        QTest::newRow("FIFO at the name") << "planted-fifo" << "fifo";
        QTest::newRow("FIFO behind a link at the name") << "planted-link" << "fifo";
        QTest::newRow("device at the name") << "planted-device" << "device";
    }

    void downloaderWithoutTemporaryFileSendsNoRequest()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, node);
        // The node is planted where the test expects the downloader to look for `fileName`, inside
        // the temporary folder.
        const QString planted = QDir(tempFolder()).absoluteFilePath(fileName);
        // For the link row the node sits outside the temporary folder, so only the link is at the
        // name.
        const QString nodePath = fileName.endsWith("-link") ? sandbox.filePath("linked-node") : planted;
        if (!node.isEmpty()) {
            if (!plants::makeNode(node, nodePath)) {
                if (errno == EPERM)
                    QSKIP("This system makes no device nodes here");
                QFAIL(qPrintable(QString::fromLocal8Bit(strerror(errno))));
            }
            if (nodePath != planted)
                QVERIFY(QFile::link(nodePath, planted));
        }
        server.serveBody("/never", "never");
        // The server's count before and after shows that no request was sent.
        const int before = server.requestCount();
        FileDownloader downloader;
        QSignalSpy errors(&downloader, &IFileDownloader::onError);
        downloader.downloadFile(server.url("/never"), fileName);
        // Counted without waiting, so the error must be emitted before downloadFile returns.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().value<QNetworkReply::NetworkError>(),
                 QNetworkReply::UnknownContentError);
        QVERIFY(!downloader.isDownloading());
        // Gives any stray connection time to reach the server before its count is read.
        QTest::qWait(100);
        QCOMPARE(server.requestCount(), before);
        if (!node.isEmpty()) {
            QVERIFY(plants::isNode(node, nodePath));
            if (nodePath != planted)
                QCOMPARE(linkTarget(planted), nodePath);
            // Removed so that tempLeftovers is empty and later rows start clean.
            QFile::remove(planted);
            QFile::remove(nodePath);
        }
        QVERIFY(tempLeftovers().isEmpty());
    }
};

// QTEST_MAIN builds the application and runs each private slot in order; the moc include is needed
// because the Q_OBJECT class is in this file.
QTEST_MAIN(TestDownloads)
#include "tst_downloads.moc"
