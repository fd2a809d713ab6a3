// Runs one of the page's writers once, through the service object, on one
// target, and prints its answer: "<callback>", followed by " code <n>" when
// the answer (or its one entry) carries a code. Run as the user the test
// wants to see it from; the test looks at what was written itself.
//
//   writer-probe <writer> <target> <supplies>
//
// <supplies> holds what the writers read: "source" (a file), "archive.zip"
// (one entry, named "target"), "folder" (a folder to compress). The
// downloads come from a server of the probe's own on the loopback address;
// the recording is the machine's own recorder (silence without a
// microphone), which opens its file itself.

#include "bridge/JSInterface.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/FakeArchive.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PageAnswers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cstdio>
#include <functional>

namespace {

// Every wait in the probe, whether for an answer or for recorded audio, gives up after 15 seconds.
// When that happens, waitForEnd returns an empty name and summary turns it into "no answer".
const int answerTimeoutMs = 15000;
// Callback id passed to every service call except the recorder's plugin initialisation, which uses
// "init".
const QString uuid = QStringLiteral("u");
// The single key that entry() puts its map under. summary looks for a code under the same key when
// the answer has no code at its top level.
const QString key = QStringLiteral("k");
// The same bytes are the fake archive member's content, the loopback server's body and the data of
// the "add"/"create" entry. Whatever a writer produces can therefore be compared with one value.
const QByteArray fresh = "fresh content";

// Waits for the first answer named one of `ends`; empty after the time ran out.
QString waitForEnd(PageAnswers& answers, const QStringList& ends, int from = 0)
{
    // The deadline starts anew on each call, so every wait gets its own 15 seconds.
    const QDeadlineTimer deadline(answerTimeoutMs);
    while (!deadline.hasExpired()) {
        // Answers are scanned in the order they arrived, starting at `from`, so the earliest
        // matching name wins. Answers given before a step, such as status updates during
        // recording, are skipped when `from` is set past them.
        for (int i = from; i < answers.names.size(); ++i)
            if (ends.contains(answers.names.at(i)))
                return answers.names.at(i);
        // Blocks for at most 50 ms until events arrive. This lets the service's signals and the
        // loopback server's sockets be handled while waiting, and the loop then checks the
        // deadline again.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    // Reached only when 15 seconds pass without a matching answer.
    return QString();
}

// The callback and, when there is one, the code of the answer named `name`.
QString summary(PageAnswers& answers, const QString& name)
{
    // An empty name is what waitForEnd returns on a timeout.
    if (name.isEmpty())
        return QStringLiteral("no answer");
    const QVariantMap map = answers.last(name);
    // The code is taken from the answer's top level first. Failing that, it is taken from the map
    // under key, the same one-entry shape entry() builds. For example, {"k": {"code": 3}} under
    // fsItemsCopyFinish prints "fsItemsCopyFinish code 3".
    QVariant code = map.value(QStringLiteral("code"));
    if (!code.isValid())
        code = map.value(key).toMap().value(QStringLiteral("code"));
    // An answer without a code at either level prints just its callback name.
    return code.isValid() ? name + QStringLiteral(" code ") + code.toString() : name;
}

// Builds the one-entry argument the service methods take. The pairs go into an inner map stored
// under key, so {{"path", "added.txt"}} becomes {"k": {"path": "added.txt"}}. When a name repeats,
// QVariantMap::insert keeps the later value.
QVariantMap entry(const std::initializer_list<std::pair<QString, QVariant>>& values)
{
    QVariantMap map;
    for (const auto& value : values)
        map.insert(value.first, value.second);
    return QVariantMap{{key, map}};
}

QString copy(JSInterface& service, PageAnswers& answers, const QString& from, const QString& target)
{
    // Copies `from` to `target` as a local, normal copy; `from` is either an archive member path
    // or a plain file.
    service.fsItemsCopy(uuid, entry({{QStringLiteral("from"), from},
                                     {QStringLiteral("to"), target},
                                     {QStringLiteral("location"), QStringLiteral("local")},
                                     {QStringLiteral("type"), QStringLiteral("normal")}}));
    return summary(answers, waitForEnd(answers, {QStringLiteral("fsItemsCopyFinish")}));
}

QString record(JSInterface& service, PageAnswers& answers, const QString& target)
{
    // The AudioRecorder plugin is initialised before recordAudio is asked to record.
    service.initializePlugin(QStringLiteral("init"), QStringLiteral("AudioRecorder"), {});
    // The recorder is given the target as a file URL string, not a plain path.
    service.recordAudio(uuid, QUrl::fromLocalFile(target).toString());
    const QString started = waitForEnd(answers, {QStringLiteral("recordAudioStarted"), QStringLiteral("recordAudioError")});
    // An error, or no answer at all, ends the probe here without trying to stop a recording.
    if (started != QLatin1String("recordAudioStarted"))
        return summary(answers, started);
    // Once something was recorded, the recording ends and its file is written.
    const QDeadlineTimer deadline(answerTimeoutMs);
    // True once any status answer reports a duration above zero. It rescans all answers from the
    // start on each call.
    const auto recorded = [&] {
        for (int i = 0; i < answers.names.size(); ++i)
            if (answers.names.at(i) == QLatin1String("audioRecordStatusChanged")
                && answers.maps.at(i).value(QStringLiteral("duration")).toLongLong() > 0)
                return true;
        return false;
    };
    // If no positive duration shows up within 15 seconds, the loop still ends and the recording is
    // stopped all the same.
    while (!recorded() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    // Marks where the answers stand before stopping, so that only answers arriving after the stop,
    // done or error, decide the outcome.
    const int from = answers.names.size();
    // Asks the recorder to stop, passing a state of 0.
    service.setAudioRecordStatus(QStringLiteral("stop"), {{QStringLiteral("state"), 0}});
    return summary(answers, waitForEnd(answers, {QStringLiteral("recordAudioDone"), QStringLiteral("recordAudioError")},
                                       from));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    // The command line must hold exactly writer, target and supplies. Both usage errors and an
    // unknown writer exit with 2, while any answer, even a failure, exits with 0.
    const QStringList arguments = application.arguments();
    if (arguments.size() != 4) {
        std::fputs("usage: writer-probe <writer> <target> <supplies>\n", stderr);
        return 2;
    }
    const QString writer = arguments.at(1);
    const QString target = arguments.at(2);
    // The trailing slash lets the supply names ("source", "archive.zip", "folder") be appended
    // directly.
    const QString supplies = arguments.at(3) + QLatin1Char('/');
    const QFileInfo targetInfo(target);

    PathsManager* paths = Singleton<PathsManager>::instance();
    // The root is set to "/wrapper/wrapper/", the prefix of the member path that "copy member"
    // copies and that the fake archive holds.
    paths->set(QStringLiteral("wrapperRootPath"), QStringLiteral("/wrapper/wrapper/"));
    // The contents path is set to the target's own folder.
    paths->set(QStringLiteral("contentsPath"), targetInfo.absolutePath());
    FakeArchive archive;
    archive.members.insert(QStringLiteral("wrapper/wrapper/media/clip.txt"), fresh);
    LoopbackHttpServer server;
    // "download" fetches `fresh` from this path on the loopback server.
    server.serveBody(QStringLiteral("/file"), fresh);

    // The service reads archive members through the fake archive.
    JSInterface service(&archive);
    // PageAnswers records each answer the service gives, keeping its callback name and its map at
    // the same index.
    PageAnswers answers(service);
    // The one file that "add" and "create" put into the zip at `target`: added.txt, holding
    // `fresh`.
    const QVariantMap added = entry({{QStringLiteral("path"), QStringLiteral("added.txt")},
                                     {QStringLiteral("data"), QString::fromLatin1(fresh)}});

    // Each writer name maps to a call that runs one service method on the target and waits for
    // that method's done or fail answer. Only the chosen one runs.
    const std::map<QString, std::function<QString()>> writers{
        {QStringLiteral("copy member"),
         [&] { return copy(service, answers, QStringLiteral("/wrapper/wrapper/media/clip.txt"), target); }},
        {QStringLiteral("copy file"), [&] { return copy(service, answers, supplies + QStringLiteral("source"), target); }},
        {QStringLiteral("extract"),
         [&] {
             // Extracts the archive's single entry "target" to the target path. It waits on the
             // zipListContents answer names.
             service.zipExtractFiles(uuid, supplies + QStringLiteral("archive.zip"),
                                     entry({{QStringLiteral("source"), QStringLiteral("target")},
                                            {QStringLiteral("target"), target}}));
             return summary(answers, waitForEnd(answers, {QStringLiteral("zipListContentsDone"),
                                                          QStringLiteral("zipListContentsFail")}));
         }},
        {QStringLiteral("add"),
         [&] {
             // Same call as "create" below; only the mode string ("add" versus "create") differs.
             service.zipAddFiles(uuid, target, QStringLiteral("add"), added);
             return summary(answers, waitForEnd(answers, {QStringLiteral("zipAddFilesDone"), QStringLiteral("zipAddFilesFail")}));
         }},
        {QStringLiteral("create"),
         [&] {
             service.zipAddFiles(uuid, target, QStringLiteral("create"), added);
             return summary(answers, waitForEnd(answers, {QStringLiteral("zipAddFilesDone"), QStringLiteral("zipAddFilesFail")}));
         }},
        {QStringLiteral("compress"),
         [&] {
             service.zipCompressDirectory(uuid, target, supplies + QStringLiteral("folder"));
             return summary(answers, waitForEnd(answers, {QStringLiteral("zipCompressDirectoryDone"),
                                                          QStringLiteral("zipCompressDirectoryFail")}));
         }},
        {QStringLiteral("download"),
         [&] {
             // The target is split by QFileInfo into its folder and file name, which downloadFile
             // takes separately.
             service.downloadFile(uuid, server.url(QStringLiteral("/file")).toString(), targetInfo.path(),
                                  targetInfo.fileName());
             return summary(answers, waitForEnd(answers, {QStringLiteral("fileDownloadFinish"),
                                                          QStringLiteral("fileDownloadError")}));
         }},
        {QStringLiteral("storage"),
         [&] {
             // The Storage plugin is given the target as its path. Its answer is the plugin's init
             // done or fail.
             service.initializePlugin(uuid, QStringLiteral("Storage"), {{QStringLiteral("path"), target}});
             return summary(answers, waitForEnd(answers, {QStringLiteral("initializePluginDone"),
                                                          QStringLiteral("initializePluginFail")}));
         }},
        {QStringLiteral("record"), [&] { return record(service, answers, target); }},
        {QStringLiteral("unzip"),
         [&] {
             // Unpacks the supplied zip into the target's folder, not to the target path itself.
             service.archiveUnzip(uuid, supplies + QStringLiteral("archive.zip"), targetInfo.path());
             return summary(answers, waitForEnd(answers, {QStringLiteral("archiveUnzipFinish"),
                                                          QStringLiteral("archiveUnzipError")}));
         }},
    };
    const auto found = writers.find(writer);
    if (found == writers.end()) {
        // Unknown writer names are reported on stderr and exit with the usage code 2.
        std::fprintf(stderr, "writer-probe: no writer %s\n", qPrintable(writer));
        return 2;
    }
    const QString answer = found->second();
    // Every answer goes to stderr as its name plus the compact JSON of its map. stdout carries
    // only the one summary line.
    for (int i = 0; i < answers.names.size(); ++i)
        QTextStream(stderr) << answers.names.at(i) << ' '
                            << QJsonDocument(QJsonObject::fromVariantMap(answers.maps.at(i))).toJson(QJsonDocument::Compact)
                            << '\n';
    QTextStream(stdout) << answer << '\n';
    return 0;
}
