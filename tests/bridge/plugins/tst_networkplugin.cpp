// The network plugin: request descriptions, HTTP requests against a server of
// the test's own on 127.0.0.1, the online check and its change events.

#include "FakeStatusCheck.h"
#include "bridge/JSInterface.h"
#include "bridge/plugins/AjaxPayload.h"
#include "bridge/plugins/CApplication.h"
#include "bridge/plugins/CNetwork.h"
#include "bridge/plugins/CStatusCheck.h"
#include "bridge/plugins/CTask.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PageAnswers.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QPointer>
#include <QtTest>

namespace {

// One limit for every wait on the network and on workers, long enough for slow machines.
const int waitMs = 30000;

// Builds a whole response. Content-Length comes from the body and Connection: close keeps the
// client from reusing the socket. For example, ("200 OK", "ab") gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab". Each extra header must end in \r\n.
QByteArray httpReply(const QByteArray& status, const QByteArray& body,
                     const QByteArray& extraHeaders = QByteArray())
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"
        + extraHeaders + "Connection: close\r\n\r\n" + body;
}

} // namespace

// Each test builds its own JSInterface with no page, so answers of one test never reach another.
class TestNetworkPlugin : public QObject
{
    Q_OBJECT

private:
    // Sends one request through the service object and waits for its answer.
    QVariantMap ajax(JSInterface& service, PageAnswers& answers, const QString& url,
                     const QVariantMap& data, QString* callback)
    {
        // The answer is whichever one comes first after this count. On timeout the helper returns
        // an empty map and leaves *callback untouched, so the caller's checks fail.
        const int before = answers.names.size();
        service.ajax("req", url, data);
        if (!QTest::qWaitFor([&] { return answers.names.size() > before; }, waitMs))
            return QVariantMap();
        *callback = answers.names.at(before);
        return answers.maps.at(before);
    }

private slots:
    void initTestCase()
    {
        // Only loopback is ever contacted: no proxy of the environment.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        // Task results cross from worker threads in queued signals, which need the pointer type
        // registered.
        qRegisterMetaType<QSharedPointer<IResponse>>();
    }

    void payloadMethod_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("method");
        // Only these exact upper-case names set a method; any other spelling leaves the default of
        // -1.
        QTest::newRow("GET") << "GET" << int(AjaxPayload::GET);
        QTest::newRow("POST") << "POST" << int(AjaxPayload::POST);
        QTest::newRow("HEAD") << "HEAD" << int(AjaxPayload::HEAD);
        QTest::newRow("PUT") << "PUT" << int(AjaxPayload::PUT);
        QTest::newRow("PATCH") << "PATCH" << int(AjaxPayload::PATCH);
        QTest::newRow("DELETE") << "DELETE" << int(AjaxPayload::DELETE);
        QTest::newRow("OPTIONS") << "OPTIONS" << int(AjaxPayload::OPTIONS);
        QTest::newRow("lower case") << "post" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("qualified") << "AjaxPayload::GET" << -1;
        QTest::newRow("unknown") << "TRACE" << -1;
    }

    void payloadMethod()
    {
        QFETCH(QString, name);
        QFETCH(int, method);
        AjaxPayload payload;
        // A fresh payload has no method, which reads as -1.
        QCOMPARE(int(payload.method), -1);
        payload.setMethod(name);
        QCOMPARE(int(payload.method), method);
    }

    void payloadData_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("body");
        // A map becomes compact JSON ordered by key, so "a" comes before "b" even though it was
        // given second.
        QTest::newRow("map") << QVariant(QVariantMap{{"b", 2}, {"a", "x"}}) << QByteArray(R"({"a":"x","b":2})");
        QTest::newRow("list") << QVariant(QVariantList{1, "two"}) << QByteArray(R"([1,"two"])");
        // A string is sent as its UTF-8 bytes, unquoted.
        QTest::newRow("string") << QVariant(QString::fromUtf8("gr\xc3\xbc\xc3\x9f")) << QByteArray("gr\xc3\xbc\xc3\x9f");
        QTest::newRow("number") << QVariant(12) << QByteArray("12");
        // An absent value gives an empty body, not "null".
        QTest::newRow("absent") << QVariant() << QByteArray();
    }

    void payloadData()
    {
        QFETCH(QVariant, value);
        QFETCH(QByteArray, body);
        AjaxPayload payload;
        payload.setData(value);
        QCOMPARE(payload.body, body);
    }

    void payloadHeaders_data()
    {
        QTest::addColumn<QVariantMap>("headers");
        QTest::addColumn<QByteArray>("contentType");
        // Without an own Content-Type the payload sends application/json; a given one wins
        // whatever the case of its name.
        QTest::newRow("none") << QVariantMap() << QByteArray("application/json");
        QTest::newRow("entries") << QVariantMap{{"X-A", "1"}, {"n", 5}} << QByteArray("application/json");
        QTest::newRow("own type") << QVariantMap{{"Content-Type", "text/plain"}} << QByteArray("text/plain");
        QTest::newRow("own type, lower case") << QVariantMap{{"content-type", "text/csv"}} << QByteArray("text/csv");
    }

    void payloadHeaders()
    {
        QFETCH(QVariantMap, headers);
        QFETCH(QByteArray, contentType);
        AjaxPayload payload;
        payload.setHeaders(headers);
        QCOMPARE(payload.request->rawHeader("Content-Type"), contentType);
        // Every entry also becomes a raw header with its value as bytes, so 5 is sent as "5".
        for (auto h = headers.cbegin(); h != headers.cend(); ++h)
            QCOMPARE(payload.request->rawHeader(h.key().toUtf8()), h.value().toByteArray());
    }

    // What reaches the server for each kind of call.
    void requestsAsSent_data()
    {
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        // These fields go out twice, as the JSON body and as headers named by their keys.
        const QVariantMap fields{{"lesson", "3"}, {"x-token", "abc"}};
        QTest::newRow("POST map") << QVariantMap{{"method", "POST"}, {"data", fields}} << QByteArray("POST")
                                  << QByteArray(R"({"lesson":"3","x-token":"abc"})") << QByteArray("application/json");
        // With no "method", "type" names the verb, and a string "data" is sent as it is.
        QTest::newRow("type PUT") << QVariantMap{{"type", "PUT"}, {"data", "text"}} << QByteArray("PUT")
                                  << QByteArray("text") << QByteArray("application/json");
        // A null "method" counts as absent, so "type" decides.
        QTest::newRow("null method, type PUT") << QVariantMap{{"method", QVariant::fromValue(nullptr)}, {"type", "PUT"}}
                                               << QByteArray("PUT") << QByteArray() << QByteArray("application/json");
        QTest::newRow("method wins over type") << QVariantMap{{"method", "DELETE"}, {"type", "PUT"}}
                                               << QByteArray("DELETE") << QByteArray() << QByteArray("application/json");
        // GET still sends the body it is given.
        QTest::newRow("GET carries a body") << QVariantMap{{"method", "GET"}, {"data", QVariantList{1}}}
                                            << QByteArray("GET") << QByteArray("[1]") << QByteArray("application/json");
        // The "data" map doubles as headers, so its CONTENT-type entry sets the request's content
        // type while the map is still sent as the body.
        QTest::newRow("own content type") << QVariantMap{{"method", "PATCH"}, {"data", QVariantMap{{"CONTENT-type", "text/plain"}}}}
                                          << QByteArray("PATCH") << QByteArray(R"({"CONTENT-type":"text/plain"})")
                                          << QByteArray("text/plain");
    }

    void requestsAsSent()
    {
        QFETCH(QVariantMap, data);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        LoopbackHttpServer server;
        QVERIFY(server.isListening());
        // The reply is JSON with a content type, so the answer's "response" is a parsed map and
        // its header names are lower-cased ("x-extra").
        server.reply = httpReply("200 OK", R"({"ok":true})", "Content-Type: application/json\r\nX-Extra: yes\r\n");
        // No page: answers reach only the signal that PageAnswers records.
        JSInterface service(nullptr);
        PageAnswers answers(service);
        QString callback;
        const QVariantMap answer = ajax(service, answers, server.url("/api?q=1").toString(), data, &callback);
        QCOMPARE(callback, QStringLiteral("ajaxResponse"));
        QCOMPARE(answer.value("uuid").toString(), QStringLiteral("req"));
        QCOMPARE(answer.value("code").toInt(), 200);
        QCOMPARE(answer.value("response").toMap(), (QVariantMap{{"ok", true}}));
        QCOMPARE(answer.value("headers").toMap().value("x-extra").toString(), QStringLiteral("yes"));

        QCOMPARE(server.requests.size(), 1);
        const LoopbackHttpServer::Request request = server.requests.first();
        QCOMPARE(request.method, method);
        // The query stays part of the path the server sees.
        QCOMPARE(request.path, QByteArray("/api?q=1"));
        QCOMPARE(request.body, body);
        QCOMPARE(request.headers.value("content-type"), contentType);
        // Entries of a "data" map also travel as headers.
        const QVariantMap fields = data.value("data").toMap();
        // Names are looked up lower-cased, as the server stores them.
        for (auto f = fields.cbegin(); f != fields.cend(); ++f)
            QCOMPARE(request.headers.value(f.key().toUtf8().toLower()), f.value().toByteArray());
    }

    // Only what the page meant reaches the server: a header that would
    // break the request's lines is left out (the rest of the request goes),
    // and nothing but http and https is requested.
    void requestsSendOnlyWhatWasMeant_data()
    {
        QTest::addColumn<QString>("url");           // "server", or the URL itself
        QTest::addColumn<QVariantMap>("fields");    // the "data" map: body and headers
        QTest::addColumn<QStringList>("absent");    // headers the server must not see
        QTest::addColumn<QStringList>("present");   // headers it must see

        // Either name would show that a value's CR or LF started a header line of its own.
        const QStringList injected{"x-injected", "x-note"};
        // A header whose value holds CR/LF is dropped whole, while X-Good in the same map still
        // goes out.
        QTest::newRow("CR/LF in a value")
            << "server" << QVariantMap{{"X-Note", "a\r\nX-Injected: yes"}, {"X-Good", "1"}}
            << injected << QStringList{"x-good"};
        QTest::newRow("LF in a value")
            << "server" << QVariantMap{{"X-Note", "a\nX-Injected: yes"}, {"X-Good", "1"}}
            << injected << QStringList{"x-good"};
        // A NUL in a value drops that header as well.
        QTest::newRow("NUL in a value")
            << "server" << QVariantMap{{"X-Note", QString::fromUtf8("a\0b", 3)}, {"X-Good", "1"}}
            << QStringList{"x-note"} << QStringList{"x-good"};
        // A content type with CR/LF is dropped and the default takes its place, as the
        // content-type check below requires.
        QTest::newRow("CR/LF in the content type")
            << "server" << QVariantMap{{"Content-Type", "text/plain\r\nX-Injected: yes"}}
            << QStringList{"x-injected"} << QStringList{"content-type"};
        // Names with a space or with CR/LF are dropped, and "x-a" must not appear as a side effect
        // of splitting.
        QTest::newRow("bad name")
            << "server" << QVariantMap{{"Bad Name", "1"}, {"X-A\r\nX-Injected", "yes"}, {"X-Good", "1"}}
            << QStringList{"bad name", "x-injected", "x-a"} << QStringList{"x-good"};
        // The server must see no extra header and no second request, which the check on request
        // count after the wait covers.
        QTest::newRow("name smuggling a second request")
            << "server" << QVariantMap{{"X-A: 1\r\n\r\nGET /smuggled HTTP/1.1\r\nX-Injected", "yes"}}
            << QStringList{"x-a", "x-injected"} << QStringList();
        // A HEAD of a local file used to answer with the file's content.
        QTest::newRow("file: URL") << "file" << QVariantMap() << QStringList() << QStringList();
        // Only http and https are requested: port 1 on loopback is never contacted, and the server
        // is not either.
        QTest::newRow("ftp: URL") << "ftp://127.0.0.1:1/x" << QVariantMap() << QStringList() << QStringList();
    }

    void requestsSendOnlyWhatWasMeant()
    {
        QFETCH(QString, url);
        QFETCH(QVariantMap, fields);
        QFETCH(QStringList, absent);
        QFETCH(QStringList, present);
        LoopbackHttpServer server;
        QVERIFY(server.isListening());
        QTemporaryDir folder;
        // A real local file with known content, so a refused file: request can be checked for not
        // leaking that content into the error message.
        const QString secret = folder.filePath("secret.txt");
        {
            QFile file(secret);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("the learner's private notes");
        }
        if (url == "server")
            url = server.url("/api").toString();
        else if (url == "file")
            url = QUrl::fromLocalFile(secret).toString();

        JSInterface service(nullptr);
        PageAnswers answers(service);
        QString callback;
        // HEAD for the file: URL and GET for everything else.
        const QString method = url.startsWith("file:") ? "HEAD" : "GET";
        const QVariantMap answer = ajax(service, answers, url, QVariantMap{{"method", method}, {"data", fields}},
                                        &callback);
        // Refused schemes answer "ajaxError" with code 0 and the request's uuid, and nothing
        // reaches the server.
        if (!url.startsWith("http:")) {
            QCOMPARE(callback, QStringLiteral("ajaxError"));
            QCOMPARE(answer.value("code").toInt(), 0);
            QCOMPARE(answer.value("uuid").toString(), QStringLiteral("req"));
            QVERIFY(!answer.value("message").toString().contains("private"));
            QCOMPARE(server.requests.size(), 0);
        } else {
            QCOMPARE(callback, QStringLiteral("ajaxResponse"));
            QCOMPARE(server.requests.size(), 1);
            const LoopbackHttpServer::Request request = server.requests.first();
            QCOMPARE(request.path, QByteArray("/api"));
            for (const QString& name : absent)
                QVERIFY2(!request.headers.contains(name.toUtf8()), qPrintable(name));
            for (const QString& name : present)
                QVERIFY2(request.headers.contains(name.toUtf8()), qPrintable(name));
            // The content type is application/json in every http row, including the row whose own
            // type was dropped.
            QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
            // The body still carries the whole map, as JSON.
            QCOMPARE(QJsonDocument::fromJson(request.body).toVariant().toMap(), fields);
        }
        // One answer, and nothing more arrives at the server.
        QTest::qWait(100);
        QCOMPARE(answers.names.size(), 1);
        QVERIFY(server.requests.size() <= 1);
        // No task is left behind once the answer is out.
        QVERIFY(service.applicationPlugin().taskRegistry().isEmpty());
    }

    // A HEAD sends no body even when "data" is given, and its "response" is an empty string.
    void headCarriesNoBody()
    {
        LoopbackHttpServer server;
        JSInterface service(nullptr);
        PageAnswers answers(service);
        QString callback;
        const QVariantMap answer = ajax(service, answers, server.url("/h").toString(),
                                        QVariantMap{{"method", "HEAD"}, {"data", "ignored"}}, &callback);
        QCOMPARE(callback, QStringLiteral("ajaxResponse"));
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(server.requests.first().method, QByteArray("HEAD"));
        QCOMPARE(server.requests.first().body, QByteArray());
        QCOMPARE(answer.value("response").toString(), QString());
    }

    // The server's status decides between "ajaxResponse" and "ajaxError".
    void statusDecidesTheAnswer_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("callback");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        // Status 2xx and 304 answer "ajaxResponse" with the body as "response"; other statuses
        // answer "ajaxError" with it as "message".
        QTest::newRow("201 text") << httpReply("201 Created", "made") << "ajaxResponse" << 201
                                  << "response" << QVariant(QString("made"));
        // The array body stays text here, while the object body of the 404 row becomes a map.
        QTest::newRow("200 array") << httpReply("200 OK", "[1,2]") << "ajaxResponse" << 200
                                   << "response" << QVariant(QString("[1,2]"));
        QTest::newRow("304") << QByteArray("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n")
                             << "ajaxResponse" << 304 << "response" << QVariant(QString(""));
        QTest::newRow("404 json") << httpReply("404 Not Found", R"({"error":"missing"})") << "ajaxError" << 404
                                  << "message" << QVariant(QVariantMap{{"error", "missing"}});
        QTest::newRow("500 text") << httpReply("500 Internal Server Error", "broken") << "ajaxError" << 500
                                  << "message" << QVariant(QString("broken"));
        // A redirect is not followed: the 302 itself is reported as an error with an empty
        // message.
        QTest::newRow("302 not followed")
            << httpReply("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n") << "ajaxError" << 302
            << "message" << QVariant(QString(""));
    }

    void statusDecidesTheAnswer()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, callback);
        QFETCH(int, code);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        LoopbackHttpServer server;
        server.reply = reply;
        JSInterface service(nullptr);
        PageAnswers answers(service);
        QString got;
        const QVariantMap answer = ajax(service, answers, server.url("/s").toString(),
                                        QVariantMap{{"method", "GET"}}, &got);
        QCOMPARE(got, callback);
        QCOMPARE(answer.value("code").toInt(), code);
        QCOMPARE(answer.value(key), value);
        // Every row must keep the request's uuid in the answer.
        QCOMPARE(answer.value("uuid").toString(), QStringLiteral("req"));
        // One answer per request, and nothing left pending.
        QTest::qWait(50);
        QCOMPARE(answers.names.size(), 1);
        QVERIFY(service.applicationPlugin().taskRegistry().isEmpty());
    }

    // Failing to connect answers "ajaxError" with code 0 and an empty message, and nothing else.
    void transportFailureIsCodeZero()
    {
        // A port that was just free: nothing listens there.
        quint16 port;
        {
            // Listening on port 0 gets a free port; the probe closes when the block ends, so the
            // port is free again with nothing listening.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        JSInterface service(nullptr);
        PageAnswers answers(service);
        QString callback;
        const QVariantMap answer = ajax(service, answers, QStringLiteral("http://127.0.0.1:%1/x").arg(port),
                                        QVariantMap{{"method", "POST"}}, &callback);
        QCOMPARE(callback, QStringLiteral("ajaxError"));
        // The answer holds exactly three keys, so no headers or response are reported for a failed
        // transport.
        QCOMPARE(answer, (QVariantMap{{"code", 0}, {"message", ""}, {"uuid", "req"}}));
        QTest::qWait(50);
        QCOMPARE(answers.names.size(), 1);
    }

    // "post" is not a known method. The request still goes out, and the server records an empty
    // verb field, then answers 400.
    void lowerCaseMethodIsSentWithAnEmptyVerb()
    {
        LoopbackHttpServer server;
        server.reply = httpReply("400 Bad Request", "bad");
        JSInterface service(nullptr);
        PageAnswers answers(service);
        QString callback;
        const QVariantMap answer = ajax(service, answers, server.url("/v").toString(),
                                        QVariantMap{{"method", "post"}}, &callback);
        QCOMPARE(callback, QStringLiteral("ajaxError"));
        QCOMPARE(answer.value("code").toInt(), 400);
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(server.requests.first().method, QByteArray());
    }

    // A finished request lets go of its reply, its task and its buffer.
    void settledRequestsAreReleased()
    {
        // Five requests alternate POST (even i) and PUT (odd i) straight through CNetwork, outside
        // any service object.
        LoopbackHttpServer server;
        CNetwork network;
        Task::Registry registry;
        // QPointer turns null once a task is deleted, which is how release is observed.
        QList<QPointer<Task::ITask>> tasks;
        int answered = 0;
        for (int i = 0; i < 5; ++i) {
            AjaxPayload payload;
            payload.request->setUrl(server.url("/r"));
            payload.setMethod(i % 2 ? "PUT" : "POST");
            payload.setData(QVariantMap{{"i", i}});
            QSharedPointer<Task::CTask> task = network.ajax(payload).staticCast<Task::CTask>();
            tasks << task.data();
            // The task is the context, so the counting connection goes away with the task.
            connect(task.data(), &Task::CTask::onResolved, task.data(), [&](QSharedPointer<IResponse>) { ++answered; });
            Task::CTask::run(task, registry);
        }
        QTRY_COMPARE_WITH_TIMEOUT(answered, 5, waitMs);
        // The registry drops each task as it resolves, so it is empty once all five have answered.
        QVERIFY(registry.isEmpty());
        // Tasks are deleted later from the event loop, so the test waits for every pointer to
        // become null.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(tasks.cbegin(), tasks.cend(),
                                             [](const QPointer<Task::ITask>& t) { return t.isNull(); }),
                                 waitMs);
    }

    // The service object may go while requests, a check and the application
    // plugin's start are still under way; nothing answers afterwards.
    void destroyedWhileWorkIsPending()
    {
        // The listener never accepts, so the PUT stays unanswered while the service object lives.
        QTcpServer silent; // accepts and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        int answered = 0;
        int answeredBefore = 0;
        {
            JSInterface service(nullptr);
            connect(&service, &JSInterface::invokeJSCall, this, [&] { ++answered; });
            // A request that never completes, kept in flight when the service object is destroyed.
            service.ajax("a", QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()),
                         QVariantMap{{"method", "PUT"}, {"data", "x"}});
            service.checkNetworkStatus("c");
            service.initializePlugin("p", "Application", QVariantMap());
            // A pending connection shows the request has reached the network before the object
            // goes.
            QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), waitMs);
            // The first check and start may already have answered by now; only answers after this
            // point count against the test.
            answeredBefore = answered;
            // These start just before the object is destroyed at the end of the block, so none may
            // answer afterwards.
            service.checkNetworkStatus("c2");
            service.initializePlugin("p2", "Application", QVariantMap());
            // Refused at once, answered from the event loop: not after this.
            service.ajax("f", QStringLiteral("file:///etc/hostname"), QVariantMap{{"method", "GET"}});
        }
        QTest::qWait(100);
        // No answer arrived after destruction: the count still equals the one taken before the
        // later calls.
        QCOMPARE(answered, answeredBefore);
    }

    void checkNetworkStatusAnswersTheCurrentState()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        // The fake replaces the system's check, so the state is set by the test.
        auto fake = QSharedPointer<FakeStatusCheck>::create();
        service.networkPlugin().setStatusCheck(fake);

        // Stored directly rather than through change(), so no change event is sent and only the
        // check's answers are counted.
        fake->online.storeRelease(0);
        service.checkNetworkStatus("off");
        // Each check is awaited before the state changes again, so every answer reports the state
        // in force at its call.
        QTRY_COMPARE_WITH_TIMEOUT(answers.names.size(), 1, waitMs);
        fake->online.storeRelease(1);
        service.checkNetworkStatus("on");
        QTRY_COMPARE_WITH_TIMEOUT(answers.names.size(), 2, waitMs);
        QCOMPARE(answers.names, (QStringList{"networkStatusChange", "networkStatusChange"}));
        // A check's answer carries its uuid and the status as "online" or "offline".
        QCOMPARE(answers.maps.at(0), (QVariantMap{{"status", "offline"}, {"uuid", "off"}}));
        QCOMPARE(answers.maps.at(1), (QVariantMap{{"status", "online"}, {"uuid", "on"}}));
        // The wait confirms that no further answer follows the two checks.
        QTest::qWait(50);
        QCOMPARE(answers.names.size(), 2);
        QVERIFY(service.applicationPlugin().taskRegistry().isEmpty());
    }

    // Whatever the machine's network, the system's check answers once.
    void systemStatusCheckAnswers()
    {
        // No fake here: the real check answers with one of the two states, whichever the machine
        // is in.
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.checkNetworkStatus("sys");
        QTRY_COMPARE_WITH_TIMEOUT(answers.names.size(), 1, waitMs);
        QCOMPARE(answers.names.first(), QStringLiteral("networkStatusChange"));
        QVERIFY(QStringList({"online", "offline"}).contains(answers.maps.first().value("status").toString()));
        QCOMPARE(answers.maps.first().value("uuid").toString(), QStringLiteral("sys"));
    }

    void statusChangesReachThePageOnceNetworkIsInitialised()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        auto fake = QSharedPointer<FakeStatusCheck>::create();
        service.networkPlugin().setStatusCheck(fake);

        // A change before any "Network" start does not reach the page.
        fake->change(false);
        QCOMPARE(answers.names, QStringList());

        // Each start answers done during the call; the lists are cleared so that only change
        // events are counted next.
        service.initializePlugin("n1", "Network", QVariantMap());
        service.initializePlugin("n2", "Network", QVariantMap());
        QCOMPARE(answers.names, (QStringList{"initializePluginDone", "initializePluginDone"}));
        answers.names.clear();
        answers.maps.clear();

        // Even after two starts, each change is answered once, as "networkStatusChange" with only
        // "status" and no uuid.
        fake->change(true);
        fake->change(false);
        QCOMPARE(answers.names, (QStringList{"networkStatusChange", "networkStatusChange"}));
        QCOMPARE(answers.maps, (QList<QVariantMap>{{{"status", "online"}}, {{"status", "offline"}}}));
    }
};

// QTEST_MAIN provides the event loop that the network replies, queued answers and deleteLater all
// depend on.
QTEST_MAIN(TestNetworkPlugin)
#include "tst_networkplugin.moc"
