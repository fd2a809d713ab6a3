// The service object's core: initialize/finalize, application state, the two
// file dialogs, and answers of the storage reaching the page through it.

#include "bridge/JSInterface.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/ServiceTestCase.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// Acts on the next file dialog once it is open (it runs its own event loop).
void onNextFileDialog(std::function<void(QFileDialog*)> act)
{
    // The dialog call blocks in its own event loop, so this timer polls every 10 ms from inside
    // that loop; it must be armed before the call, and it keeps polling until a file dialog is the
    // active modal widget.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // A modal widget that is not a QFileDialog leaves the timer running.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopping before act runs it exactly once; the timer deletes itself afterwards.
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start();
}

} // namespace

// service and answers come from ServiceTestCase; the exact list comparisons below show answers
// start empty in each test function.
class TestJSInterface : public ServiceTestCase
{
    Q_OBJECT

private:
    QTemporaryDir sandbox;

private slots:
    // Tests that change localStoragePath put this folder back.
    void initTestCase()
    {
        QVERIFY(sandbox.isValid());
        QDir().mkpath(sandbox.filePath("storage"));
        Singleton<PathsManager>::instance()->set("localStoragePath", sandbox.filePath("storage"));
    }

    void initializeOpensTheStorageEveryTime()
    {
        // A second initialize opens the storage again and still answers initializeDone; the last
        // answer carries its own uuid and version 1.7.5.
        service->initialize("i1");
        service->initialize("i2");
        QCOMPARE(answers->names, (QStringList{"initializeDone", "initializeDone"}));
        const QVariantMap expected{{"uuid", "i2"}, {"version", QVariantMap{{"semver", "1.7.5"}}}};
        QCOMPARE(answers->maps.last(), expected);
        // Opening the storage creates a file named temp in the storage folder.
        QVERIFY(QFileInfo(sandbox.filePath("storage/temp")).isFile());

        service->finalize("f");
        QCOMPARE(answers->names.last(), QStringLiteral("finalizeDone"));
        QCOMPARE(answers->maps.last(), (QVariantMap{{"uuid", "f"}}));
    }

    // A path that is a file and an empty path each give initializeError carrying only the uuid.
    void storageThatCannotOpenIsInitializeError()
    {
        // A file where the storage folder should be.
        QFile blocker(sandbox.filePath("blocked"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        PathsManager* paths = Singleton<PathsManager>::instance();
        paths->set("localStoragePath", sandbox.filePath("blocked"));
        service->initialize("bad");
        paths->set("localStoragePath", QString());
        service->initialize("none");
        // Restored before the checks, since a failing QCOMPARE returns at once and would leave the
        // bad path for later tests.
        paths->set("localStoragePath", sandbox.filePath("storage"));
        QCOMPARE(answers->names, (QStringList{"initializeError", "initializeError"}));
        QCOMPARE(answers->maps.first(), (QVariantMap{{"uuid", "bad"}}));
    }

    void storageAnswersReachThePageThroughTheServiceObject()
    {
        service->initialize("i");
        // Values saved as 3 and true are read back as the strings "3" and "true".
        service->saveDBItems("s", QVariantMap{{"a", 3}, {"b", true}});
        service->loadDBItems("l", QStringList{"a", "b"});
        service->loadDBItem("one", "a");
        // A missing key still answers loadDBItemDone, with the uuid and no data entry.
        service->loadDBItem("missing", "zzz");
        // The bound 7 fills the ?, giving data as a list of rows, each a map of column name to
        // value: [{v: 7}].
        service->dbSql("q", "select ? as v", QVariantList{7});
        // In this sequence, with nothing else done, commit answers dbCommitError.
        service->dbCommit("c");
        QCOMPARE(answers->names, (QStringList{"initializeDone", "saveDBItemsDone", "loadDBItemsDone",
                                             "loadDBItemDone", "loadDBItemDone", "dbSqlDone",
                                             "dbCommitError"}));
        QCOMPARE(answers->maps.at(1), (QVariantMap{{"uuid", "s"}}));
        QCOMPARE(answers->maps.at(2), (QVariantMap{{"uuid", "l"}, {"data", QVariantMap{{"a", "3"}, {"b", "true"}}}}));
        QCOMPARE(answers->maps.at(3), (QVariantMap{{"uuid", "one"}, {"data", "3"}}));
        QCOMPARE(answers->maps.at(4), (QVariantMap{{"uuid", "missing"}}));
        QCOMPARE(answers->maps.at(5).value("data").toList().value(0).toMap().value("v").toInt(), 7);
    }

    void applicationState()
    {
        // state_code is the integer of the argument: Qt::ApplicationActive is 4.
        service->applicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(answers->names.last(), QStringLiteral("applicationStateChanged"));
        QCOMPARE(answers->maps.last(), (QVariantMap{{"state_code", 4}}));
        service->getApplicationState("g");
        QCOMPARE(answers->names.last(), QStringLiteral("getApplicationStateFinish"));
        QCOMPARE(answers->maps.last(),
                 (QVariantMap{{"uuid", "g"}, {"state_code", int(QGuiApplication::applicationState())}}));
    }

    void cancelledDialogIs609_data()
    {
        QTest::addColumn<bool>("save");
        QTest::newRow("open") << false;
        QTest::newRow("save") << true;
    }

    // A rejected dialog answers with code 609; the web view is hidden while the dialog is open and
    // shown again afterwards, giving exactly two visibility signals, false then true.
    void cancelledDialogIs609()
    {
        QFETCH(bool, save);
        QSignalSpy visibility(service, &JSInterface::setWebViewVisibility);
        onNextFileDialog([](QFileDialog* dialog) { dialog->reject(); });
        if (save)
            service->getSaveFileName("d", "Save", sandbox.path(), "*.txt");
        else
            service->getOpenFileName("d", "Open", sandbox.path(), "*.txt");
        QCOMPARE(answers->names, QStringList{save ? "getSaveFileNameError" : "getOpenFileNameError"});
        QCOMPARE(answers->maps.last(), (QVariantMap{{"uuid", "d"}, {"code", 609}}));
        QCOMPARE(visibility.count(), 2);
        QCOMPARE(visibility.at(0).at(0).toBool(), false);
        QCOMPARE(visibility.at(1).at(0).toBool(), true);
    }

    // Page methods that answer at once (or from a worker thread) answer
    // each call once, with its uuid, under a callback the page knows.
    void everyAnswerIsAKnownCallbackWithItsUuid()
    {
        // This archive path never exists, so both zip calls must answer even on failure.
        const QString missing = sandbox.filePath("no-such-archive.zip");
        const QList<std::function<void(const QString&)>> calls{
            [&](const QString& u) { service->fsContentsRootPath(u); },
            [&](const QString& u) { service->fsItemsList(u, QVariantMap()); },
            [&](const QString& u) { service->fsItemsInfo(u, QVariantMap()); },
            [&](const QString& u) { service->fsItemsDelete(u, QVariantMap()); },
            [&](const QString& u) { service->fsItemsCopy(u, QVariantMap()); },
            [&](const QString& u) { service->getApplicationState(u); },
            [&](const QString& u) { service->applicationInfo(u); },
            [&](const QString& u) { service->getMountedDevices(u); },
            [&](const QString& u) { service->getUSBDevices(u); },
            [&](const QString& u) { service->initializePlugin(u, "Printer", QVariantMap()); },
            [&](const QString& u) { service->mediaStatus(u); },
            [&](const QString& u) { service->audioRecordStatus(u); },
            [&](const QString& u) { service->audioRecordSettings(u); },
            [&](const QString& u) { service->setCameraText(u, "text"); },
            [&](const QString& u) { service->dbCommit(u); },
            [&](const QString& u) { service->zipListContents(u, missing); },
            [&](const QString& u) { service->zipReadFiles(u, missing, QVariantMap()); },
            [&](const QString& u) { service->finalize(u); },
        };
        // Each call gets uuid call0, call1 and so on; waiting for i + 1 answers covers calls
        // answered from a worker thread, and the size check then shows no call answered twice.
        for (int i = 0; i < calls.size(); ++i) {
            const QString uuid = QStringLiteral("call%1").arg(i);
            calls.at(i)(uuid);
            QVERIFY2(answers->waitFor(i + 1, 30000), qPrintable(uuid));
            QCOMPARE(answers->names.size(), i + 1);
            QCOMPARE(answers->maps.last().value("uuid").toString(), uuid);
        }
        // Every recorded name must be a callback the page knows.
        QVERIFY(answers->allKnown());
    }

    void chosenFileIsDescribed_data()
    {
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("size");
        // "chosen" is 6 bytes; new.txt does not exist, so its size is 0.
        QTest::newRow("open an existing file") << false << "chosen.txt" << qint64(6);
        QTest::newRow("save under a new name") << true << "new.txt" << qint64(0);
    }

    void chosenFileIsDescribed()
    {
        QFETCH(bool, save);
        QFETCH(QString, name);
        QFETCH(qint64, size);
        // The file is rewritten for each data row.
        QDir().mkpath(sandbox.filePath("pick"));
        QFile existing(sandbox.filePath("pick/chosen.txt"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("chosen");
        existing.close();

        const QString path = sandbox.filePath("pick/" + name);
        // name is captured by value, since the lambda runs later from the timer while the dialog
        // is open.
        onNextFileDialog([name](QFileDialog* dialog) {
            // Typed into the name field, as a user does.
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            edit->setText(name);
            QMetaObject::invokeMethod(dialog, "accept");
        });
        if (save)
            service->getSaveFileName("d", "Save", sandbox.filePath("pick"), QString());
        else
            service->getOpenFileName("d", "Open", sandbox.filePath("pick"), QString());
        QCOMPARE(answers->names, QStringList{save ? "getSaveFileNameFinish" : "getOpenFileNameFinish"});
        const QVariantMap answer = answers->maps.last();
        QCOMPARE(answer.value("uuid").toString(), QStringLiteral("d"));
        QCOMPARE(answer.value("filepath").toString(), path);
        QCOMPARE(answer.value("filename").toString(), name);
        // filedir is the absolute path of the folder, while filepath is compared as built from the
        // sandbox path.
        QCOMPARE(answer.value("filedir").toString(), QDir(sandbox.filePath("pick")).absolutePath());
        QCOMPARE(answer.value("size").toLongLong(), size);
    }
};

// QTEST_MAIN creates a QApplication here, which the widget file dialogs need.
QTEST_MAIN(TestJSInterface)
#include "tst_jsinterface.moc"
