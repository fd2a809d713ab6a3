// The task framework: responses and their payloads, the basic task with its
// registry, and the future task.

#include "bridge/plugins/CApplicationEvent.h"
#include "bridge/plugins/CApplicationResponse.h"
#include "bridge/plugins/CErrorResponse.h"
#include "bridge/plugins/CFutureTask.h"
#include "bridge/plugins/CNetworkAjaxResponse.h"
#include "bridge/plugins/CNetworkOnlineResponse.h"
#include "bridge/plugins/CTask.h"
#include "bridge/plugins/TaskId.h"
#include "core/QMLFileOpenEvent.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtConcurrent>
#include <QtTest>

namespace {

// Builds an error response whose only distinguishing content is its code, so a handler can tell
// which response reached it by reading data()["code"]. The message is a null QString, and the
// "empty" row of errorResponse expects that to come out as "".
QSharedPointer<IResponse> response(int code)
{
    return QSharedPointer<IResponse>(new CErrorResponse(code, QString()));
}

// Lets queued calls and deferred deletions run.
void drainEvents()
{
    // Three rounds, because a deletion or queued call run in one round can post further events.
    // DeferredDelete is sent explicitly because processEvents() alone does not run deleteLater()
    // requests posted outside a running event loop.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// A future that gives a response once `go` is released.
QFuture<QSharedPointer<IResponse>> heldFuture(QSemaphore& go)
{
    // The lambda captures the semaphore by reference, so the caller's semaphore must outlive the
    // future. The worker blocks in acquire() until the test calls release(), which leaves a window
    // where the task is registered but its future is unfinished.
    return QtConcurrent::run([&go] {
        go.acquire();
        return QSharedPointer<IResponse>(new CApplicationResponse);
    });
}

} // namespace

class TestTasks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Registration lets QSignalSpy store the QSharedPointer<IResponse> argument of onResolved
        // and lets queued connections carry it.
        qRegisterMetaType<QSharedPointer<IResponse>>();
    }

    void taskIdsAreBareLowerCaseUuids()
    {
        // Lowercase hex in 8-4-4-4-12 groups, anchored at both ends, so an id wrapped in braces or
        // written in uppercase fails to match.
        const QRegularExpression shape("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        const QString first = makeTaskId();
        QVERIFY2(shape.match(first).hasMatch(), qPrintable(first));
        // Two successive ids must differ, and so must the ids of two tasks built one after the
        // other.
        QVERIFY(first != makeTaskId());
        Task::CTask a;
        Task::CTask b;
        QVERIFY(shape.match(a.getId()).hasMatch());
        QVERIFY(a.getId() != b.getId());
    }

    void simpleResponses()
    {
        QCOMPARE(CApplicationResponse().data(), QVariantMap());
        QCOMPARE(CNetworkOnlineResponse(true).data(), (QVariantMap{{"status", "online"}}));
        QCOMPARE(CNetworkOnlineResponse(false).data(), (QVariantMap{{"status", "offline"}}));

        // The event response must carry exactly the event's own serialize() map, including its
        // class name and URL.
        const QMLEvent event(new QMLFileOpenEvent(QUrl("file:///tmp/lesson.pdf")));
        const QVariantMap map = CApplicationEvent(event).data();
        QCOMPARE(map, event.serialize());
        QCOMPARE(map.value("className").toString(), QStringLiteral("QMLFileOpenEvent"));
        QCOMPARE(map.value("url").toUrl(), QUrl("file:///tmp/lesson.pdf"));
    }

    void errorResponse_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QVariant>("expected");
        // A null message must come out as an empty string, not as an invalid QVariant.
        QTest::newRow("empty") << QString() << QVariant(QString(""));
        QTest::newRow("text") << "Not Found" << QVariant(QString("Not Found"));
        QTest::newRow("json object") << R"({"reason":"gone","n":2})"
                                     << QVariant(QVariantMap{{"reason", "gone"}, {"n", 2}});
        // Only a JSON object is parsed into a map; an array is kept verbatim as text.
        QTest::newRow("json array stays text") << "[1,2]" << QVariant(QString("[1,2]"));
    }

    void errorResponse()
    {
        QFETCH(QString, message);
        QFETCH(QVariant, expected);
        const QVariantMap map = CErrorResponse(404, message).data();
        // QVariantMap keys come back sorted, so this checks that exactly these two keys are
        // present.
        QCOMPARE(map.keys(), (QStringList{"code", "message"}));
        QCOMPARE(map.value("code").toInt(), 404);
        QCOMPARE(map.value("message"), expected);
    }

    void ajaxResponseBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("object") << QByteArray(R"({"a":1,"b":"x"})")
                                << QVariant(QVariantMap{{"a", 1}, {"b", "x"}});
        QTest::newRow("array as text") << QByteArray("[1, 2 ,3]") << QVariant(QString("[1, 2 ,3]"));
        QTest::newRow("scalar as text") << QByteArray("42") << QVariant(QString("42"));
        QTest::newRow("empty") << QByteArray() << QVariant(QString(""));
        // Text that fails to parse, like a JSON array or scalar, is passed through unchanged as a
        // string.
        QTest::newRow("invalid json") << QByteArray("{oops") << QVariant(QString("{oops"));
        // The body is cut at its first zero byte, so the 5 bytes "ab\0cd" give "ab".
        QTest::newRow("cut at zero byte") << QByteArray("ab\0cd", 5) << QVariant(QString("ab"));
        QTest::newRow("utf-8") << QByteArray("gr\xc3\xbc\xc3\x9f") << QVariant(QString::fromUtf8("gr\xc3\xbc\xc3\x9f"));
    }

    void ajaxResponseBody()
    {
        QFETCH(QByteArray, body);
        QFETCH(QVariant, expected);
        const QVariantMap map = CNetworkAjaxResponse(200, body, {}).data();
        // The "headers" key is present even when no headers were given.
        QCOMPARE(map.keys(), (QStringList{"code", "headers", "response"}));
        QCOMPARE(map.value("code").toInt(), 200);
        QCOMPARE(map.value("response"), expected);
    }

    void ajaxResponseHeadersAreLowerCasedLaterWins()
    {
        // Names are lowercased and a later duplicate wins regardless of case, so "x-THING" gives
        // "second". Both name and value stop at their first zero byte, so the last pair becomes
        // "x-cut" → "v".
        const QList<QNetworkReply::RawHeaderPair> headers{
            {"Content-Type", "text/plain"},
            {"X-Thing", "first"},
            {"x-THING", "second"},
            {QByteArray("X-Cut\0tail", 10), QByteArray("v\0w", 3)}};
        const QVariantMap map = CNetworkAjaxResponse(304, QByteArray(), headers).data();
        QCOMPARE(map.value("code").toInt(), 304);
        QCOMPARE(map.value("headers").toMap(),
                 (QVariantMap{{"content-type", "text/plain"}, {"x-thing", "second"}, {"x-cut", "v"}}));
        QCOMPARE(map.value("response"), QVariant(QString("")));
    }

    // Each outcome signal reaches the caller's handler with the same pointer
    // before the registry lets go; progress keeps the entry.
    void outcomesAndTheRegistry_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::newRow("resolve") << "resolve";
        QTest::newRow("reject") << "reject";
        QTest::newRow("cancel") << "cancel";
    }

    void outcomesAndTheRegistry()
    {
        QFETCH(QString, outcome);
        Task::Registry registry;
        QSharedPointer<Task::CTask> task(new Task::CTask);
        const QString id = task->getId();
        QStringList seen;
        auto record = [&](const QString& what) {
            // The caller's handler runs while the task is still registered.
            seen << what + (registry.contains(id) ? "+registered" : "+gone");
        };
        // The task itself is the context object, and the lambdas capture locals by reference. They
        // fire synchronously inside this function, and the connections end when the task is
        // deleted in drainEvents.
        connect(task.data(), &Task::CTask::onResolved, task.data(),
                [&](QSharedPointer<IResponse> r) { record("resolved" + QString::number(r->data().value("code").toInt())); });
        connect(task.data(), &Task::CTask::onRejected, task.data(),
                [&](QSharedPointer<IResponse> r) { record("rejected" + QString::number(r->data().value("code").toInt())); });
        connect(task.data(), &Task::CTask::onProgress, task.data(), [&](QSharedPointer<IResponse>) { record("progress"); });
        connect(task.data(), &Task::CTask::onCanceled, task.data(), [&] { record("canceled"); });
        // Registers the task in the registry under its id; the registry keeps a strong reference.
        Task::CTask::run(task, registry);
        QVERIFY(registry.contains(id));

        // Progress emits onProgress but must leave the entry in place.
        task->notify(response(1));
        QVERIFY(registry.contains(id));

        // After the reset the registry holds the only strong reference. The raw pointer stays
        // usable until the registry releases it, and the QPointer reports when the object is
        // actually deleted.
        const QPointer<Task::CTask> watch(task.data());
        Task::CTask* raw = task.data();
        task.reset();
        if (outcome == "resolve")
            raw->resolve(response(7));
        else if (outcome == "reject")
            raw->reject(response(8));
        else
            raw->cancel();
        // Settling removes the entry before returning, yet the "+registered" suffixes show the
        // handler ran before the removal.
        QVERIFY(registry.isEmpty());
        const QString expectedLast = outcome == "resolve" ? "resolved7+registered"
                                   : outcome == "reject"  ? "rejected8+registered"
                                                          : "canceled+registered";
        QCOMPARE(seen, (QStringList{"progress+registered", expectedLast}));

        // Released from the event loop, not inside its own emission.
        QVERIFY(watch);
        // Deletion is deferred: the task is alive right after settling and gone only once posted
        // deletions have run.
        drainEvents();
        QVERIFY(!watch);
    }

    void aSecondOutcomeEmitsAgainAndRemovesNothing()
    {
        Task::Registry registry;
        QSharedPointer<Task::CTask> task(new Task::CTask);
        QSharedPointer<Task::CTask> other(new Task::CTask);
        int resolved = 0;
        connect(task.data(), &Task::CTask::onResolved, task.data(), [&](QSharedPointer<IResponse>) { ++resolved; });
        Task::CTask::run(task, registry);
        Task::CTask::run(other, registry);
        task->resolve(response(1));
        // A second resolve emits onResolved again (count 2). Removing an id that is already gone
        // must not touch the other task's entry.
        task->resolve(response(2));
        QCOMPARE(resolved, 2);
        QCOMPARE(registry.keys(), QStringList{other->getId()});
    }

    void manySettledTasksLeaveNothingBehind()
    {
        Task::Registry registry;
        QList<QPointer<Task::CTask>> watches;
        // 200 tasks alternate between reject (even i) and resolve (odd i). Each local pointer dies
        // at the end of its iteration, so the registry is the sole owner when a task settles.
        for (int i = 0; i < 200; ++i) {
            QSharedPointer<Task::CTask> task(new Task::CTask);
            watches << task.data();
            Task::CTask::run(task, registry);
            if (i % 2)
                task->resolve(response(i));
            else
                task->reject(response(i));
        }
        QVERIFY(registry.isEmpty());
        drainEvents();
        for (const QPointer<Task::CTask>& watch : watches)
            QVERIFY(!watch);
    }

    void futureTaskResolvesFromTheEventLoop()
    {
        Task::Registry registry;
        QSharedPointer<IResponse> result(new CNetworkOnlineResponse(true));
        // Already finished before run() attaches the watcher.
        QFuture<QSharedPointer<IResponse>> future = QtConcurrent::run([result] { return result; });
        // The future is finished before run(), yet the result must still arrive only through the
        // event loop: no emission during run() itself.
        future.waitForFinished();
        QSharedPointer<Task::CFutureTask> task(new Task::CFutureTask(future));
        QSignalSpy resolved(task.data(), &Task::CTask::onResolved);
        Task::CTask::run(task, registry);
        QCOMPARE(resolved.count(), 0);
        QVERIFY(registry.contains(task->getId()));
        // wait() spins the event loop until onResolved fires or 30000 ms pass.
        QVERIFY(resolved.wait(30000));
        QCOMPARE(resolved.count(), 1);
        // The task must pass on the very pointer the future returned, not a copy of the response.
        QCOMPARE(resolved.first().first().value<QSharedPointer<IResponse>>(), result);
        QVERIFY(registry.isEmpty());

        const QPointer<Task::CTask> watch(task.data());
        task.reset();
        drainEvents();
        QVERIFY(!watch);
    }

    // The registry holds the only pointer: the task is released after its
    // watcher's notice, not during it.
    void futureTaskHeldOnlyByTheRegistry()
    {
        Task::Registry registry;
        QSemaphore go;
        QFuture<QSharedPointer<IResponse>> future = heldFuture(go);
        QSharedPointer<Task::CFutureTask> task(new Task::CFutureTask(future));
        const QPointer<Task::CTask> watch(task.data());
        bool resolved = false;
        connect(task.data(), &Task::CTask::onResolved, task.data(), [&](QSharedPointer<IResponse>) { resolved = true; });
        Task::CTask::run(task, registry);
        // From here only the registry keeps the task alive while the worker is still blocked.
        task.reset();
        go.release();
        // QTRY_VERIFY_WITH_TIMEOUT keeps processing events, which lets the future's completion be
        // delivered.
        QTRY_VERIFY_WITH_TIMEOUT(resolved, 30000);
        QVERIFY(registry.isEmpty());
        drainEvents();
        QVERIFY(!watch);
    }

    void canceledFutureTaskStillResolves()
    {
        Task::Registry registry;
        QSemaphore go;
        QFuture<QSharedPointer<IResponse>> future = heldFuture(go);
        QSharedPointer<Task::CFutureTask> task(new Task::CFutureTask(future));
        QSignalSpy resolved(task.data(), &Task::CTask::onResolved);
        QSignalSpy canceled(task.data(), &Task::CTask::onCanceled);
        Task::CTask::run(task, registry);
        // Cancel emits onCanceled at once and removes the entry, but it does not stop the future.
        task->cancel();
        QCOMPARE(canceled.count(), 1);
        QVERIFY(registry.isEmpty());
        go.release();
        // The still-running future later resolves the task, which the local shared pointer keeps
        // alive.
        QVERIFY(resolved.wait(30000));
        QCOMPARE(resolved.count(), 1);
    }
};

// The generated main creates the application object that drainEvents and the spies' event loops
// rely on, then runs the slots in declaration order.
QTEST_MAIN(TestTasks)
#include "tst_tasks.moc"
