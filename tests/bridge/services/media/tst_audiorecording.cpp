// Audio recording through the service object with a recorder that needs no
// microphone but, like the machine's, finishes a stop later: the plugin's
// creation of the recorder, start and end events under the right
// identifier, status and settings answers, the setters' fixed order, and
// what happens before the plugin exists. tst_machinerecorder runs the
// recordings on the machine's own recorder.

#include "FakeAudioRecorder.h"
#include "bridge/JSInterface.h"
#include "bridge/services/AudioRecorderFactory.h"
#include "core/CopyFolder.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NeighbourUser.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/Plants.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Every test builds its own JSInterface and initialises the plugin. The maker installed in
// initTestCase keeps the newest FakeAudioRecorder in `recorder`, so tests drive the recorder that
// belongs to their own service.
class TestAudioRecording : public QObject
{
    Q_OBJECT

private:
    // Set as the contents path, so the page's relative names land here ("take.wav" is checked as
    // contents.filePath("take.wav")). It lasts for the whole run, so files from earlier tests stay
    // in it.
    QTemporaryDir contents;
    // A QPointer, because the recorder is a child of the service: when the test's service is
    // destroyed the pointer goes null instead of dangling, and initializeRecorder's QVERIFY
    // catches a missing recorder.
    QPointer<FakeAudioRecorder> recorder;
    // Counts calls to the maker. Only everyMethodFailsBeforeThePlugin resets and reads it.
    int made = 0;
    // Gives each row of nodeAsTheRecordingsFileIsRefused its own folder ("nodes-1", "nodes-2",
    // ...), since the node and link names inside are fixed and could not be made twice in one
    // folder.
    int nodeFolders = 0;

    // A service with its "AudioRecorder" plugin initialised.
    void initializeRecorder(JSInterface& service)
    {
        // These answers live only inside the helper, so answers the caller creates afterwards
        // start without the initialisation answer.
        PageAnswers answers(service);
        service.initializePlugin("init", "AudioRecorder", {});
        QCOMPARE(answers.names, QStringList{"initializePluginDone"});
        // The plugin must have made its recorder through the maker during initialisation.
        QVERIFY(recorder);
    }

    QString readFile(const QString& path)
    {
        QFile file(path);
        // A file that cannot be opened reads as a null string, so a missing recording fails the
        // comparison against "recorded".
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The warnings that `call` logs.
    static QStringList warningsOf(const std::function<void()>& call)
    {
        // Collects log messages only while `call` runs; the warnings of that stretch are returned
        // for the caller to count.
        LogCapture log;
        call();
        return log.matching(QtWarningMsg, QRegularExpression());
    }

    // Stops the recorder and waits until it has finished.
    void stopAndWait(JSInterface& service)
    {
        // State 0 is the stop the page sends. The fake then reports FinalizingStatus and finishes
        // only on a later turn of the event loop.
        service.setAudioRecordStatus("stop", {{"state", 0}});
        // QTRY_VERIFY runs the event loop, which lets the fake's zero-time timer fire and set
        // LoadedStatus.
        QTRY_VERIFY(recorder->status() == QMediaRecorder::LoadedStatus);
        // One more pass of the event loop, so that anything the service queues in reply to the
        // finished stop has run before the caller checks.
        QTest::qWait(0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(contents.isValid());
        // Relative names from the page resolve against this folder.
        Singleton<PathsManager>::instance()->set("contentsPath", contents.path());
        // The plugin gets its recorder from this maker instead of the machine's, so each test can
        // set the fake's fields and emit its signals.
        AudioRecorderFactory::setMaker([this](QObject* parent) -> IAudioRecorder* {
            ++made;
            recorder = new FakeAudioRecorder(parent);
            return recorder;
        });
    }

    // An empty maker gives the plugin the machine's recorder again, as machineRecorderSettings
    // relies on.
    void cleanupTestCase() { AudioRecorderFactory::setMaker({}); }

    // Before the plugin every method answers its failure and makes no
    // recorder, so the plugin's own initialisation still succeeds once.
    void everyMethodFailsBeforeThePlugin()
    {
        // Reset so that the count covers this test alone, whatever ran before it.
        made = 0;
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.recordAudio("r", "take.wav");
        service.audioRecordStatus("s");
        service.audioRecordSettings("g");
        service.setAudioRecordSettings("gs", {{"container", "audio/ogg"}});
        service.setAudioRecordStatus("ss", {{"state", 1}});
        // The answers come in call order, each named after its method with "Error" appended.
        QCOMPARE(answers.names, (QStringList{"recordAudioError", "audioRecordStatusError",
                                             "audioRecordSettingsError", "setAudioRecordSettingsError",
                                             "setAudioRecordStatusError"}));
        // Ties each answer to its call by identifier.
        const QStringList uuids{"r", "s", "g", "gs", "ss"};
        for (int i = 0; i < uuids.size(); ++i)
            QCOMPARE(answers.maps.at(i).value("uuid").toString(), uuids.at(i));
        QVERIFY(answers.maps.first().contains("code"));
        // recordAudio before the plugin leaves no file at the page's name.
        QVERIFY(!QFile::exists(contents.filePath("take.wav")));
        QCOMPARE(made, 0);

        answers.clear();
        service.initializePlugin("i1", "AudioRecorder", {});
        service.initializePlugin("i2", "AudioRecorder", {});
        // A second initialisation of the same plugin on the same service is refused; the first
        // still succeeds although every method failed before it.
        QCOMPARE(answers.names, (QStringList{"initializePluginDone", "initializePluginFail"}));
        QCOMPARE(answers.maps.at(0), (QVariantMap{{"uuid", "i1"}}));
        QCOMPARE(answers.maps.at(1), (QVariantMap{{"uuid", "i2"}, {"code", 608}}));
        // Still 1: the refused second initialisation made no recorder.
        QCOMPARE(made, 1);
        // The service owns the recorder, so the recorder goes away with the service at the end of
        // each test.
        QCOMPARE(recorder->parent(), &service);
    }

    // However a recording starts, the recorder is handed a file of the
    // program's own, never the page's name; the page is told its own name,
    // and the file is at that name, with what was recorded, before
    // "recordAudioDone" goes out (and nothing is there before the end).
    void recorderNeverGetsThePagesName_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<bool>("absolute");
        QTest::newRow("relative name") << "recordAudio" << false;
        QTest::newRow("absolute name") << "recordAudio" << true;
        QTest::newRow("after the recording before") << "waiting" << false;
        QTest::newRow("started again by the status setter") << "setter" << true;
    }
    void recorderNeverGetsThePagesName()
    {
        QFETCH(QString, start);
        QFETCH(bool, absolute);
        // The data tag names the file: the row "relative name" gives "answer-relative-name.wav",
        // because the spaces are replaced after arg().
        const QString name = QStringLiteral("answer-%1.wav").arg(QTest::currentDataTag()).replace(' ', '-');
        const QString path = contents.filePath(name);
        // What the page must be told: its own name as an absolute file URL, whether it gave a
        // relative or an absolute name.
        const QUrl expected = QUrl::fromLocalFile(path);
        JSInterface service(nullptr);
        initializeRecorder(service);
        // What each "recordAudioDone" finds at the name it gives, when it goes out.
        QMap<QString, QString> atDone;
        // Connected directly, so the lambda reads the file at the moment "recordAudioDone" is
        // emitted, not later.
        connect(&service, &JSInterface::invokeJSCall, this, [&](const QString& callback, QVariantMap& map) {
            if (callback == "recordAudioDone")
                atDone.insert(map.value("uuid").toString(), readFile(map.value("outputLocation").toUrl().toLocalFile()));
        });
        PageAnswers answers(service);
        QString uuid = "r";
        // The first recording, "before", is still running, so "r" must wait its turn; QTRY runs
        // the event loop until both have started.
        if (start == "waiting") {
            service.recordAudio("before", name + "-before.wav");
            service.recordAudio("r", name);
            QTRY_COMPARE(answers.count("recordAudioStarted"), 2);
        } else {
            service.recordAudio("r", absolute ? path : name);
        }
        // The file is removed first because finishedRecordingIsNotRecordedOver shows that the
        // setter refuses to record over a finished recording.
        if (start == "setter") {
            stopAndWait(service);
            QVERIFY(QFile::remove(path));
            answers.clear();
            service.setAudioRecordStatus("again", {{"state", 1}});
            QCOMPARE(answers.callbacks(), (QStringList{"recordAudioStarted", "setAudioRecordStatusDone"}));
            // A recording started by the setter carries no page identifier; its Done map is then
            // expected with an empty QVariant under "uuid".
            uuid = QString();
        }
        // The last start is taken, since the "waiting" row has two.
        const int started = answers.names.lastIndexOf("recordAudioStarted");
        // The start must be followed at once by the status change to state 1 (recording).
        QCOMPARE(answers.names.mid(started, 2), (QStringList{"recordAudioStarted", "audioRecordStatusChanged"}));
        QCOMPARE(answers.maps.at(started).value("outputLocation").toUrl(), expected);
        QCOMPARE(answers.maps.at(started).value("uuid").toString(), uuid);
        QCOMPARE(answers.maps.at(started + 1).value("state").toInt(), 1);
        // While the recording runs nothing is at the page's name; the recorder is writing
        // elsewhere.
        QVERIFY(!QFile::exists(path));
        service.audioRecordStatus("s");
        QCOMPARE(answers.last("audioRecordStatusDone").value("outputLocation").toUrl(), expected);

        const QString ownFolder = Singleton<CopyFolder>::instance()->path();
        QVERIFY(!ownFolder.isEmpty());
        // Checks every location given during the test, including those of the "before" recording
        // and of the setter's restart.
        for (const QUrl& given : qAsConst(recorder->locationsGiven)) {
            QVERIFY2(given.toLocalFile().startsWith(ownFolder + '/'), qPrintable(given.toString()));
            QVERIFY(!given.toLocalFile().startsWith(contents.path()));
        }
        const QString recordedInto = recorder->outputLocation().toLocalFile();
        // The fake wrote "recorded" into its own location when record() started from stopped.
        QCOMPARE(readFile(recordedInto), QString("recorded"));

        stopAndWait(service);
        // After the end, the Done answer carries the page's name and the file there already holds
        // the recording when Done is emitted (atDone), while the recorder's own file no longer
        // exists.
        QCOMPARE(answers.last("recordAudioDone"), (QVariantMap{{"uuid", uuid.isNull() ? QVariant() : QVariant(uuid)},
                                                               {"outputLocation", expected}}));
        QCOMPARE(atDone.value(uuid), QString("recorded"));
        QCOMPARE(readFile(path), QString("recorded"));
        QVERIFY(!QFile::exists(recordedInto));
        QCOMPARE(answers.count("recordAudioError"), 0);
        service.audioRecordStatus("after");
        // The status answer goes on reporting the page's name after the recording has ended.
        QCOMPARE(answers.last("audioRecordStatusDone").value("outputLocation").toUrl(), expected);
    }

    // The recording gets the mode a new file gets (less the umask), or
    // keeps the mode of the file it replaces; in a folder others may write
    // in it is the user's alone. Also when it is copied to another file system.
    void recordingsMode_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<int>("oldMode");
        QTest::addColumn<int>("expected");
        // Under the umask 027.
        QTest::newRow("own folder") << contents.filePath("modes-own") << 0755 << -1 << 0640;
        // A file made under umask 027 gets 0666 & ~027 = 0640; a replaced file keeps its own 0604
        // instead.
        QTest::newRow("own folder, replacing a file") << contents.filePath("modes-replace") << 0755 << 0604 << 0604;
        // In a folder that others may write in, sticky or not, the expected mode is 0600 whatever
        // the umask allows.
        QTest::newRow("shared sticky folder") << contents.filePath("modes-sticky") << 01777 << -1 << 0600;
        QTest::newRow("shared folder, not sticky") << contents.filePath("modes-shared") << 0777 << -1 << 0600;
        // The process id keeps parallel runs apart; the row is skipped when /dev/shm is on the
        // same device as the contents folder.
        QTest::newRow("another file system") << QStringLiteral("/dev/shm/recording-modes-%1").arg(::getpid())
                                             << 0755 << -1 << 0640;
    }
    void recordingsMode()
    {
        QFETCH(QString, folder);
        QFETCH(int, folderMode);
        QFETCH(int, oldMode);
        QFETCH(int, expected);
        struct stat info;
        struct stat here;
        // Same st_dev means no copy across file systems would happen, so the row would test
        // nothing new.
        if (folder.startsWith("/dev/shm/")
            && (::stat("/dev/shm", &info) != 0 || ::stat(QFile::encodeName(contents.path()).constData(), &here) != 0
                || info.st_dev == here.st_dev))
            QSKIP("no other file system to record to");
        QVERIFY(QDir().mkpath(folder));
        // The scope guard removes the folder even when a QVERIFY below returns early.
        const auto removeFolder = qScopeGuard([&] { QDir(folder).removeRecursively(); });
        // chmod after mkpath, because mkpath's mode is cut by the umask and could not give 01777
        // or 0777.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)) == 0);
        const QString path = folder + "/take.wav";
        // -1 means no older file; any other value makes one with exactly that mode.
        if (oldMode >= 0) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("an older take");
            old.close();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(oldMode)) == 0);
        }
        // umask returns the previous mask, which the guard puts back when the test ends, however
        // it ends.
        const mode_t umaskBefore = ::umask(027);
        const auto restoreUmask = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });

        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("r", path);
        stopAndWait(service);
        // filter() keeps the names that contain "recordAudio", leaving out the status answers.
        QCOMPARE(answers.callbacks().filter("recordAudio"), (QStringList{"recordAudioStarted", "recordAudioDone"}));
        QCOMPARE(readFile(path), QString("recorded"));
        QVERIFY(::stat(QFile::encodeName(path).constData(), &info) == 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file type bits.
        QCOMPARE(int(info.st_mode & 07777), expected);
        // Only take.wav may remain: no partial or temporary file is left beside it.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"take.wav"});
    }

    // Nowhere to write is an error at once, never a recording reported
    // started; a recording still running ends under its own identifier,
    // although its end is reported after the error.
    void unwritableLocationIsAnError_data()
    {
        QTest::addColumn<QString>("url");
        // The one warning: the door's, for what it refuses; the recorder's
        // own for anything else.
        QTest::addColumn<QString>("logged");
        QTest::newRow("missing folder") << "no-such-folder/take.wav" << "^Cannot record into";
        QTest::newRow("absolute, missing folder") << "/nonexistent-folder/take.wav" << "^Cannot record into";
        // "." names the contents folder itself, which the door refuses as a folder.
        QTest::newRow("the contents folder itself") << "." << "^Write refused: .* is a folder";
        QTest::newRow("empty") << "" << "^Cannot record into";
    }
    void unwritableLocationIsAnError()
    {
        QFETCH(QString, url);
        QFETCH(QString, logged);
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("running", "running.wav");
        // Taken after the running recording started, so the check at the end shows that the
        // refused call never reached record().
        const int recordCalls = recorder->recordCalls;
        answers.clear();
        // Exactly one warning is allowed; which one it must be depends on the row's pattern.
        const QStringList warnings = warningsOf([&] { service.recordAudio("r", url); });
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QRegularExpression(logged)), qPrintable(warnings.first()));
        // The error is answered synchronously; the running recording's Done only comes later, once
        // the fake has finished its stop on the event loop.
        QCOMPARE(answers.callbacks(), QStringList{"recordAudioError"});
        QTRY_COMPARE(answers.callbacks(), (QStringList{"recordAudioError", "recordAudioDone"}));
        QCOMPARE(answers.first("recordAudioDone"),
                 (QVariantMap{{"uuid", "running"},
                              {"outputLocation", QUrl::fromLocalFile(contents.filePath("running.wav"))}}));
        const QVariantMap error = answers.first("recordAudioError");
        QCOMPARE(error.value("uuid").toString(), QString("r"));
        QCOMPARE(error.value("code").toInt(), int(QMediaRecorder::ResourceError));
        QVERIFY(!error.value("errorString").toString().isEmpty());
        QVERIFY(error.contains("outputLocation"));
        QCOMPARE(recorder->recordCalls, recordCalls);

        answers.clear();
        // Later status events carry neither the refused identifier nor that of the recording that
        // ended.
        emit recorder->durationChanged(10);
        QVERIFY(answers.maps.first().value("uuid").toString().isEmpty());
    }

    // A FIFO (whose opening would block the program for good) or a device
    // at the recording's path, however the path spells it, also behind a
    // link: the error at once, nothing opened, the node as it was, and the
    // service answers the next call.
    void nodeAsTheRecordingsFileIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("spelling");
        // Two kinds times seven spellings give fourteen rows, tagged for example "fifo, link to a
        // link".
        for (const char* kind : {"fifo", "device"}) {
            for (const char* spelling : {"relative", "absolute", "dot-dot", "link", "absolute link",
                                         "link to a link", "link with dot-dot"})
                QTest::addRow("%s, %s", kind, spelling) << kind << spelling;
        }
    }
    void nodeAsTheRecordingsFileIsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, spelling);
        const QString folderName = QStringLiteral("nodes-%1").arg(++nodeFolders);
        const QString folder = contents.filePath(folderName);
        QVERIFY(QDir().mkpath(folder + "/sub"));
        const QString node = folder + "/node";
        // Skips where the system will not make the node.
        if (!plants::makeNode(kind, node))
            QSKIP("this system does not let the test make the node");
        // A FIFO let through fails the checks below rather than block.
        std::unique_ptr<plants::FifoReader> reader;
        if (kind == QLatin1String("fifo"))
            reader.reset(new plants::FifoReader(node));
        // Device rows have no reader, so the check holds for them without one.
        QVERIFY(!reader || reader->isOpen());
        // A snapshot of the node, compared after the refusal to show that it was not touched.
        const QByteArray before = plants::describe(node);
        // "link" points relatively at "node" in the same folder; "second-link" in sub points
        // absolutely at "link", so it takes two hops to reach the node.
        QVERIFY(QFile::link("node", folder + "/link"));
        QVERIFY(QFile::link(folder + "/link", folder + "/sub/second-link"));
        // For example, "link with dot-dot" resolves folder/sub/../sub/second-link to
        // folder/sub/second-link, then folder/link, then folder/node.
        const QMap<QString, QString> urls{
            {"relative", folderName + "/node"},
            {"absolute", node},
            {"dot-dot", folderName + "/sub/../node"},
            {"link", folderName + "/link"},
            {"absolute link", folder + "/link"},
            {"link to a link", folderName + "/sub/second-link"},
            {"link with dot-dot", folder + "/sub/../sub/second-link"},
        };

        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        // One line for it, the door's.
        const QStringList warnings = warningsOf([&] { service.recordAudio("r", urls.value(spelling)); });
        QCOMPARE(warnings.size(), 1);
        // The warning must name a path inside this test's folder.
        QVERIFY2(warnings.first().startsWith("Write refused: " + folder), qPrintable(warnings.first()));
        QCOMPARE(answers.callbacks(), QStringList{"recordAudioError"});
        const QVariantMap error = answers.first("recordAudioError");
        QCOMPARE(error.value("uuid").toString(), QString("r"));
        QCOMPARE(error.value("code").toInt(), int(QMediaRecorder::ResourceError));
        // The recorder was never started and never given a location.
        QCOMPARE(recorder->recordCalls, 0);
        QVERIFY(recorder->outputLocation().isEmpty());
        QCOMPARE(plants::describe(node), before);

        answers.clear();
        // The service still answers after the refusal.
        service.audioRecordStatus("next");
        QCOMPARE(answers.callbacks(), QStringList{"audioRecordStatusDone"});
        // A regular file in the same folder records normally; the stop leaves the recorder idle at
        // the end.
        service.recordAudio("file", folderName + "/file.wav");
        QCOMPARE(answers.last("recordAudioStarted").value("uuid").toString(), QString("file"));
        stopAndWait(service);
    }

    // A recording that waits for the one before is checked again when its
    // turn comes: a FIFO put at its name meanwhile is refused.
    void waitingRecordingIsCheckedWhenItStarts()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        const QString later = contents.filePath("later.wav");
        // mkfifo below needs the name to be free.
        QFile::remove(later);
        service.recordAudio("first", "first.wav");
        service.recordAudio("later", "later.wav");
        // The second recording is waiting, so only the first has started.
        QCOMPARE(answers.count("recordAudioStarted"), 1);
        QVERIFY(plants::makeNode("fifo", later));
        // Let through, the FIFO fails the checks below rather than block.
        plants::FifoReader reader(later);
        QVERIFY(reader.isOpen());
        const QByteArray before = plants::describe(later);
        // Announced before QTRY because the refusal happens on the event loop, once the first
        // recording's stop has finished.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Write refused: .*/later.wav is a FIFO"));
        // The waiting recording's name is checked again when its turn comes, and the FIFO put
        // there meanwhile is refused.
        QTRY_COMPARE(answers.count("recordAudioError"), 1);
        QCOMPARE(answers.first("recordAudioError").value("uuid").toString(), QString("later"));
        QCOMPARE(answers.count("recordAudioStarted"), 1);
        QCOMPARE(answers.find("recordAudioDone", "first").value("uuid").toString(), QString("first"));
        QCOMPARE(plants::describe(later), before);
    }

    // The program's end finishes a running recording as a stop does, within
    // its time; a recording waiting for its turn never starts, nor does one
    // asked for afterwards.
    void finishRecordingStopsAndWaits()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("first", "finish-first.wav");
        service.recordAudio("waiting", "finish-waiting.wav");
        answers.clear();
        // No QTRY follows: finishRecording returns only after the fake's stop has finished, which
        // takes a turn of the event loop.
        service.finishRecording(5000);
        QCOMPARE(recorder->status(), QMediaRecorder::LoadedStatus);
        QCOMPARE(recorder->state(), QMediaRecorder::StoppedState);
        QCOMPARE(answers.find("recordAudioDone", "first").value("uuid").toString(), QString("first"));
        QCOMPARE(answers.find("recordAudioError", "waiting").value("uuid").toString(), QString("waiting"));
        // Answers were cleared after the first recording started, so zero means that the waiting
        // one never started.
        QCOMPARE(answers.count("recordAudioStarted"), 0);

        answers.clear();
        // The warning says that the program is ending.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot record into.*the program ends"));
        service.recordAudio("after", "finish-after.wav");
        QCOMPARE(answers.callbacks(), QStringList{"recordAudioError"});
        QVERIFY(!QFile::exists(contents.filePath("finish-after.wav")));
    }

    // A back end that never finishes its file does not hold the end up
    // beyond the time given; what it recorded is at the page's name all
    // the same.
    void finishRecordingGivesUpInTime()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("stuck", "finish-stuck.wav");
        // Set after the start, so only the stop hangs.
        recorder->finishesStops = false;
        QElapsedTimer timer;
        timer.start();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not finish its file in time"));
        // Given 200 ms; the 10 s bound below leaves room for a slow machine while still catching
        // an end that waits for ever.
        service.finishRecording(200);
        QVERIFY(timer.elapsed() < 10000);
        // The fake is still finalizing: the end gave up waiting rather than waiting it out.
        QCOMPARE(recorder->status(), QMediaRecorder::FinalizingStatus);
        QCOMPARE(readFile(contents.filePath("finish-stuck.wav")), QString("recorded"));
        // The recorder's own file no longer exists, although its stop never finished.
        QVERIFY(!QFileInfo(recorder->outputLocation().toLocalFile()).exists());
    }

    // A recording asked for while another runs waits until the recorder has
    // finished the running one: each gets its own start and end under its
    // own identifier, and each names a file that was written. Whether the
    // stop came from recordAudio itself or from the status setter just before.
    void newRecordingWaitsForTheRunningOne_data()
    {
        QTest::addColumn<bool>("stopFirst");
        QTest::newRow("record while recording") << false;
        QTest::newRow("stop, then record at once") << true;
    }
    void newRecordingWaitsForTheRunningOne()
    {
        QFETCH(bool, stopFirst);
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        const QUrl one = QUrl::fromLocalFile(contents.filePath("one.wav"));
        const QUrl two = QUrl::fromLocalFile(contents.filePath("two.wav"));
        // Removes files left by earlier tests, so the reads at the end show what this test wrote.
        QFile::remove(one.toLocalFile());
        QFile::remove(two.toLocalFile());
        service.recordAudio("first", "one.wav");
        if (stopFirst) {
            // Stop through the setter, then record at once while the fake is still finalizing.
            service.setAudioRecordStatus("stop", {{"state", 0}});
            QCOMPARE(answers.last("setAudioRecordStatusDone").value("uuid").toString(), QString("stop"));
        }
        service.recordAudio("second", "two.wav");
        // QTRY, because the second recording starts only when the event loop has let the first
        // stop finish.
        QTRY_COMPARE(answers.count("recordAudioStarted"), 2);
        QCOMPARE(answers.callbacks().filter("recordAudio"),
                 (QStringList{"recordAudioStarted", "recordAudioDone", "recordAudioStarted"}));
        QCOMPARE(answers.first("recordAudioDone"), (QVariantMap{{"uuid", "first"}, {"outputLocation", one}}));
        QCOMPARE(answers.last("recordAudioStarted"), (QVariantMap{{"uuid", "second"}, {"outputLocation", two}}));
        // The stop event of the first recording still carries its identifier.
        const int doneAt = answers.names.indexOf("recordAudioDone");
        QCOMPARE(answers.maps.at(doneAt - 1), (QVariantMap{{"uuid", "first"}, {"state", 0}}));

        // The second recording ends normally as well.
        stopAndWait(service);
        QCOMPARE(answers.last("recordAudioDone"), (QVariantMap{{"uuid", "second"}, {"outputLocation", two}}));
        QCOMPARE(answers.count("recordAudioDone"), 2);
        QCOMPARE(answers.count("recordAudioError"), 0);
        QCOMPARE(readFile(one.toLocalFile()), QString("recorded"));
        QCOMPARE(readFile(two.toLocalFile()), QString("recorded"));
    }

    // Three recordings asked for at once: the middle one never gets its
    // turn and is answered with an error under its own identifier; the
    // first ends, the last records.
    void waitingRecordingIsReplacedByALaterOne()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("a", "a.wav");
        service.recordAudio("b", "b.wav");
        service.recordAudio("c", "c.wav");
        // b is replaced by c while a is still finishing, so b is answered with an error at once
        // and only a and c start.
        QTRY_COMPARE(answers.count("recordAudioStarted"), 2);
        QCOMPARE(answers.callbacks().filter("recordAudio"),
                 (QStringList{"recordAudioStarted", "recordAudioError", "recordAudioDone", "recordAudioStarted"}));
        const QVariantMap error = answers.first("recordAudioError");
        QCOMPARE(error.value("uuid").toString(), QString("b"));
        // The error still carries b's absolute location, though nothing was written there.
        QCOMPARE(error.value("outputLocation").toUrl(), QUrl::fromLocalFile(contents.filePath("b.wav")));
        QCOMPARE(answers.first("recordAudioDone").value("uuid").toString(), QString("a"));
        QCOMPARE(answers.last("recordAudioStarted").value("uuid").toString(), QString("c"));
        QVERIFY(!QFile::exists(contents.filePath("b.wav")));

        // Stopping before the waiting one started ends it the same way.
        answers.clear();
        service.recordAudio("d", "d.wav");
        service.setAudioRecordStatus("stop", {{"state", 0}});
        QTRY_COMPARE(answers.count("recordAudioDone"), 1);
        // Leaves time for a wrongly started d to show up before the list is checked.
        QTest::qWait(50);
        QCOMPARE(answers.callbacks().filter("recordAudio"), (QStringList{"recordAudioError", "recordAudioDone"}));
        QCOMPARE(answers.first("recordAudioError").value("uuid").toString(), QString("d"));
        QCOMPARE(answers.first("recordAudioDone").value("uuid").toString(), QString("c"));
        QCOMPARE(recorder->state(), QMediaRecorder::StoppedState);
        QVERIFY(!QFile::exists(contents.filePath("d.wav")));
    }

    // A recorder that never finishes its stop: the recording waiting for it
    // is answered with an error instead of waiting for ever.
    void recorderThatNeverStopsFailsTheWaitingRecording()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("stuck", "stuck.wav");
        recorder->finishesStops = false;
        service.recordAudio("waiting", "waiting.wav");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not finish the recording before.*waiting"));
        // The generous timeout leaves room for the service's own wait to run out.
        QTRY_VERIFY_WITH_TIMEOUT(answers.count("recordAudioError") == 1, 30000);
        QCOMPARE(answers.first("recordAudioError").value("uuid").toString(), QString("waiting"));
        QCOMPARE(answers.count("recordAudioStarted"), 1);
        // record() ran once, for the stuck recording only.
        QCOMPARE(recorder->recordCalls, 1);
    }

    // A recorder that finishes its stop without reporting the state change:
    // once the wait is over, the recording before ends as it would have
    // (one Done under its identifier) and the waiting one starts.
    void recorderThatStopsWithoutAWordStartsTheWaitingRecording()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("quiet", "quiet.wav");
        recorder->finishesStops = false;
        service.recordAudio("next", "next.wav");
        // The fake now reads LoadedStatus but never emits stateChanged.
        recorder->finishStopSilently();
        QTest::qWait(50);
        // 50 ms later nothing has moved: the status change alone does not end the recording at
        // once.
        QCOMPARE(answers.callbacks().filter("recordAudio"), QStringList{"recordAudioStarted"});
        // The service's wait runs out, then Done for "quiet" and the start of "next" follow.
        QTRY_VERIFY_WITH_TIMEOUT(answers.count("recordAudioStarted") == 2, 30000);
        QCOMPARE(answers.callbacks().filter("recordAudio"),
                 (QStringList{"recordAudioStarted", "recordAudioDone", "recordAudioStarted"}));
        QCOMPARE(answers.first("recordAudioDone").value("uuid").toString(), QString("quiet"));
        QCOMPARE(answers.last("recordAudioStarted"),
                 (QVariantMap{{"uuid", "next"}, {"outputLocation", QUrl::fromLocalFile(contents.filePath("next.wav"))}}));
        QCOMPARE(readFile(contents.filePath("quiet.wav")), QString("recorded"));
        QCOMPARE(answers.count("recordAudioError"), 0);
        // Restored so that the final stop finishes normally.
        recorder->finishesStops = true;
        stopAndWait(service);
        QCOMPARE(answers.last("recordAudioDone").value("uuid").toString(), QString("next"));
        QCOMPARE(readFile(contents.filePath("next.wav")), QString("recorded"));
    }

    // While the recording before is still being finished, the status setter
    // does not start the recorder (it would resume that recording). Settings
    // are taken while a recording runs, while it is being finished and while
    // the next one waits for its turn: the recorder uses them from its next
    // recording on.
    void recorderBusyUntilTheStopIsFinished()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("r", "busy.wav");
        service.setAudioRecordSettings("during", {{"container", "audio/ogg"}});
        // Settings are applied to the recorder at once, even while a recording runs.
        QCOMPARE(recorder->containerFormat(), QString("audio/ogg"));
        service.setAudioRecordStatus("stop", {{"state", 0}});
        // Announced before the call that logs the warning.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Not recording while"));
        // Resuming here would continue the recording that is still being finished, so the setter
        // refuses.
        service.setAudioRecordStatus("again", {{"state", 1}});
        service.setAudioRecordSettings("finishing", {{"audioInput", "alsa:null"}, {"quality", "low"}});
        QCOMPARE(answers.callbacks(),
                 (QStringList{"recordAudioStarted", "setAudioRecordSettingsDone", "setAudioRecordStatusDone",
                              "setAudioRecordStatusError", "setAudioRecordSettingsDone"}));
        QCOMPARE(recorder->audioInput(), QString("alsa:null"));
        QCOMPARE(recorder->audioSettings().quality(), QMultimedia::LowQuality);
        // Only the first recordAudio reached record().
        QCOMPARE(recorder->recordCalls, 1);
        QTRY_COMPARE(answers.count("recordAudioDone"), 1);
        QCOMPARE(answers.first("recordAudioDone").value("uuid").toString(), QString("r"));

        answers.clear();
        service.recordAudio("first", "busy-first.wav");
        service.recordAudio("waiting", "busy-waiting.wav");
        // Settings given while a recording waits its turn are answered at once and applied.
        service.setAudioRecordSettings("queued", {{"container", "audio/x-wav"}});
        QCOMPARE(answers.callbacks(), (QStringList{"recordAudioStarted", "setAudioRecordSettingsDone"}));
        QCOMPARE(recorder->containerFormat(), QString("audio/x-wav"));
        QTRY_COMPARE(answers.count("recordAudioStarted"), 2);
        QCOMPARE(answers.last("recordAudioStarted").value("uuid").toString(), QString("waiting"));
        stopAndWait(service);
        QCOMPARE(answers.count("recordAudioError"), 0);
    }

    // Pause and resume start once; stopping from pause ends the recording,
    // after which the status events carry no identifier and the settings
    // events never do.
    void pauseResumeAndStop()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("r", "paused.wav");
        // State 2 pauses and state 1 resumes; every setter call is answered Done, and only the
        // final state 0 leads to recordAudioDone.
        service.setAudioRecordStatus("p", {{"state", 2}});
        service.setAudioRecordStatus("c", {{"state", 1}});
        service.setAudioRecordStatus("p2", {{"state", 2}});
        service.setAudioRecordStatus("s", {{"state", 0}});
        QTRY_COMPARE(answers.count("recordAudioDone"), 1);
        QCOMPARE(answers.callbacks(),
                 (QStringList{"recordAudioStarted", "setAudioRecordStatusDone", "setAudioRecordStatusDone",
                              "setAudioRecordStatusDone", "setAudioRecordStatusDone", "recordAudioDone"}));
        QCOMPARE(answers.first("recordAudioDone").value("uuid").toString(), QString("r"));

        answers.clear();
        // After the end, duration, input, input-list and availability events are still forwarded
        // to the page.
        emit recorder->durationChanged(1500);
        emit recorder->audioInputChanged("alsa:null");
        emit recorder->availableAudioInputsChanged();
        emit recorder->availabilityChanged(false);
        QCOMPARE(answers.names, (QStringList{"audioRecordStatusChanged", "audioRecordSettingsChanged",
                                             "audioRecordSettingsChanged", "audioRecordSettingsChanged"}));
        QCOMPARE(answers.maps.at(0).value("duration").toLongLong(), 1500);
        QVERIFY(answers.maps.at(0).value("uuid").toString().isEmpty());
        QCOMPARE(answers.maps.at(1), (QVariantMap{{"audioInput", "alsa:null"}}));
        // The list changes send the recorder's current list, not just a notice.
        QCOMPARE(answers.maps.at(2), (QVariantMap{{"audioInputs", recorder->audioInputs()}}));
        QCOMPARE(answers.maps.at(3), (QVariantMap{{"isAvailable", false}}));
    }

    void recorderErrorEndsTheIdentifier()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("r", "broken.wav");
        answers.clear();
        // What was recorded before the error is at the page's name when the
        // error goes out.
        QString atError;
        // Reads the page's file at the moment the error is emitted.
        connect(&service, &JSInterface::invokeJSCall, this, [&](const QString& callback, QVariantMap&) {
            if (callback == "recordAudioError")
                atError = readFile(contents.filePath("broken.wav"));
        });
        // The warning names the error, the recorder's error string and the identifier.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("QMediaRecorder::ResourceError.*fake failure.*\"r\""));
        emit recorder->error(QMediaRecorder::ResourceError);
        QCOMPARE(answers.names, QStringList{"recordAudioError"});
        QCOMPARE(atError, QString("recorded"));
        QCOMPARE(answers.maps.first(),
                 (QVariantMap{{"uuid", "r"}, {"code", int(QMediaRecorder::ResourceError)},
                              {"errorString", "fake failure"},
                              {"outputLocation", QUrl::fromLocalFile(contents.filePath("broken.wav"))}}));
        answers.clear();
        // Once the error has ended the recording, status events carry no identifier.
        emit recorder->statusChanged(QMediaRecorder::UnloadedStatus);
        QCOMPARE(answers.maps.first().value("status").toInt(), int(QMediaRecorder::UnloadedStatus));
        QVERIFY(answers.maps.first().value("uuid").toString().isEmpty());
    }

    // Something put at the recording's name while it runs (a FIFO, a
    // device, a socket, another user's file or link where others may write)
    // is refused when the recording ends: "recordAudioError" in place of
    // "recordAudioDone", the plant as it was, and the recording removed,
    // with nothing left beside the plant.
    void plantAtTheNameWhileRecordingIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        for (const QString& kind : plants::kinds())
            QTest::newRow(qPrintable(kind)) << kind;
    }
    void plantAtTheNameWhileRecordingIsRefused()
    {
        QFETCH(QString, kind);
        // Some plants need root; other users skip these rows.
        if (plants::needsRoot(kind) && ::geteuid() != 0)
            QSKIP("only root can plant this");
        NeighbourUser neighbour;
        // Plants owned by another user need a second account to exist.
        if (plants::isForeign(kind) && !neighbour.isValid())
            QSKIP(qPrintable(neighbour.skipReason()));
        // Spaces in the kind become dashes in the folder name.
        const QString folder = contents.filePath("planted-" + kind).replace(' ', '-');
        // A folder beside the shared one, passed to plants::plant and used for the next recording.
        const QString aside = folder + "-aside";
        QVERIFY(QDir().mkpath(aside));
        QVERIFY(plants::makeShared(folder));
        const QString path = folder + "/take.wav";

        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("r", path);
        QCOMPARE(answers.callbacks(), QStringList{"recordAudioStarted"});
        const QString recordedInto = recorder->outputLocation().toLocalFile();
        QString why;
        // Planted after the start, while the recorder writes elsewhere.
        QVERIFY2(plants::plant(kind, path, aside, neighbour, &why), qPrintable(why));
        const QByteArray planted = plants::describe(path);

        // One line for it, the door's.
        const QStringList warnings = warningsOf([&] { stopAndWait(service); });
        QCOMPARE(warnings.size(), 1);
        // The plant at the name, or what its link leads to beside it.
        QVERIFY2(warnings.first().startsWith("Write refused: " + folder), qPrintable(warnings.first()));
        QCOMPARE(answers.callbacks().filter("recordAudio"), (QStringList{"recordAudioStarted", "recordAudioError"}));
        QCOMPARE(answers.first("recordAudioError"),
                 (QVariantMap{{"uuid", "r"}, {"code", int(QMediaRecorder::ResourceError)},
                              {"errorString", "The output location cannot be written."},
                              {"outputLocation", QUrl::fromLocalFile(path)}}));
        QCOMPARE(plants::describe(path), planted);
        // QDir::System lists FIFOs, devices and sockets too, so a leftover of any kind would show.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{"take.wav"});
        // The recorder's own file is removed as well.
        QVERIFY(!QFileInfo(recordedInto).exists());

        // The next recording goes on as ever, and its status carries no
        // identifier of the refused one.
        answers.clear();
        emit recorder->durationChanged(5);
        QVERIFY(answers.maps.first().value("uuid").toString().isEmpty());
        // The same folder as `aside`, spelt through `folder`.
        service.recordAudio("next", folder + "-aside/next.wav");
        stopAndWait(service);
        QCOMPARE(answers.callbacks().filter("recordAudio"), (QStringList{"recordAudioStarted", "recordAudioDone"}));
        QCOMPARE(readFile(aside + "/next.wav"), QString("recorded"));
    }

    // A finished recording is not recorded over by starting the recorder
    // again through the status setter: that takes a recordAudio naming the file.
    void finishedRecordingIsNotRecordedOver()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        const QString path = contents.filePath("learner.wav");
        service.recordAudio("r", "learner.wav");
        stopAndWait(service);
        // Overwrites the finished recording to stand for content that must survive.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("the learner's answer");
        file.close();
        const int recordCalls = recorder->recordCalls;

        answers.clear();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Not recording over"));
        // The whole call is refused: "muted" is not applied either.
        service.setAudioRecordStatus("again", {{"state", 1}, {"muted", true}});
        QCOMPARE(answers.names, QStringList{"setAudioRecordStatusError"});
        QCOMPARE(recorder->recordCalls, recordCalls);
        QCOMPARE(recorder->isMuted(), false);
        QCOMPARE(readFile(path), QString("the learner's answer"));

        // Asked for by name, the file is recorded anew.
        service.recordAudio("r2", "learner.wav");
        stopAndWait(service);
        QCOMPARE(readFile(path), QString("recorded"));
    }

    void statusAnswer()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        // Set directly, without signals, so the answer must read the recorder's values.
        recorder->m_duration = 4200;
        recorder->m_volume = 0.5;
        PageAnswers answers(service);
        service.audioRecordStatus("s");
        QCOMPARE(answers.names, QStringList{"audioRecordStatusDone"});
        // With no recording yet, the output location is an empty URL.
        QCOMPARE(answers.maps.first(),
                 (QVariantMap{{"uuid", "s"}, {"duration", qint64(4200)}, {"state", 0},
                              {"status", int(QMediaRecorder::LoadedStatus)}, {"volume", 0.5},
                              {"isMuted", false}, {"outputLocation", QUrl()}}));
    }

    void settingsAnswerListsEachNameWithItsDescription()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        QAudioEncoderSettings settings;
        settings.setCodec("audio/x-vorbis");
        recorder->m_settings = settings;
        PageAnswers answers(service);
        service.audioRecordSettings("g");
        const QVariantMap map = answers.first("audioRecordSettingsDone");
        QCOMPARE(map.value("uuid").toString(), QString("g"));
        QCOMPARE(map.value("defaultAudioInput").toString(), QString("default:"));
        QCOMPARE(map.value("audioInput").toString(), QString("default:"));
        QCOMPARE(map.value("codec").toString(), QString("audio/x-vorbis"));
        QCOMPARE(map.value("container").toString(), QString("audio/x-wav"));
        QCOMPARE(map.value("isAvailable").toBool(), true);
        QCOMPARE(map.value("codecs").toStringList(), recorder->supportedAudioCodecs());
        QCOMPARE(map.value("codecDescriptions").toStringList(),
                 (QStringList{"codec audio/x-raw", "codec audio/x-vorbis"}));
        QCOMPARE(map.value("containerDescriptions").toStringList(),
                 (QStringList{"container audio/x-wav", "container audio/ogg"}));
        QCOMPARE(map.value("audioInputsDescriptions").toStringList(),
                 (QStringList{"input default:", "input alsa:null"}));
        // Twelve keys: the ten checked here plus the two lists whose sizes machineRecorderSettings
        // compares.
        QCOMPARE(map.size(), 12);
    }

    void settingsSetter_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("quality");
        QTest::addColumn<bool>("warns");

        // The quality a fresh QAudioEncoderSettings holds, which the fake keeps when
        // setAudioSettings is never called.
        const int untouched = QAudioEncoderSettings().quality();
        QTest::newRow("empty") << QVariantMap() << "setAudioRecordSettingsDone"
                               << "audio/x-wav" << "default:" << untouched << false;
        // The quality word is matched without regard to case: "VERYHIGH" and "verylow" both work.
        QTest::newRow("VERYHIGH") << QVariantMap{{"quality", "VERYHIGH"}} << "setAudioRecordSettingsDone"
                                  << "audio/x-wav" << "default:" << 4 << false;
        QTest::newRow("verylow") << QVariantMap{{"quality", "verylow"}} << "setAudioRecordSettingsDone"
                                 << "audio/x-wav" << "default:" << 0 << false;
        QTest::newRow("unknown word") << QVariantMap{{"quality", "superb"}} << "setAudioRecordSettingsDone"
                                      << "audio/x-wav" << "default:" << 3 << true;
        QTest::newRow("number") << QVariantMap{{"quality", 1}} << "setAudioRecordSettingsDone"
                                << "audio/x-wav" << "default:" << 3 << true;
        QTest::newRow("container and input")
            << QVariantMap{{"container", "audio/ogg"}, {"audioInput", "alsa:null"}, {"quality", "low"}}
            << "setAudioRecordSettingsDone" << "audio/ogg" << "alsa:null" << 1 << false;
        // An unknown container refuses the whole call: the input and quality are not applied and
        // setAudioSettings is not called.
        QTest::newRow("unknown container stops all")
            << QVariantMap{{"container", "video/none"}, {"audioInput", "alsa:null"}, {"quality", "low"}}
            << "setAudioRecordSettingsError" << "audio/x-wav" << "default:" << untouched << false;
        // The container is applied before the input is checked, so it stays when the input is
        // refused.
        QTest::newRow("unknown input keeps the container")
            << QVariantMap{{"container", "audio/ogg"}, {"audioInput", "hw:9"}, {"quality", "low"}}
            << "setAudioRecordSettingsError" << "audio/ogg" << "default:" << untouched << false;
        // An empty input is accepted and handed to the recorder as is.
        QTest::newRow("empty input: the recorder's default")
            << QVariantMap{{"audioInput", ""}, {"quality", "low"}} << "setAudioRecordSettingsDone"
            << "audio/x-wav" << "" << 1 << false;
        QTest::newRow("unknown codec")
            << QVariantMap{{"codec", "audio/x-bogus"}, {"quality", "low"}}
            << "setAudioRecordSettingsError" << "audio/x-wav" << "default:" << untouched << false;
        QTest::newRow("empty container and codec: the back end's choice")
            << QVariantMap{{"container", ""}, {"codec", ""}, {"quality", "low"}}
            << "setAudioRecordSettingsDone" << "" << "default:" << 1 << false;
    }
    void settingsSetter()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(QString, answer);
        QFETCH(QString, container);
        QFETCH(QString, input);
        QFETCH(int, quality);
        QFETCH(bool, warns);

        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        if (warns)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Unhandled encoding quality: "));
        service.setAudioRecordSettings("set", settings);
        QCOMPARE(answers.callbacks(), QStringList{answer});
        QCOMPARE(answers.first(answer), (QVariantMap{{"uuid", "set"}}));
        QCOMPARE(recorder->containerFormat(), container);
        QCOMPARE(recorder->audioInput(), input);
        QCOMPARE(int(recorder->audioSettings().quality()), quality);
        // setAudioSettings runs once when the call is answered Done, and never when it is answered
        // Error.
        QCOMPARE(recorder->setAudioSettingsCalls, answer == "setAudioRecordSettingsDone" ? 1 : 0);
    }

    void encoderValuesAreHandedOver()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.setAudioRecordSettings("set", {{"codec", "audio/x-vorbis"}, {"bitRate", "64000"},
                                               {"channelCount", 2}, {"sampleRate", 22050}});
        QCOMPARE(answers.names, QStringList{"setAudioRecordSettingsDone"});
        const QAudioEncoderSettings s = recorder->audioSettings();
        QCOMPARE(s.codec(), QString("audio/x-vorbis"));
        QCOMPARE(s.bitRate(), 64000);
        QCOMPARE(s.channelCount(), 2);
        QCOMPARE(s.sampleRate(), 22050);
    }

    void statusSetter_data()
    {
        QTest::addColumn<QVariantMap>("status");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<double>("volume");
        QTest::addColumn<bool>("muted");
        QTest::newRow("empty") << QVariantMap() << "setAudioRecordStatusDone" << 1.0 << false;
        // State 3 refuses the call, so the volume of 0 in the same map is not applied.
        QTest::newRow("state 3") << QVariantMap{{"state", 3}, {"volume", 0}} << "setAudioRecordStatusError"
                                 << 1.0 << false;
        QTest::newRow("half volume") << QVariantMap{{"volume", 0.5}} << "setAudioRecordStatusDone"
                                     << 0.5 << false;
        QTest::newRow("volume as text") << QVariantMap{{"volume", "0.25"}} << "setAudioRecordStatusDone"
                                        << 0.25 << false;
        QTest::newRow("volume 0") << QVariantMap{{"volume", 0}} << "setAudioRecordStatusDone" << 0.0 << false;
        QTest::newRow("volume not a number") << QVariantMap{{"volume", "loud"}, {"muted", true}}
                                             << "setAudioRecordStatusError" << 1.0 << false;
        QTest::newRow("volume null") << QVariantMap{{"volume", QVariant()}} << "setAudioRecordStatusError"
                                     << 1.0 << false;
        QTest::newRow("negative volume") << QVariantMap{{"volume", -0.5}} << "setAudioRecordStatusError"
                                         << 1.0 << false;
        QTest::newRow("volume infinite") << QVariantMap{{"volume", qInf()}} << "setAudioRecordStatusError"
                                         << 1.0 << false;
        // A volume above 1 is accepted as given.
        QTest::newRow("volume and muted") << QVariantMap{{"volume", 2}, {"muted", true}}
                                          << "setAudioRecordStatusDone" << 2.0 << true;
        // Keys are matched with case: "Volume" is ignored and the call still succeeds.
        QTest::newRow("unknown keys") << QVariantMap{{"Volume", 0}} << "setAudioRecordStatusDone" << 1.0 << false;
    }
    void statusSetter()
    {
        QFETCH(QVariantMap, status);
        QFETCH(QString, answer);
        QFETCH(double, volume);
        QFETCH(bool, muted);
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.setAudioRecordStatus("set", status);
        QCOMPARE(answers.callbacks(), QStringList{answer});
        QCOMPARE(answers.first(answer), (QVariantMap{{"uuid", "set"}}));
        QCOMPARE(recorder->volume(), volume);
        QCOMPARE(recorder->isMuted(), muted);
        // No row starts a recording.
        QCOMPARE(recorder->state(), QMediaRecorder::StoppedState);
    }

    // The Qt Multimedia recorder of this machine answers a settings request
    // with lists that match their descriptions.
    void machineRecorderSettings()
    {
        // An empty maker gives the plugin the machine's recorder.
        AudioRecorderFactory::setMaker({});
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.initializePlugin("init", "AudioRecorder", {});
        service.audioRecordSettings("g");
        // The fake maker is put back for the tests that follow; unlike the first one, it does not
        // count.
        AudioRecorderFactory::setMaker([this](QObject* parent) -> IAudioRecorder* {
            recorder = new FakeAudioRecorder(parent);
            return recorder;
        });
        QCOMPARE(answers.names, (QStringList{"initializePluginDone", "audioRecordSettingsDone"}));
        const QVariantMap map = answers.maps.last();
        // Only the sizes are compared, since the machine's lists differ from one machine to
        // another.
        QCOMPARE(map.value("codecDescriptions").toStringList().size(), map.value("codecs").toStringList().size());
        QCOMPARE(map.value("containerDescriptions").toStringList().size(),
                 map.value("containers").toStringList().size());
        QCOMPARE(map.value("audioInputsDescriptions").toStringList().size(),
                 map.value("audioInputs").toStringList().size());
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestAudioRecording)
#include "tst_audiorecording.moc"
