// Long page jobs in the real program: zip calls on an archive path that is
// no regular file (a pipe), and a download onto a pipe, answer their failure
// at once and keep nothing waiting, so a signal still ends the program; a quit during a long
// compression, addition, unzip or download ends the program within seconds
// and leaves the target as it was (absent, or the old file byte for byte),
// with no staging or temporary file left.
//
// Each case packs a tiny package whose page makes the calls of a plan the
// test writes into it, and reports every answer on its console ("LONGJOBS
// ..." lines), which the program's log keeps.

#include "tests/bridge/services/zip/ArchiveFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Plants.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/WindowCloser.h"
#include "tests/support/ZipFixture.h"

#include <quazip/quazip.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace {

const int kTimeoutMs = 180000;
// How long a quit may take to end the program once a long job runs; a job
// left to finish takes several times as long.
const int kQuitMs = 8000;
const QString kTitle = QStringLiteral("Long jobs");

// The page: runs the calls of PLAN at once, reports each answer with the
// milliseconds since its call, ends the program with exitApplication after
// PLAN.exitAfterMs (when set) and whenever the window is closed.
const QByteArray kPage = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Long jobs</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
var PLAN = @PLAN@;
function report(line) { console.log('LONGJOBS ' + line); }
// Each key's code, and for a "data" its type and length: "k:-1000:string:0".
function perKey(data) {
    var parts = [];
    Object.keys(data).sort().forEach(function (key) {
        var value = data[key];
        if (!value || typeof value !== 'object' || !('code' in value))
            return;
        var part = key + ':' + value.code;
        if ('data' in value)
            part += ':' + (value.data === null ? 'null' : typeof value.data + ':' + value.data.length);
        parts.push(part);
    });
    return parts.join(',');
}
window.onload = function () {
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        var started = {};
        shell.invokeJSCall.connect(function (name, data) {
            if (name === 'onApplicationClose') {
                report('CLOSING');
                shell.exitApplication('longjobs-close', 0);
                return;
            }
            var uuid = data && data.uuid;
            if (uuid in started)
                report('ANSWER ' + uuid + ' ' + name + ' code=' + data.code
                       + ' after=' + (Date.now() - started[uuid]) + ' keys=' + perKey(data));
        });
        PLAN.calls.forEach(function (call) {
            started[call.uuid] = Date.now();
            shell[call.method].apply(shell, [call.uuid].concat(call.args));
        });
        report('CALLED');
        if (PLAN.exitAfterMs)
            setTimeout(function () {
                report('EXITING');
                shell.exitApplication('longjobs-exit', 0);
            }, PLAN.exitAfterMs);
    });
};
</script></head><body>long jobs</body></html>
)";

QJsonObject call(const QString& uuid, const QString& method, const QJsonArray& args)
{
    return QJsonObject{{"uuid", uuid}, {"method", method}, {"args", args}};
}

// Sets the sandbox up with the page running `calls`.
bool prepare(ProgramHarness& harness, const QJsonArray& calls, int exitAfterMs = 0)
{
    const QJsonObject plan{{"calls", calls}, {"exitAfterMs", exitAfterMs}};
    QByteArray page = kPage;
    page.replace("@PLAN@", QJsonDocument(plan).toJson(QJsonDocument::Compact));
    ZipFixtureEntry index;
    index.name = QStringLiteral("wrapper/wrapper/index.html");
    index.content = page;
    const QString archive = harness.tempPath() + QStringLiteral("/package.zip");
    const QByteArray config = QStringLiteral("[visual]\nProductName=%1\nStageX=640\nStageY=480\n\n"
                                             "[wrapper]\narchiveManager=zip\nencrypted=false\n")
                                  .arg(kTitle).toUtf8();
    if (!harness.isValid() || !writeZipFixture(archive, {index}) || !harness.setDataBin(archive)
        || !harness.setConfig(config))
        return false;
    harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
    return true;
}

// The page's report of the answer to `uuid`: its callback, code and time.
struct Reported
{
    QString name;
    QString code;
    int afterMs = -1;
    // Each key's code (see perKey in the page).
    QString keys;
};

Reported answerTo(const QString& log, const QString& uuid)
{
    const QRegularExpression line(QStringLiteral("LONGJOBS ANSWER %1 (\\w+) code=(\\S+) after=(\\d+) keys=(\\S*)")
                                      .arg(QRegularExpression::escape(uuid)));
    const QRegularExpressionMatch match = line.match(log);
    if (!match.hasMatch())
        return {};
    return {match.captured(1), match.captured(2), match.captured(3).toInt(), match.captured(4)};
}

// Whether `program` has ended as a signal or a quit ends it: by the signal
// itself after the orderly end, or with 128 + its number.
bool endedBySignal(QProcess* program, int signalNumber)
{
    if (program->exitStatus() == QProcess::CrashExit)
        return program->exitCode() == signalNumber;
    return program->exitCode() == 128 + signalNumber;
}

// Waits up to kQuitMs for `program` to end; its time in `elapsedMs`.
bool endsPromptly(QProcess* program, qint64* elapsedMs)
{
    QElapsedTimer timer;
    timer.start();
    const bool ended = program->waitForFinished(kQuitMs);
    *elapsedMs = timer.elapsed();
    return ended;
}

// Sends SIGTERM to `program` and waits up to kQuitMs for it to end by that
// signal; its time in `elapsedMs`.
bool endsBySigterm(QProcess* program, qint64* elapsedMs = nullptr)
{
    ::kill(pid_t(program->processId()), SIGTERM);
    qint64 elapsed = 0;
    const bool ended = endsPromptly(program, &elapsed);
    if (elapsedMs)
        *elapsedMs = elapsed;
    return ended && endedBySignal(program, SIGTERM);
}

// The hidden files a staged write leaves beside `target` (".name.XXXXXX").
QStringList stagingFiles(const QString& target)
{
    const QFileInfo info(target);
    return QDir(info.absolutePath())
        .entryList({QStringLiteral(".") + info.fileName() + QStringLiteral(".*")},
                   QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

class TestLongJobs : public QObject
{
    Q_OBJECT

private:
    // A folder of incompressible data that takes many seconds to compress.
    QTemporaryDir bigData{QDir::tempPath() + QStringLiteral("/longjobs-XXXXXX")};
    QString bigFolder;
    QString bigFile;
    // An archive whose one entry, "large.bin", takes seconds to extract.
    QString zerosArchive;

private slots:
    void initTestCase();
    void pipeAsArchiveAnswersAtOnce();
    void plantedTargetsStayAsTheyAre();
    void downloadOntoPipeIsRefused();
    void zipSourcesAndLoops();
    void quitDuringLongWrite_data();
    void quitDuringLongWrite();
};

void TestLongJobs::initTestCase()
{
    QVERIFY(bigData.isValid());
    // 640 MB: 16 MB of random bytes, repeated beyond the compressor's window.
    bigFolder = bigData.filePath(QStringLiteral("big"));
    QVERIFY(QDir().mkpath(bigFolder + QStringLiteral("/sub")));
    QByteArray block(16 << 20, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    const QStringList names{"a.bin", "b.bin", "sub/c.bin", "sub/d.bin"};
    for (const QString& name : names) {
        QFile file(bigFolder + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int i = 0; i < 10; ++i)
            QCOMPARE(file.write(block), qint64(block.size()));
    }
    bigFile = bigFolder + QStringLiteral("/a.bin");
    zerosArchive = bigData.filePath(QStringLiteral("zeros.zip"));
    QVERIFY(writeZerosArchive(zerosArchive, QStringLiteral("large.bin"), qint64(1500) << 20));
}

// Every zip call whose archive is a pipe answers its failure at once (list,
// read, extract, add, create, compress, unzip), a pipe as the source of an
// added entry is refused for that entry, the pipe stays a pipe, and a
// SIGTERM afterwards ends the program: no pool thread waits on the pipe.
void TestLongJobs::pipeAsArchiveAnswersAtOnce()
{
    ProgramHarness harness;
    const QString fifo = harness.tempPath() + QStringLiteral("/pipe.zip");
    const QString out = harness.tempPath() + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(out + QStringLiteral("/folder")));
    QVERIFY(plants::makeNode(QStringLiteral("fifo"), fifo));

    const QJsonObject addRequest{{"k", QJsonObject{{"path", "a.txt"}, {"data", "x"}}}};
    const QJsonObject pipeSource{{"k", QJsonObject{{"type", "path"}, {"path", "p"}, {"data", fifo}}}};
    const QJsonArray calls{
        call("list", "zipListContents", {fifo}),
        call("read", "zipReadFiles", {fifo, QJsonObject{{"k", "a.txt"}}}),
        call("extract", "zipExtractFiles",
             {fifo, QJsonObject{{"k", QJsonObject{{"source", "a.txt"}, {"target", out + "/a.txt"}}}}}),
        call("add", "zipAddFiles", {fifo, "add", addRequest}),
        call("create", "zipAddFiles", {fifo, "create", addRequest}),
        call("compress", "zipCompressDirectory", {fifo, out + "/folder"}),
        call("unzip", "archiveUnzip", {fifo, out + "/unzipped"}),
        call("source", "zipAddFiles", {out + "/source.zip", "create", pipeSource}),
    };
    QVERIFY2(prepare(harness, calls), qPrintable(harness.errorString()));

    struct Expected
    {
        const char* uuid;
        const char* name;
        const char* code;
    };
    const Expected expected[] = {
        {"list", "zipListContentsFail", "-1000"},
        {"read", "zipReadFilesFail", "-1000"},
        {"extract", "zipListContentsFail", "-1000"},
        {"add", "zipAddFilesFail", "-1000"},
        {"create", "zipAddFilesFail", "-1000"},
        {"compress", "zipCompressDirectoryFail", "undefined"},
        {"unzip", "archiveUnzipError", "3"},
        {"source", "zipAddFilesDone", "undefined"},
    };

    QProcess* program = harness.start();
    QVERIFY(program);
    QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("LONGJOBS CALLED")), kTimeoutMs),
             qPrintable(harness.describe(program)));
    // A call held up by the pipe never answers; the others answer within
    // milliseconds (the bound is generous for a loaded machine).
    QVERIFY2(ProgramHarness::waitFor([&] {
                 const QString log = harness.log();
                 for (const Expected& e : expected) {
                     if (answerTo(log, e.uuid).name.isEmpty())
                         return false;
                 }
                 return true;
             }, 10000),
             qPrintable(harness.describe(program)));
    const QString log = harness.log();
    for (const Expected& e : expected) {
        const Reported answer = answerTo(log, e.uuid);
        QVERIFY2(answer.name == e.name && answer.code == e.code,
                 qPrintable(QStringLiteral("%1: %2 code=%3").arg(e.uuid, answer.name, answer.code)));
        qInfo("%s answered after %d ms", e.uuid, answer.afterMs);
    }
    // The entry whose source is the pipe was refused on its own.
    QVERIFY(log.contains(QStringLiteral("LONGJOBS ANSWER source zipAddFilesDone")));
    QVERIFY(plants::isNode(QStringLiteral("fifo"), fifo));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/a.txt")));

    qint64 elapsed = 0;
    QVERIFY2(endsBySigterm(program, &elapsed), qPrintable(harness.describe(program)));
    qInfo("ended %lld ms after SIGTERM", elapsed);
}

// zipExtractFiles onto a FIFO, or a link to one, answers -1000 for that key
// and leaves it a FIFO, while the other key is extracted; a missing entry of
// zipReadFiles reaches the page as empty text. Nothing waits on the FIFO: a
// SIGTERM afterwards ends the program.
void TestLongJobs::plantedTargetsStayAsTheyAre()
{
    ProgramHarness harness;
    const QString out = harness.tempPath() + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(out));
    const QString fifo = out + QStringLiteral("/pipe");
    QVERIFY(plants::makeNode(QStringLiteral("fifo"), fifo));
    QVERIFY(QFile::link(fifo, out + QStringLiteral("/link-to-pipe")));
    const QString archive = harness.tempPath() + QStringLiteral("/sample.zip");
    ZipFixtureEntry entry;
    entry.name = QStringLiteral("a.txt");
    entry.content = "alpha";
    QVERIFY(writeZipFixture(archive, {entry}));

    const auto extraction = [](const QString& target) {
        return QJsonObject{{"source", "a.txt"}, {"target", target}};
    };
    const QJsonArray calls{
        call("extract", "zipExtractFiles",
             {archive, QJsonObject{{"1_fifo", extraction(fifo)},
                                   {"2_link", extraction(out + "/link-to-pipe")},
                                   {"3_ok", extraction(out + "/ok.txt")}}}),
        call("read", "zipReadFiles", {archive, QJsonObject{{"k", "missing.txt"}}}),
    };
    QVERIFY2(prepare(harness, calls), qPrintable(harness.errorString()));

    QProcess* program = harness.start();
    QVERIFY(program);
    QVERIFY2(ProgramHarness::waitFor([&] {
                 const QString log = harness.log();
                 return !answerTo(log, "extract").name.isEmpty() && !answerTo(log, "read").name.isEmpty();
             }, kTimeoutMs),
             qPrintable(harness.describe(program)));
    const Reported extracted = answerTo(harness.log(), "extract");
    QCOMPARE(extracted.name, QStringLiteral("zipListContentsDone"));
    QCOMPARE(extracted.keys, QStringLiteral("1_fifo:-1000,2_link:-1000,3_ok:0"));
    const Reported read = answerTo(harness.log(), "read");
    QCOMPARE(read.name, QStringLiteral("zipReadFilesDone"));
    QCOMPARE(read.keys, QStringLiteral("k:-1000:string:0"));
    QVERIFY(plants::isNode(QStringLiteral("fifo"), fifo));
    QVERIFY(QFileInfo(out + QStringLiteral("/link-to-pipe")).isSymLink());
    QCOMPARE(fileBytes(out + QStringLiteral("/ok.txt")), QByteArray("alpha"));
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{"link-to-pipe", "ok.txt", "pipe"}));

    QVERIFY2(endsBySigterm(program), qPrintable(harness.describe(program)));
}

// A download whose target is a pipe, or a link to one, answers
// "fileDownloadError" 602 at once and the pipe stays a pipe: nothing is
// written into it, nothing replaces it, nothing waits on it.
void TestLongJobs::downloadOntoPipeIsRefused()
{
    ProgramHarness harness;
    const QString out = harness.tempPath() + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(out));
    const QString fifo = out + QStringLiteral("/pipe.bin");
    QVERIFY(plants::makeNode(QStringLiteral("fifo"), fifo));
    QVERIFY(QFile::link(fifo, out + QStringLiteral("/link.bin")));
    LoopbackHttpServer server;
    QVERIFY(server.isListening());
    server.serveBody(QStringLiteral("/file.bin"), QByteArray(300000, 'd'));
    const QString url = server.url(QStringLiteral("/file.bin")).toString();

    // Then one to a plain new file, which goes on as ever.
    const QJsonArray calls{call("pipe", "downloadFile", {url, out, QStringLiteral("pipe.bin")}),
                           call("link", "downloadFile", {url, out, QStringLiteral("link.bin")}),
                           call("good", "downloadFile", {url, out, QStringLiteral("good.bin")})};
    QVERIFY2(prepare(harness, calls), qPrintable(harness.errorString()));
    QProcess* program = harness.start();
    QVERIFY(program);
    QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("LONGJOBS CALLED")), kTimeoutMs),
             qPrintable(harness.describe(program)));
    QVERIFY2(ProgramHarness::waitFor([&] {
                 const QString log = harness.log();
                 return !answerTo(log, QStringLiteral("pipe")).name.isEmpty()
                     && !answerTo(log, QStringLiteral("link")).name.isEmpty()
                     && log.contains(QRegularExpression(
                         QStringLiteral("LONGJOBS ANSWER good fileDownload(Finish|Error) ")));
             }, 10000),
             qPrintable(harness.describe(program)));
    const QString log = harness.log();
    for (const QString uuid : {"pipe", "link"}) {
        const Reported answer = answerTo(log, uuid);
        QVERIFY2(answer.name == QLatin1String("fileDownloadError") && answer.code == QLatin1String("602"),
                 qPrintable(QStringLiteral("%1: %2 code=%3").arg(uuid, answer.name, answer.code)));
    }
    QVERIFY2(log.contains(QStringLiteral("LONGJOBS ANSWER good fileDownloadFinish")),
             qPrintable(harness.describe(program)));
    // The refused ones were refused before anything was fetched.
    QCOMPARE(server.requestCount(), 1);
    QVERIFY(plants::isNode(QStringLiteral("fifo"), fifo));
    QCOMPARE(QFile::symLinkTarget(out + QStringLiteral("/link.bin")), fifo);
    QCOMPARE(fileBytes(out + QStringLiteral("/good.bin")), QByteArray(300000, 'd'));
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("good.bin"), QStringLiteral("link.bin"), QStringLiteral("pipe.bin")}));

    QVERIFY2(endsBySigterm(program), qPrintable(harness.describe(program)));
}

// In the real program: a source of zipAddFiles that opens but cannot be
// read is answered under its key while the others go in; a folder with
// links back up is compressed once, each link left out with a warning; an
// archive aimed at a FIFO through an absolute path is refused.
void TestLongJobs::zipSourcesAndLoops()
{
    ProgramHarness harness;
    const QString out = harness.tempPath() + QStringLiteral("/out");
    const QString tree = harness.tempPath() + QStringLiteral("/tree");
    QVERIFY(QDir().mkpath(out));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub")));
    QVERIFY(writeBytes(tree + QStringLiteral("/sub/a.txt"), "alpha"));
    QCOMPARE(::symlink("..", QFile::encodeName(tree + QStringLiteral("/sub/loop")).constData()), 0);
    QCOMPARE(::symlink("..", QFile::encodeName(tree + QStringLiteral("/sub/loop2")).constData()), 0);
    const QString fifo = out + QStringLiteral("/pipe.zip");
    QVERIFY(plants::makeNode(QStringLiteral("fifo"), fifo));

    const QJsonObject files{
        {"1_good", QJsonObject{{"path", "good.txt"}, {"data", tree + "/sub/a.txt"}, {"type", "path"}}},
        {"2_unreadable", QJsonObject{{"path", "mem"}, {"data", "/proc/self/mem"}, {"type", "path"}}},
    };
    const QJsonArray calls{
        call("add", "zipAddFiles", {out + QStringLiteral("/added.zip"), QStringLiteral("create"), files}),
        call("loop", "zipCompressDirectory", {out + QStringLiteral("/tree.zip"), tree}),
        call("pipe", "zipCompressDirectory", {out + QStringLiteral("/../out//pipe.zip"), tree}),
    };
    QVERIFY2(prepare(harness, calls), qPrintable(harness.errorString()));
    QProcess* program = harness.start();
    QVERIFY(program);
    QVERIFY2(ProgramHarness::waitFor([&] {
                 const QString log = harness.log();
                 return !answerTo(log, "add").name.isEmpty() && !answerTo(log, "loop").name.isEmpty()
                     && !answerTo(log, "pipe").name.isEmpty();
             }, 60000),
             qPrintable(harness.describe(program)));
    const QString log = harness.log();
    const Reported added = answerTo(log, "add");
    QCOMPARE(added.name, QStringLiteral("zipAddFilesDone"));
    QCOMPARE(added.keys, QStringLiteral("1_good:0,2_unreadable:-104"));
    QCOMPARE(answerTo(log, "loop").name, QStringLiteral("zipCompressDirectoryDone"));
    QVERIFY2(log.contains(QStringLiteral("/sub/loop leads back to a folder it is in")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("/sub/loop2 leads back to a folder it is in")), qPrintable(log));
    QCOMPARE(answerTo(log, "pipe").name, QStringLiteral("zipCompressDirectoryFail"));
    QVERIFY(plants::isNode(QStringLiteral("fifo"), fifo));

    QuaZip archive(out + QStringLiteral("/tree.zip"));
    QVERIFY(archive.open(QuaZip::mdUnzip));
    QStringList names = archive.getFileNameList();
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("sub/"), QStringLiteral("sub/a.txt")}));

    QVERIFY2(endsBySigterm(program), qPrintable(harness.describe(program)));
}

void TestLongJobs::quitDuringLongWrite_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("quit");
    QTest::addColumn<bool>("oldTarget");
    QTest::newRow("compress, SIGTERM, new archive") << "compress" << "SIGTERM" << false;
    QTest::newRow("compress, SIGTERM, old archive") << "compress" << "SIGTERM" << true;
    QTest::newRow("compress, exitApplication, old archive") << "compress" << "exit" << true;
    QTest::newRow("compress, window closed, new archive") << "compress" << "close" << false;
    QTest::newRow("add a large file, SIGTERM, old archive") << "add" << "SIGTERM" << true;
    QTest::newRow("add a large file, SIGINT, new archive") << "add" << "SIGINT" << false;
    QTest::newRow("unzip a large entry, SIGTERM") << "unzip" << "SIGTERM" << false;
    QTest::newRow("unzip a large entry, exitApplication") << "unzip" << "exit" << false;
    QTest::newRow("download, SIGTERM") << "download" << "SIGTERM" << false;
}

// A quit while a long write runs ends the program within seconds; the
// target is as it was before the call, and nothing is left beside it.
void TestLongJobs::quitDuringLongWrite()
{
    QFETCH(QString, job);
    QFETCH(QString, quit);
    QFETCH(bool, oldTarget);

    ProgramHarness harness;
    const QString out = harness.tempPath() + QStringLiteral("/out");
    const bool unzipping = job == QLatin1String("unzip");
    const bool downloading = job == QLatin1String("download");
    const QString target = out + (unzipping ? QStringLiteral("/unzipped/large.bin")
                                  : downloading ? QStringLiteral("/file.bin")
                                                : QStringLiteral("/archive.zip"));
    QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
    // A server that sends the first MiB of 100 and then nothing more.
    LoopbackHttpServer server;
    QVERIFY(server.isListening());
    server.serveStalling(QStringLiteral("/file.bin"), QByteArray(100 << 20, 'd'), 1 << 20);
    QByteArray old;
    if (oldTarget) {
        ZipFixtureEntry entry;
        entry.name = QStringLiteral("old.txt");
        entry.content = "the archive before the call";
        QVERIFY(writeZipFixture(target, {entry}));
        old = fileBytes(target);
        QVERIFY(!old.isEmpty());
    }

    QJsonArray calls;
    if (job == QLatin1String("compress")) {
        calls.append(call("job", "zipCompressDirectory", {target, bigFolder}));
    } else if (unzipping) {
        calls.append(call("job", "archiveUnzip", {zerosArchive, QFileInfo(target).absolutePath()}));
    } else if (downloading) {
        calls.append(call("job", "downloadFile",
                          {server.url(QStringLiteral("/file.bin")).toString(), out, QStringLiteral("file.bin")}));
    } else {
        const QJsonObject request{{"k", QJsonObject{{"type", "path"}, {"path", "big.bin"}, {"data", bigFile}}}};
        calls.append(call("job", "zipAddFiles", {target, oldTarget ? "add" : "create", request}));
    }
    // An unzip's entry takes a few seconds only: it is quit sooner.
    const int exitAfterMs = quit == QLatin1String("exit") ? (unzipping ? 400 : 1500) : 0;
    QVERIFY2(prepare(harness, calls, exitAfterMs),
             qPrintable(harness.errorString()));

    QProcess* program = harness.start();
    QVERIFY(program);
    QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("LONGJOBS CALLED")), kTimeoutMs),
             qPrintable(harness.describe(program)));
    // The job is under way: a zip job writes its staging file beside the
    // target; an unzip reports its start and then takes seconds for its
    // entry; a download reports its start and then waits for the rest.
    if (unzipping || downloading) {
        const QString started = unzipping ? QStringLiteral("archiveUnzipProgress") : QStringLiteral("fileDownloadStart");
        QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("LONGJOBS ANSWER job ") + started), 10000),
                 qPrintable(harness.describe(program)));
    } else {
        QVERIFY2(ProgramHarness::waitFor([&] { return !stagingFiles(target).isEmpty(); }, 10000),
                 qPrintable(harness.describe(program)));
    }

    if (quit == QLatin1String("exit")) {
        QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("LONGJOBS EXITING")), kTimeoutMs),
                 qPrintable(harness.describe(program)));
    } else if (quit == QLatin1String("close")) {
        QString error;
        QVERIFY2(requestWindowClose(kTitle, &error), qPrintable(error));
        QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("LONGJOBS CLOSING")), kTimeoutMs),
                 qPrintable(harness.describe(program)));
    } else {
        QTest::qWait(unzipping ? 200 : 1000);
        ::kill(pid_t(program->processId()), quit == QLatin1String("SIGINT") ? SIGINT : SIGTERM);
    }
    qint64 elapsed = 0;
    QVERIFY2(endsPromptly(program, &elapsed), qPrintable(harness.describe(program)));
    qInfo("ended %lld ms after the quit", elapsed);
    if (quit == QLatin1String("SIGTERM") || quit == QLatin1String("SIGINT"))
        QVERIFY2(endedBySignal(program, quit == QLatin1String("SIGINT") ? SIGINT : SIGTERM),
                 qPrintable(harness.describe(program)));
    else
        QVERIFY2(program->exitStatus() == QProcess::NormalExit && program->exitCode() == 0,
                 qPrintable(harness.describe(program)));

    // The job had not finished.
    const QRegularExpression finished(QStringLiteral("LONGJOBS ANSWER job \\w+(Done|Finish) "));
    QVERIFY2(!finished.match(harness.log()).hasMatch(), qPrintable(harness.describe(program)));
    if (oldTarget)
        QVERIFY(fileBytes(target) == old);
    else
        QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(stagingFiles(target), QStringList());
    // Nothing else was left: no extracted file, no download's temporary file
    // (named by a uuid in braces in the temporary folder).
    const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    if (unzipping || downloading)
        QCOMPARE(QDir(QFileInfo(target).absolutePath()).entryList(everything), QStringList());
    QCOMPARE(QDir(harness.tempPath()).entryList({QStringLiteral("{*}")}, everything), QStringList());
}

QTEST_GUILESS_MAIN(TestLongJobs)
#include "tst_longjobs.moc"
