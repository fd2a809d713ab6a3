// Audio recording on this machine's own Qt Multimedia recorder (silence from
// its default input when there is no microphone): recordings that follow
// one another at once each end under their own identifier with their own
// file written; settings are refused only for names the recorder does not
// offer, and those given during a recording are used for the next one.

#include "bridge/JSInterface.h"
#include "bridge/services/AudioRecorderFactory.h"
#include "bridge/services/CAudioRecorder.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/Plants.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

namespace {

const int kRecorderTimeoutMs = 30000;

// The answers of one callback under one identifier.
int countFor(const PageAnswers& answers, const QString& name, const QString& uuid)
{
    int count = 0;
    for (const QVariantMap& map : answers.all(name))
        count += map.value("uuid").toString() == uuid ? 1 : 0;
    return count;
}

} // namespace

class TestMachineRecorder : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir contents;
    // What each "recordAudioDone" found at the name it gives, when it went
    // out, by identifier.
    QMap<QString, QByteArray> atDone;

    // A service with its "AudioRecorder" plugin on the machine's recorder.
    void initializeRecorder(JSInterface& service)
    {
        PageAnswers answers(service);
        service.initializePlugin("init", "AudioRecorder", {});
        QCOMPARE(answers.names, QStringList{"initializePluginDone"});
        // The machine's own recorder, not a stand-in.
        QVERIFY(service.findChild<CAudioRecorder*>());
        atDone.clear();
        connect(&service, &JSInterface::invokeJSCall, this, [this](const QString& callback, QVariantMap& map) {
            if (callback != "recordAudioDone")
                return;
            QFile file(map.value("outputLocation").toUrl().toLocalFile());
            atDone.insert(map.value("uuid").toString(), file.open(QIODevice::ReadOnly) ? file.readAll() : "missing");
        });
    }

    // The file the machine's recorder writes is the program's own, never
    // the page's: nothing is at the page's name while it records.
    void verifyRecordingElsewhere(JSInterface& service, const QString& file)
    {
        const QString recordingInto = service.findChild<CAudioRecorder*>()->outputLocation().toLocalFile();
        QVERIFY2(!recordingInto.startsWith(contents.path()), qPrintable(recordingInto));
        QVERIFY(QFileInfo(recordingInto).isFile());
        QVERIFY(!QFileInfo::exists(contents.filePath(file)));
    }

    // Waits until the recording under `uuid` is under way and has recorded
    // something.
    void waitUntilRecording(PageAnswers& answers, const QString& uuid)
    {
        QTRY_VERIFY_WITH_TIMEOUT(countFor(answers, "recordAudioStarted", uuid) == 1, kRecorderTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (int i = answers.names.size() - 1; i >= 0; --i)
                    if (answers.names.at(i) == "audioRecordStatusChanged"
                        && answers.maps.at(i).value("uuid").toString() == uuid
                        && answers.maps.at(i).value("duration").toLongLong() > 0)
                        return true;
                return false;
            }(),
            kRecorderTimeoutMs);
    }

    // Checks that `uuid` ended exactly once, with "recordAudioDone" naming a
    // file that was written.
    void verifyDone(const PageAnswers& answers, const QString& uuid, const QString& file)
    {
        QCOMPARE(countFor(answers, "recordAudioDone", uuid), 1);
        QCOMPARE(countFor(answers, "recordAudioError", uuid), 0);
        const QVariantMap done = answers.find("recordAudioDone", uuid);
        QCOMPARE(done.value("outputLocation").toUrl(), QUrl::fromLocalFile(contents.filePath(file)));
        const QFileInfo info(contents.filePath(file));
        QVERIFY2(info.isFile() && info.size() > 0, qPrintable(file + " was not written"));
        // Already there, whole, when the page was told.
        QFile written(contents.filePath(file));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(atDone.value(uuid) == written.readAll());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(contents.isValid());
        Singleton<PathsManager>::instance()->set("contentsPath", contents.path());
        AudioRecorderFactory::setMaker({});
    }

    // Start, start again at once (or after a stop asked for just before),
    // stop: two files, two ends, each under its own identifier.
    void recordingsInARow_data()
    {
        QTest::addColumn<bool>("stopFirst");
        QTest::addColumn<bool>("waitForTheFirst");
        QTest::newRow("record again while recording") << false << true;
        QTest::newRow("stop, then record at once") << true << true;
        QTest::newRow("record twice at once") << false << false;
        QTest::newRow("stop while starting, then record at once") << true << false;
    }
    void recordingsInARow()
    {
        QFETCH(bool, stopFirst);
        QFETCH(bool, waitForTheFirst);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]+"), "-");
        const QString one = tag + "-one.wav";
        const QString two = tag + "-two.wav";
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);

        service.recordAudio("first", one);
        if (waitForTheFirst)
            waitUntilRecording(answers, "first");
        if (stopFirst) {
            service.setAudioRecordStatus("stop", {{"state", 0}});
            QCOMPARE(answers.last("setAudioRecordStatusDone").value("uuid").toString(), QString("stop"));
        }
        service.recordAudio("second", two);
        waitUntilRecording(answers, "second");
        verifyRecordingElsewhere(service, two);
        service.setAudioRecordStatus("stop", {{"state", 0}});
        QTRY_VERIFY_WITH_TIMEOUT(countFor(answers, "recordAudioDone", "second") == 1, kRecorderTimeoutMs);

        QCOMPARE(answers.callbacks().filter("recordAudio"),
                 (QStringList{"recordAudioStarted", "recordAudioDone", "recordAudioStarted", "recordAudioDone"}));
        QCOMPARE(answers.all("recordAudioStarted").at(0).value("uuid").toString(), QString("first"));
        QCOMPARE(answers.all("recordAudioStarted").at(1).value("uuid").toString(), QString("second"));
        verifyDone(answers, "first", one);
        verifyDone(answers, "second", two);
    }

    // A recordAudio that fails at once stops the running recording, which
    // still ends under its own identifier.
    void failingRecordKeepsTheRunningIdentifier()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.recordAudio("running", "running.wav");
        waitUntilRecording(answers, "running");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot record into"));
        service.recordAudio("failing", "no-such-folder/take.wav");
        QCOMPARE(answers.last("recordAudioError").value("uuid").toString(), QString("failing"));
        QTRY_VERIFY_WITH_TIMEOUT(answers.count("recordAudioDone") == 1, kRecorderTimeoutMs);
        verifyDone(answers, "running", "running.wav");
        QCOMPARE(answers.count("recordAudioError"), 1);
        QVERIFY(!QFile::exists(contents.filePath("no-such-folder")));
    }

    // The machine's recorder opens its file by name on the GUI thread: a
    // FIFO there (or behind a link) would block the service for good, a
    // device would be written into. Both are refused at once and stay as
    // they were; the recorder records into a file after that.
    void nodeIsRefusedAndTheRecorderGoesOn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("behindALink");
        QTest::newRow("fifo") << "fifo" << false;
        QTest::newRow("fifo behind a link") << "fifo" << true;
        QTest::newRow("device") << "device" << false;
        QTest::newRow("device behind a link") << "device" << true;
    }
    void nodeIsRefusedAndTheRecorderGoesOn()
    {
        QFETCH(QString, kind);
        QFETCH(bool, behindALink);
        const QString tag = kind + (behindALink ? "-linked" : "");
        const QString node = contents.filePath(tag + "-node");
        if (!plants::makeNode(kind, node))
            QSKIP("this system does not let the test make the node");
        // A FIFO let through fails the checks below rather than block.
        std::unique_ptr<plants::FifoReader> reader;
        if (kind == QLatin1String("fifo"))
            reader.reset(new plants::FifoReader(node));
        QVERIFY(!reader || reader->isOpen());
        const QByteArray before = plants::describe(node);
        QString name = tag + "-node";
        if (behindALink) {
            name = tag + "-link.wav";
            QVERIFY(QFile::link(node, contents.filePath(name)));
        }
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Write refused: " + QRegularExpression::escape(contents.path())));
        service.recordAudio("node", name);
        QCOMPARE(answers.callbacks(), QStringList{"recordAudioError"});
        QCOMPARE(answers.first("recordAudioError").value("uuid").toString(), QString("node"));
        QCOMPARE(plants::describe(node), before);

        service.recordAudio("file", tag + "-after.wav");
        waitUntilRecording(answers, "file");
        service.setAudioRecordStatus("stop", {{"state", 0}});
        QTRY_VERIFY_WITH_TIMEOUT(countFor(answers, "recordAudioDone", "file") == 1, kRecorderTimeoutMs);
        verifyDone(answers, "file", tag + "-after.wav");
        QCOMPARE(countFor(answers, "recordAudioStarted", "node"), 0);
        QCOMPARE(plants::describe(node), before);
    }

    // A recording started again through the status setter (once the file
    // of the one before is gone) records into a file of the program's own
    // as well and ends at the page's name. Either way the file gets the
    // mode of a new file, 0666 less the umask, not the 0600 of the file the
    // back end recorded into.
    void recordingEndsAtThePagesNameAsANewFile_data()
    {
        QTest::addColumn<bool>("startedAgain");
        QTest::newRow("recordAudio") << false;
        QTest::newRow("started again by the status setter") << true;
    }
    void recordingEndsAtThePagesNameAsANewFile()
    {
        QFETCH(bool, startedAgain);
        const QString file = startedAgain ? "new-again.wav" : "new.wav";
        const mode_t umaskBefore = ::umask(027);
        const auto restoreUmask = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        QString uuid = "r";
        service.recordAudio(uuid, file);
        waitUntilRecording(answers, uuid);
        if (startedAgain) {
            service.setAudioRecordStatus("stop", {{"state", 0}});
            QTRY_VERIFY_WITH_TIMEOUT(countFor(answers, "recordAudioDone", uuid) == 1, kRecorderTimeoutMs);
            QVERIFY(QFile::remove(contents.filePath(file)));
            answers.clear();
            service.setAudioRecordStatus("again", {{"state", 1}});
            QCOMPARE(answers.last("setAudioRecordStatusDone").value("uuid").toString(), QString("again"));
            // Started by the setter, the recording has no identifier.
            uuid = QString();
            waitUntilRecording(answers, uuid);
        }
        verifyRecordingElsewhere(service, file);
        service.setAudioRecordStatus("stop", {{"state", 0}});
        QTRY_VERIFY_WITH_TIMEOUT(countFor(answers, "recordAudioDone", uuid) == 1, kRecorderTimeoutMs);
        verifyDone(answers, uuid, file);
        struct stat info;
        QVERIFY(::stat(QFile::encodeName(contents.filePath(file)).constData(), &info) == 0);
        QCOMPARE(int(info.st_mode & 07777), 0640);
    }

    // Started through the status setter before any recording named its
    // file, the machine's recorder would choose a file of its own in the
    // working folder: it is not started, the setter answers its error, and
    // a recording the page names goes as ever after it.
    void setterRecordsOnlyIntoANamedFile()
    {
        QTemporaryDir working;
        QVERIFY(working.isValid());
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(working.path()));
        const auto restore = qScopeGuard([before] { QDir::setCurrent(before); });
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Not recording: no recording has named its file"));
        service.setAudioRecordStatus("s", {{"state", 1}});
        QCOMPARE(answers.callbacks(), QStringList{"setAudioRecordStatusError"});

        service.recordAudio("r", "named.wav");
        waitUntilRecording(answers, "r");
        service.setAudioRecordStatus("stop", {{"state", 0}});
        QTRY_VERIFY_WITH_TIMEOUT(countFor(answers, "recordAudioDone", "r") == 1, kRecorderTimeoutMs);
        verifyDone(answers, "r", "named.wav");
        QCOMPARE(QDir(working.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // The program's end stops a running recording and waits for the
    // recorder to finish the file: a wav file then has its header's sizes.
    void finishRecordingLeavesACompleteFile()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.setAudioRecordSettings("set", {{"container", "audio/x-wav"}, {"codec", "audio/x-raw"}});
        service.recordAudio("r", "finished.wav");
        waitUntilRecording(answers, "r");
        verifyRecordingElsewhere(service, "finished.wav");
        service.finishRecording(kRecorderTimeoutMs);
        QCOMPARE(countFor(answers, "recordAudioDone", "r"), 1);
        QFile file(contents.filePath("finished.wav"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.size() > 44);
        QVERIFY(atDone.value("r") == bytes);
        const auto sizeAt = [&bytes](int at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
        QCOMPARE(bytes.left(4), QByteArray("RIFF"));
        QCOMPARE(qint64(sizeAt(4)), qint64(bytes.size() - 8));
        const int data = bytes.indexOf("data");
        QVERIFY(data > 0);
        // Chunks of the recorder's own may follow the samples.
        const qint64 samples = sizeAt(data + 4);
        QVERIFY2(samples > 0 && data + 8 + samples <= bytes.size(), qPrintable(QString::number(samples)));
    }

    void volumeIsARealNumber()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.setAudioRecordStatus("v", {{"volume", 0.5}});
        QCOMPARE(answers.callbacks(), QStringList{"setAudioRecordStatusDone"});
        service.audioRecordStatus("s");
        QCOMPARE(answers.first("audioRecordStatusDone").value("volume").toDouble(), 0.5);
    }

    // Names the recorder does not offer are refused before they are
    // applied; names from its own lists are taken.
    void settingsOnlyFromTheRecordersLists_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("answer");
        QTest::newRow("unknown container") << "container" << "bogus/x" << "setAudioRecordSettingsError";
        QTest::newRow("unknown input") << "audioInput" << "no-such-input" << "setAudioRecordSettingsError";
        QTest::newRow("unknown codec") << "codec" << "audio/x-bogus" << "setAudioRecordSettingsError";
        QTest::newRow("wav container") << "container" << "audio/x-wav" << "setAudioRecordSettingsDone";
        QTest::newRow("raw codec") << "codec" << "audio/x-raw" << "setAudioRecordSettingsDone";
        QTest::newRow("default input") << "audioInput" << "default:" << "setAudioRecordSettingsDone";
    }
    void settingsOnlyFromTheRecordersLists()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, answer);
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.audioRecordSettings("g");
        const QVariantMap before = answers.first("audioRecordSettingsDone");
        const QString listKey = key == "container" ? "containers" : key == "codec" ? "codecs" : "audioInputs";
        if (answer == "setAudioRecordSettingsDone" && !before.value(listKey).toStringList().contains(value))
            QSKIP("this machine's recorder does not offer it");

        answers.clear();
        service.setAudioRecordSettings("set", {{key, value}});
        QCOMPARE(answers.callbacks(), QStringList{answer});
        service.audioRecordSettings("g2");
        const QVariantMap after = answers.first("audioRecordSettingsDone");
        QCOMPARE(after.value(key).toString(), answer == "setAudioRecordSettingsDone" ? value : before.value(key).toString());
    }

    // The first four bytes of a recorded file: "RIFF" for wav, "OggS" for ogg.
    QByteArray magic(const QString& file)
    {
        QFile recorded(contents.filePath(file));
        return recorded.open(QIODevice::ReadOnly) ? recorded.read(4) : QByteArray();
    }

    // An empty input is the recorder's default: it is taken, reads back as
    // given, and a recording from it is written.
    void emptyInputRecordsFromTheDefault()
    {
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.setAudioRecordSettings("set", {{"audioInput", ""}});
        QCOMPARE(answers.callbacks(), QStringList{"setAudioRecordSettingsDone"});
        service.audioRecordSettings("g");
        QCOMPARE(answers.first("audioRecordSettingsDone").value("audioInput").toString(), QString());

        service.recordAudio("r", "default-input.wav");
        waitUntilRecording(answers, "r");
        service.setAudioRecordStatus("stop", {{"state", 0}});
        QTRY_VERIFY_WITH_TIMEOUT(answers.count("recordAudioDone") == 1, kRecorderTimeoutMs);
        verifyDone(answers, "r", "default-input.wav");
    }

    // A wav file recorded with settings from the recorder's lists. Settings
    // given while it records, or while the recording after it waits for its
    // turn, are taken: the running recording stays as it began, the next
    // one is made with them.
    void settingsDuringARecordingTakeEffectNextTime_data()
    {
        QTest::addColumn<bool>("whileWaiting");
        QTest::newRow("while recording") << false;
        QTest::newRow("while the next recording waits") << true;
    }
    void settingsDuringARecordingTakeEffectNextTime()
    {
        QFETCH(bool, whileWaiting);
        const QString tag = whileWaiting ? "waiting" : "running";
        JSInterface service(nullptr);
        initializeRecorder(service);
        PageAnswers answers(service);
        service.audioRecordSettings("g");
        const QVariantMap offered = answers.first("audioRecordSettingsDone");
        for (const char* container : {"audio/x-wav", "audio/ogg"})
            if (!offered.value("containers").toStringList().contains(container))
                QSKIP("this machine's recorder does not offer wav and ogg");
        for (const char* codec : {"audio/x-raw", "audio/x-vorbis"})
            if (!offered.value("codecs").toStringList().contains(codec))
                QSKIP("this machine's recorder does not offer raw and vorbis");
        service.setAudioRecordSettings("set", {{"container", "audio/x-wav"}, {"codec", "audio/x-raw"}});
        QCOMPARE(answers.last("setAudioRecordSettingsDone").value("uuid").toString(), QString("set"));

        service.recordAudio("first", tag + "-first.wav");
        waitUntilRecording(answers, "first");
        if (whileWaiting) {
            service.recordAudio("second", tag + "-second.ogg");
            QCOMPARE(countFor(answers, "recordAudioStarted", "second"), 0);
        }
        answers.clear();
        service.setAudioRecordSettings("during", {{"container", "audio/ogg"}, {"codec", "audio/x-vorbis"},
                                                  {"audioInput", offered.value("defaultAudioInput")}});
        QCOMPARE(answers.callbacks(), QStringList{"setAudioRecordSettingsDone"});
        service.audioRecordSettings("g2");
        const QVariantMap after = answers.first("audioRecordSettingsDone");
        QCOMPARE(after.value("container").toString(), QString("audio/ogg"));
        QCOMPARE(after.value("codec").toString(), QString("audio/x-vorbis"));

        if (!whileWaiting) {
            service.setAudioRecordStatus("stop", {{"state", 0}});
            QTRY_VERIFY_WITH_TIMEOUT(countFor(answers, "recordAudioDone", "first") == 1, kRecorderTimeoutMs);
            service.recordAudio("second", tag + "-second.ogg");
        }
        waitUntilRecording(answers, "second");
        service.setAudioRecordStatus("stop", {{"state", 0}});
        QTRY_VERIFY_WITH_TIMEOUT(countFor(answers, "recordAudioDone", "second") == 1, kRecorderTimeoutMs);
        verifyDone(answers, "first", tag + "-first.wav");
        verifyDone(answers, "second", tag + "-second.ogg");
        QCOMPARE(magic(tag + "-first.wav"), QByteArray("RIFF"));
        QCOMPARE(magic(tag + "-second.ogg"), QByteArray("OggS"));
    }
};

QTEST_GUILESS_MAIN(TestMachineRecorder)
#include "tst_machinerecorder.moc"
