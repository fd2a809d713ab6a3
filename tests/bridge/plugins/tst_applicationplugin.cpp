// The application plugin (held application events) and the page method
// initializePlugin, branch by branch.

#include "bridge/JSInterface.h"
#include "bridge/plugins/CApplication.h"
#include "bridge/plugins/CTask.h"
#include "core/PathsManager.h"
#include "core/QMLFileOpenEvent.h"
#include "core/Singleton.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/ServiceTestCase.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

namespace {

// Wraps a file-open event for the given URL the way the application delivers it to the service
// object and the plugin.
QMLEvent openEvent(const QString& url)
{
    return QMLEvent(new QMLFileOpenEvent(QUrl(url)));
}

// Collects the "url" of each "applicationEvent" answer in the order sent, skipping answers of any
// other name.
QStringList eventUrls(const PageAnswers& answers)
{
    QStringList urls;
    for (int i = 0; i < answers.names.size(); ++i) {
        if (answers.names.at(i) == "applicationEvent")
            urls << answers.maps.at(i).value("url").toUrl().toString();
    }
    return urls;
}

} // namespace

// service and answers come from ServiceTestCase; the tests here read answer names and maps in the
// order they were sent.
class TestApplicationPlugin : public ServiceTestCase
{
    Q_OBJECT

private:
    // Holds the storage folder and the Storage plugin's database files; QTemporaryDir removes it
    // when the test object goes.
    QTemporaryDir sandbox;

private slots:
    // localStoragePath must point into the sandbox before any test starts a Storage plugin, so no
    // file lands outside it.
    void initTestCase()
    {
        QVERIFY(sandbox.isValid());
        QVERIFY(QDir().mkpath(sandbox.filePath("storage")));
        Singleton<PathsManager>::instance()->set("localStoragePath", sandbox.filePath("storage"));
    }

    // Each plugin gets its own 36-character id, and finalize() returns a null result.
    void pluginIdsAreFresh()
    {
        CApplication a;
        CApplication b;
        QCOMPARE(a.getId().size(), 36);
        QVERIFY(a.getId() != b.getId());
        QVERIFY(a.finalize().isNull());
    }

    // Events before "Application" are held, then sent oldest first ahead of
    // "initializePluginDone"; later ones go straight out, each once.
    void eventsHeldUntilTheApplicationPluginStarts()
    {
        // No plugin has started yet, so both events are held and nothing reaches the page.
        emit service->applicationEvent(openEvent("file:///a.pdf"));
        emit service->applicationEvent(openEvent("file:///b.pdf"));
        QCOMPARE(answers->names, QStringList());

        // initializePlugin returns before answering: the start finishes on a worker and is
        // answered later from the event loop, hence the wait of up to 30 s.
        service->initializePlugin("app", "Application", QVariantMap());
        QCOMPARE(answers->names, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(answers->count("initializePluginDone") == 1, 30000);
        QCOMPARE(answers->names, (QStringList{"applicationEvent", "applicationEvent", "initializePluginDone"}));
        // The done answer carries only the uuid and the version map.
        QCOMPARE(answers->maps.at(2),
                 (QVariantMap{{"uuid", "app"}, {"version", QVariantMap{{"semver", "1.7.5"}}}}));
        const QVariantMap first = answers->maps.at(0);
        // QVariantMap keys come back sorted, so this checks that an event answer has exactly these
        // three keys.
        QCOMPARE(first.keys(), (QStringList{"className", "type", "url"}));
        QCOMPARE(first.value("className").toString(), QStringLiteral("QMLFileOpenEvent"));
        QCOMPARE(eventUrls(*answers), (QStringList{"file:///a.pdf", "file:///b.pdf"}));

        // Once started, an event is answered during the emit itself, with no waiting.
        emit service->applicationEvent(openEvent("file:///c.pdf"));
        QCOMPARE(answers->names.size(), 4);
        QCOMPARE(eventUrls(*answers), (QStringList{"file:///a.pdf", "file:///b.pdf", "file:///c.pdf"}));

        // A second start answers again and repeats no event.
        service->initializePlugin("again", "Application", QVariantMap());
        QTRY_VERIFY_WITH_TIMEOUT(answers->count("initializePluginDone") == 2, 30000);
        QCOMPARE(eventUrls(*answers).size(), 3);
        QCOMPARE(answers->find("initializePluginDone", "again").value("version"),
                 QVariant(QVariantMap{{"semver", "1.7.5"}}));
        // Lets queued cleanup run, so the registry is empty only once finished tasks have been
        // removed.
        QCoreApplication::processEvents();
        QVERIFY(service->applicationPlugin().taskRegistry().isEmpty());
    }

    // An event that comes after the worker has marked the plugin started but
    // before the start reaches the GUI thread waits behind the held ones.
    void eventDuringTheStartKeepsItsPlace()
    {
        // A plugin of its own, outside the service object, so the test controls when the start
        // task runs and resolves.
        CApplication plugin;
        QStringList urls;
        connect(&plugin, &CApplication::invokeJSCall, this, [&](QString name, QVariantMap map) {
            QCOMPARE(name, QStringLiteral("applicationEvent"));
            urls << map.value("url").toUrl().toString();
        });
        plugin.applicationEvent(openEvent("file:///1"));
        plugin.applicationEvent(openEvent("file:///2"));

        QSharedPointer<Task::CTask> task = plugin.initialize().staticCast<Task::CTask>();
        bool done = false;
        connect(task.data(), &Task::CTask::onResolved, task.data(), [&](QSharedPointer<IResponse> r) {
            QCOMPARE(r->data(), QVariantMap());
            done = true;
        });
        // waitForDone returns once the worker has finished, while its resolution is still queued
        // for the GUI thread. Event 3 therefore arrives in that gap and must be held, so no url
        // has been sent yet.
        Task::CTask::run(task, plugin.taskRegistry());
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        plugin.applicationEvent(openEvent("file:///3"));
        QCOMPARE(urls, QStringList());

        // QTRY processes events until the resolution arrives; the held events then go out oldest
        // first, with 3 behind 1 and 2.
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
        QCOMPARE(urls, (QStringList{"file:///1", "file:///2", "file:///3"}));
        plugin.applicationEvent(openEvent("file:///4"));
        QCOMPARE(urls.size(), 4);
        QCOMPARE(urls.last(), QStringLiteral("file:///4"));
    }

    // The page's method, for every branch that answers during the call.
    void initializePluginAnswers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("callback");
        // A QVariant column, so rows that expect no code leave it invalid and the expected map
        // gets no "code" key.
        QTest::addColumn<QVariant>("code");
        const QVariant none;
        // Names match only in their exact case: "storage" fails like an unknown or empty name,
        // with code 607.
        QTest::newRow("unknown") << "Printer" << "initializePluginFail" << QVariant(607);
        QTest::newRow("empty") << "" << "initializePluginFail" << QVariant(607);
        QTest::newRow("lower case") << "storage" << "initializePluginFail" << QVariant(607);
        QTest::newRow("FileDownloader") << "FileDownloader" << "initializePluginDone" << none;
        QTest::newRow("FileSystem") << "FileSystem" << "initializePluginDone" << none;
        QTest::newRow("Hardware") << "Hardware" << "initializePluginDone" << none;
        QTest::newRow("Zip") << "Zip" << "initializePluginDone" << none;
        QTest::newRow("Archive") << "Archive" << "initializePluginDone" << none;
        QTest::newRow("Network") << "Network" << "initializePluginDone" << none;
        QTest::newRow("Storage") << "Storage" << "initializePluginDone" << none;
    }

    void initializePluginAnswers()
    {
        QFETCH(QString, name);
        QFETCH(QString, callback);
        QFETCH(QVariant, code);
        // The extra "ignored" entry in the params must not change the answer. Each of these
        // branches answers during the call, so the names are compared with no waiting.
        service->initializePlugin("u1", name, QVariantMap{{"ignored", 1}});
        QCOMPARE(answers->names, QStringList{callback});
        QVariantMap expected{{"uuid", "u1"}};
        if (code.isValid())
            expected.insert("code", code);
        QCOMPARE(answers->maps.first(), expected);
    }

    void storageOpensTheGivenFileOrTheLocalOne()
    {
        // Storage opens the file named by "path"; the file existing afterwards and saveDBItem
        // answering done show that the database is usable.
        const QString own = sandbox.filePath("own.db");
        service->initializePlugin("p", "Storage", QVariantMap{{"path", own}});
        QCOMPARE(answers->names.last(), QStringLiteral("initializePluginDone"));
        QVERIFY(QFileInfo(own).isFile());
        service->saveDBItem("s", "k", "v");
        QCOMPARE(answers->names.last(), QStringLiteral("saveDBItemDone"));

        // Removing the default file first means its existence afterwards proves this start created
        // it in the storage folder.
        QFile::remove(sandbox.filePath("storage/temp"));
        service->initializePlugin("d", "Storage", QVariantMap());
        QCOMPARE(answers->names.last(), QStringLiteral("initializePluginDone"));
        QVERIFY(QFileInfo(sandbox.filePath("storage/temp")).isFile());
    }

    void storageThatCannotOpenFailsWithoutCode_data()
    {
        QTest::addColumn<QVariantMap>("params");
        QTest::addColumn<QString>("storageFolder");
        // Three ways to fail: a folder that does not exist, an empty path, and no "path" with no
        // storage folder set.
        QTest::newRow("folder missing") << QVariantMap{{"path", sandbox.filePath("missing/x/y.db")}} << "storage";
        QTest::newRow("empty path") << QVariantMap{{"path", ""}} << "storage";
        QTest::newRow("no storage folder") << QVariantMap() << "";
    }

    void storageThatCannotOpenFailsWithoutCode()
    {
        QFETCH(QVariantMap, params);
        QFETCH(QString, storageFolder);
        PathsManager* paths = Singleton<PathsManager>::instance();
        // An empty storageFolder column sets a null path, which leaves the plugin no local folder.
        paths->set("localStoragePath", storageFolder.isEmpty() ? QString() : sandbox.filePath(storageFolder));
        service->initializePlugin("bad", "Storage", params);
        // The path is restored before any check, because a failing QCOMPARE returns at once and
        // would leave later tests without the storage folder.
        paths->set("localStoragePath", sandbox.filePath("storage"));
        QCOMPARE(answers->names, QStringList{"initializePluginFail"});
        // Unlike an unknown name, a Storage start that cannot open answers fail with only the uuid
        // and no "code".
        QCOMPARE(answers->maps.first(), (QVariantMap{{"uuid", "bad"}}));
    }

    void audioRecorderAnswersDone()
    {
        // "AudioRecorder" is not in the table above, yet it answers done during the call with only
        // the uuid.
        service->initializePlugin("rec", "AudioRecorder", QVariantMap());
        QCOMPARE(answers->names, QStringList{"initializePluginDone"});
        QCOMPARE(answers->maps.first(), (QVariantMap{{"uuid", "rec"}}));
    }
};

// QTEST_MAIN builds the application object for the modules linked, so the event loop that delivers
// answers exists.
QTEST_MAIN(TestApplicationPlugin)
#include "tst_applicationplugin.moc"
