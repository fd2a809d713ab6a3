// Media playback through the service object with the real player on small
// WAV files made here: start and end events under the right identifier, the
// status answer, the setter's fixed order, and unplayable URLs.

#include "bridge/JSInterface.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/TestFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Each test slot builds its own JSInterface and its own PageAnswers recorder, so identifiers and
// player state never carry over between slots. Only the temporary contents folder and its files
// are shared.
class TestMediaPlayback : public QObject
{
    Q_OBJECT

private:
    // Registered as "contentsPath" in initTestCase. It holds short.wav and long.wav, plus bad.wav
    // once unplayableFileIsAnError has run. QTemporaryDir removes it with the test object.
    QTemporaryDir contents;
    // This is the file URL the service is expected to report as currentMedia or media when the
    // page passes the relative name "short.wav".
    QUrl shortUrl;
    QUrl longUrl;

private slots:
    // Runs once before every other slot. Later tests pass bare names such as "short.wav" and
    // expect them to resolve inside this folder, so the path must be registered before any
    // playMedia call.
    void initTestCase()
    {
        QVERIFY(contents.isValid());
        Singleton<PathsManager>::instance()->set("contentsPath", contents.path());
        // The short sound is always played to its end. Each test that starts the long one stops it
        // again with setMediaStatus and state 0.
        QVERIFY(writeFile(contents.filePath("short.wav"), wavSound(300)));
        QVERIFY(writeFile(contents.filePath("long.wav"), wavSound(60000)));
        shortUrl = QUrl::fromLocalFile(contents.filePath("short.wav"));
        longUrl = QUrl::fromLocalFile(contents.filePath("long.wav"));
    }

    // The status answer arrives inside the call, so no waiting is needed. With no playback yet,
    // the state is 0, the stopped state, and both media URLs are empty.
    void statusBeforeAnyPlayback()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.mediaStatus("s1");
        QCOMPARE(answers.names, QStringList{"mediaStatusDone"});
        const QVariantMap map = answers.maps.first();
        QCOMPARE(map.value("uuid").toString(), QString("s1"));
        QCOMPARE(map.value("state").toInt(), 0);
        QVERIFY(map.value("currentMedia").toUrl().isEmpty());
        QVERIFY(map.value("media").toUrl().isEmpty());
        const QStringList keys{"uuid", "position", "duration", "bufferStatus", "state", "mediaStatus",
                               "volume", "isMuted", "currentMedia", "media", "playbackRate",
                               "isSeekable", "notifyInterval"};
        // The size check together with the loop below means the answer has exactly these thirteen
        // keys, no more and no fewer.
        QCOMPARE(QStringList(map.keys()).size(), keys.size());
        for (const QString& key : keys)
            QVERIFY2(map.contains(key), qPrintable(key));
        // In the status answer the volume is an integer. The mediaStatusChanged event in the next
        // test carries it as a double.
        QCOMPARE(map.value("volume").type(), QVariant::Int);
    }

    // A relative name plays that file of the contents folder to its end:
    // one start and one done, both under the call's identifier; afterwards
    // the player's events carry no identifier.
    void relativeNamePlaysToTheEnd()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.playMedia("p1", "short.wav");
        // The timeout is in milliseconds and only bounds the wait. The check passes as soon as the
        // done answer appears.
        QTRY_VERIFY_WITH_TIMEOUT(answers.names.contains("playMediaDone"), 60000);
        QCOMPARE(answers.callbacks(), (QStringList{"playMediaStarted", "playMediaDone"}));
        const QVariantMap started = answers.first("playMediaStarted");
        QCOMPARE(started.value("uuid").toString(), QString("p1"));
        QCOMPARE(started.value("currentMedia").toUrl(), shortUrl);
        const QVariantMap done = answers.first("playMediaDone");
        QCOMPARE(done.value("uuid").toString(), QString("p1"));
        QCOMPARE(done.value("media").toUrl(), shortUrl);

        // A setter call after playback has ended shows that the change event no longer carries
        // "p1": the identifier was spent by the done answer.
        answers.clear();
        service.setMediaStatus("v1", {{"volume", 40}});
        const QVariantMap event = answers.first("mediaStatusChanged");
        QVERIFY(event.value("uuid").toString().isEmpty());
        QCOMPARE(event.value("volume").type(), QVariant::Double);
        QCOMPARE(event.value("volume").toDouble(), 40.0);
        // The setter's own answer is sent after the change event it caused.
        QCOMPARE(answers.names.last(), QString("setMediaStatusDone"));
    }

    // A full file URL is not resolved against the contents folder, yet it ends up as the same URL
    // the player reports.
    void completeUrlIsUsedUnchanged()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.playMedia("p1", longUrl.toString());
        // This is checked right after the call: the start is reported inside playMedia.
        QCOMPARE(answers.first("playMediaStarted").value("currentMedia").toUrl(), longUrl);
        // This stops the long sound before the service is destroyed. State 0 is the stopped state.
        service.setMediaStatus("x", {{"state", 0}});
    }

    // Nothing that cannot be found is reported as started: the page gets
    // "playMediaError" under its identifier, and that identifier is spent.
    void missingMediaIsAnError_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("relative name") << "absent.wav";
        // An absolute path and a file URL outside the contents folder must fail the same way as a
        // relative name.
        QTest::newRow("absolute path") << "/nonexistent-folder/absent.wav";
        QTest::newRow("file URL") << "file:///nonexistent-folder/absent.wav";
        // "." names the contents folder itself: it exists but is a folder, not a file.
        QTest::newRow("a folder") << ".";
        QTest::newRow("empty") << "";
    }
    void missingMediaIsAnError()
    {
        QFETCH(QString, url);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.playMedia("m1", url);
        // The wait lets any late start or done event arrive, so the exact comparison below also
        // catches events sent after the call returned.
        QTest::qWait(200);
        QCOMPARE(answers.callbacks(), QStringList{"playMediaError"});
        const QVariantMap error = answers.first("playMediaError");
        QCOMPARE(error.value("uuid").toString(), QString("m1"));
        // Every row, including the empty one, must give the same error code.
        QCOMPARE(error.value("code").toInt(), int(QMediaPlayer::ResourceError));
        QVERIFY(!error.value("errorString").toString().isEmpty());
        // The media keys are present even though nothing could be played.
        QVERIFY(error.contains("currentMedia"));
        QVERIFY(error.contains("media"));

        answers.clear();
        // The follow-up change event has an empty identifier, which shows that "m1" was spent by
        // the error.
        service.setMediaStatus("v", {{"muted", true}});
        QVERIFY(answers.first("mediaStatusChanged").value("uuid").toString().isEmpty());
    }

    // A file that is there but holds no media ends in "playMediaError" under
    // the call's identifier, and is never reported done.
    void unplayableFileIsAnError()
    {
        // These are 4096 bytes of 'x' with no sound header: the file exists but holds no media.
        QFile bad(contents.filePath("bad.wav"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write(QByteArray(4096, 'x'));
        bad.close();
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.playMedia("b1", "bad.wav");
        // Unlike a missing file, this error arrives after the call returns, so the test waits for
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(answers.names.contains("playMediaError"), 60000);
        const QVariantMap error = answers.first("playMediaError");
        QCOMPARE(error.value("uuid").toString(), QString("b1"));
        // Any error code is accepted here, not one particular code.
        QVERIFY(error.value("code").toInt() != int(QMediaPlayer::NoError));
        QCOMPARE(error.value("media").toUrl(), QUrl::fromLocalFile(contents.filePath("bad.wav")));
        // The wait gives a late done event the chance to show up before the test checks that none
        // came.
        QTest::qWait(200);
        QVERIFY(!answers.names.contains("playMediaDone"));
        QCOMPARE(answers.callbacks().last(), QString("playMediaError"));

        // The identifier is spent; the next playback starts and ends as usual.
        answers.clear();
        service.setMediaStatus("v", {{"volume", 30}});
        QVERIFY(answers.first("mediaStatusChanged").value("uuid").toString().isEmpty());
        answers.clear();
        service.playMedia("p2", "short.wav");
        QTRY_VERIFY_WITH_TIMEOUT(answers.names.contains("playMediaDone"), 60000);
        QCOMPARE(answers.callbacks(), (QStringList{"playMediaStarted", "playMediaDone"}));
        QCOMPARE(answers.first("playMediaDone").value("uuid").toString(), QString("p2"));
    }

    // The player reports its state changes at once, so the whole sequence
    // below is decided inside the calls, whatever the playback's speed.
    void newPlaybackEndsTheRunningOneUnderItsOwnIdentifier()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.playMedia("first", "long.wav");
        service.playMedia("second", "long.wav");
        QCOMPARE(answers.callbacks(), (QStringList{"playMediaStarted", "playMediaDone", "playMediaStarted"}));
        const QStringList callbacks = answers.callbacks();
        // This collects the maps of callback entries in their order, so maps holds exactly the
        // three entries of the callbacks list checked above, skipping interleaved status events.
        QList<QVariantMap> maps;
        for (int i = 0; i < answers.names.size(); ++i)
            if (callbacks.contains(answers.names.at(i)))
                maps << answers.maps.at(i);
        QCOMPARE(maps.at(0).value("uuid").toString(), QString("first"));
        QCOMPARE(maps.at(1).value("uuid").toString(), QString("first"));
        QCOMPARE(maps.at(2).value("uuid").toString(), QString("second"));

        // The stop event of the first playback still carries its identifier.
        const int doneAt = answers.names.indexOf("playMediaDone");
        QCOMPARE(answers.names.at(doneAt - 1), QString("mediaStatusChanged"));
        QCOMPARE(answers.maps.at(doneAt - 1).value("state").toInt(), 0);
        QCOMPARE(answers.maps.at(doneAt - 1).value("uuid").toString(), QString("first"));
        service.setMediaStatus("x", {{"state", 0}});
    }

    // Pausing and resuming never report a second start. The done answer comes from the final stop,
    // under the playback's identifier "p", before that stop's own setter answer.
    void pauseAndResumeStartOnce()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.playMedia("p", "long.wav");
        service.setMediaStatus("pause", {{"state", 2}});
        service.setMediaStatus("resume", {{"state", 1}});
        service.setMediaStatus("pause2", {{"state", 2}});
        service.setMediaStatus("stop", {{"state", 0}});
        QCOMPARE(answers.callbacks(),
                 (QStringList{"playMediaStarted", "setMediaStatusDone", "setMediaStatusDone",
                              "setMediaStatusDone", "playMediaDone", "setMediaStatusDone"}));
        QCOMPARE(answers.first("playMediaDone").value("uuid").toString(), QString("p"));
        QList<int> states;
        // Only status-change events that carry a state are counted. The expected list reads:
        // playing 1, paused 2, playing 1, paused 2, stopped 0.
        for (int i = 0; i < answers.names.size(); ++i)
            if (answers.maps.at(i).contains("state") && answers.names.at(i) == "mediaStatusChanged")
                states << answers.maps.at(i).value("state").toInt();
        QCOMPARE(states, (QList<int>{1, 2, 1, 2, 0}));
    }

    void setterAnswers_data()
    {
        QTest::addColumn<QVariantMap>("status");
        QTest::addColumn<QString>("answer");
        QTest::newRow("empty") << QVariantMap() << "setMediaStatusDone";
        // Unknown keys are ignored, and key names are case-sensitive, so "State" with 9 is not
        // checked.
        QTest::newRow("unknown keys only") << QVariantMap{{"speed", 3}, {"State", 9}} << "setMediaStatusDone";
        // State 3 is outside the three known states 0, 1 and 2, so it fails.
        QTest::newRow("state 3") << QVariantMap{{"state", 3}} << "setMediaStatusError";
        QTest::newRow("volume 150") << QVariantMap{{"volume", 150}} << "setMediaStatusError";
        QTest::newRow("volume 20, muted") << QVariantMap{{"volume", 20}, {"muted", true}} << "setMediaStatusDone";
        QTest::newRow("rate 2") << QVariantMap{{"playbackRate", 2}} << "setMediaStatusDone";
        QTest::newRow("rate 0.5") << QVariantMap{{"playbackRate", 0.5}} << "setMediaStatusDone";
        // A rate given as text is accepted when it parses as a number. "fast" fails even when a
        // valid volume comes with it.
        QTest::newRow("rate as text") << QVariantMap{{"playbackRate", "1.5"}} << "setMediaStatusDone";
        QTest::newRow("rate not a number") << QVariantMap{{"playbackRate", "fast"}, {"volume", 20}}
                                           << "setMediaStatusError";
        QTest::newRow("rate null") << QVariantMap{{"playbackRate", QVariant()}} << "setMediaStatusError";
        QTest::newRow("rate infinite") << QVariantMap{{"playbackRate", qInf()}} << "setMediaStatusError";
        // Zero and negative rates are accepted, while null and infinite rates fail.
        QTest::newRow("rate 0") << QVariantMap{{"playbackRate", 0}} << "setMediaStatusDone";
        QTest::newRow("rate -1") << QVariantMap{{"playbackRate", -1}} << "setMediaStatusDone";
        // The text "0" parses to zero and is accepted. This tells a parse failure apart from a
        // zero result.
        QTest::newRow("rate 0 as text, then volume") << QVariantMap{{"playbackRate", "0"}, {"volume", 20}}
                                                     << "setMediaStatusDone";
        QTest::newRow("interval 250") << QVariantMap{{"notifyInterval", 250}} << "setMediaStatusDone";
        QTest::newRow("stopped stays stopped") << QVariantMap{{"state", 0}} << "setMediaStatusDone";
    }
    void setterAnswers()
    {
        QFETCH(QVariantMap, status);
        QFETCH(QString, answer);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.setMediaStatus("set", status);
        // Exactly one answer is sent, whether done or error, and it carries only the call's
        // identifier.
        QCOMPARE(answers.callbacks(), QStringList{answer});
        QCOMPARE(answers.first(answer), (QVariantMap{{"uuid", "set"}}));
    }

    // The keys are applied in their fixed order and the first that fails
    // ends the call: the state before it stays, the keys after it are never
    // applied, whatever the map's own order.
    void setterStopsAtTheFirstFailure()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.playMedia("p", "long.wav");
        answers.clear();
        // QVariantMap keeps its keys sorted, so the map's own order is muted, notifyInterval,
        // state, volume. The read-back below shows the fixed order instead: state 2 was applied,
        // volume 150 failed, and muted and notifyInterval, which come after volume, were never
        // applied.
        service.setMediaStatus("set", {{"notifyInterval", 321}, {"muted", true}, {"volume", 150},
                                       {"state", 2}});
        QCOMPARE(answers.callbacks(), QStringList{"setMediaStatusError"});
        answers.clear();
        service.mediaStatus("s");
        const QVariantMap status = answers.first("mediaStatusDone");
        QCOMPARE(status.value("state").toInt(), 2);
        QCOMPARE(status.value("isMuted").toBool(), false);
        QVERIFY(status.value("notifyInterval").toInt() != 321);
        // The volume is still 100, its value before the call, because the failing key changed
        // nothing.
        QCOMPARE(status.value("volume").toInt(), 100);
        service.setMediaStatus("x", {{"state", 0}});
    }

    // The rate is a real number of either sign: half speed reads back as
    // half speed, 0 and a backward rate as themselves, on a playback under
    // way as before one.
    void fractionalPlaybackRate_data()
    {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<double>("rate");
        QTest::newRow("before playback, 0.5") << false << 0.5;
        QTest::newRow("playing, 0.5") << true << 0.5;
        QTest::newRow("playing, 0.4") << true << 0.4;
        QTest::newRow("playing, 1.25") << true << 1.25;
        QTest::newRow("before playback, 0") << false << 0.0;
        QTest::newRow("before playback, -2") << false << -2.0;
        QTest::newRow("playing, 0") << true << 0.0;
        QTest::newRow("playing, -1") << true << -1.0;
        QTest::newRow("playing, -0.5") << true << -0.5;
    }
    void fractionalPlaybackRate()
    {
        QFETCH(bool, playing);
        QFETCH(double, rate);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        if (playing) {
            service.playMedia("p", "long.wav");
            // Under way: the player can change the rate of what it plays.
            auto seekable = [&] {
                for (const QVariantMap& event : answers.all("mediaStatusChanged"))
                    if (event.value("isSeekable").toBool())
                        return true;
                return false;
            };
            // The wait bound is 10000 milliseconds.
            QTRY_VERIFY_WITH_TIMEOUT(seekable(), 10000);
        }
        service.setMediaStatus("rate", {{"playbackRate", rate}});
        QCOMPARE(answers.callbacks().last(), QString("setMediaStatusDone"));
        // The rate must read back unchanged both in the change event and in a fresh status answer,
        // for example exactly 0.4 or -0.5.
        QCOMPARE(answers.last("mediaStatusChanged").value("playbackRate").toDouble(), rate);
        service.mediaStatus("s");
        QCOMPARE(answers.first("mediaStatusDone").value("playbackRate").toDouble(), rate);
        service.setMediaStatus("x", {{"state", 0}});
    }

    void openVideoAnswersWithItsIdentifierOnly()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        // openVideo is called through the meta-object by name, so it must be invokable. The call
        // returning true shows the name and argument types matched.
        QVERIFY(QMetaObject::invokeMethod(&service, "openVideo", Q_ARG(QString, "o"),
                                          Q_ARG(QString, "whatever.mp4")));
        // The answer comes inside the call, it is the only answer, and it carries only the
        // identifier.
        QCOMPARE(answers.names, QStringList{"openVideoFinish"});
        QCOMPARE(answers.maps.first(), (QVariantMap{{"uuid", "o"}}));
    }
};

// The test runs with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestMediaPlayback)
#include "tst_mediaplayback.moc"
