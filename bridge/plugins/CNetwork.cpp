/*
 * Online checks run on the global thread pool and come back as CFutureTask results. HTTP requests
 * go through one QNetworkAccessManager, and each settles a plain CTask from its reply's signals.
 * The futures of checks that may still run are kept, so replacing the status check or destroying
 * the plugin first waits for them.
 */
#include "CNetwork.h"

#include "CErrorResponse.h"
#include "CFutureTask.h"
#include "CNetworkAjaxResponse.h"
#include "CNetworkOnlineResponse.h"
#include "CStatusCheck.h"
#include "CTask.h"
#include "Utf8Text.h"

#include <QBuffer>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QSslError>
#include <QThreadPool>
#include <QtConcurrent>

#include <memory>

CNetwork::CNetwork()
{
    // Set in the constructor, so statusChange is forwarded from the start.
    setStatusCheck(QSharedPointer<IStatusCheck>(new CStatusCheck()));
}

CNetwork::~CNetwork()
{
    waitForChecks();
}

QSharedPointer<Task::ITask> CNetwork::initialize()
{
    return QSharedPointer<Task::ITask>();
}

QSharedPointer<Task::ITask> CNetwork::finalize()
{
    return QSharedPointer<Task::ITask>();
}

void CNetwork::setStatusCheck(QSharedPointer<IStatusCheck> check)
{
    // Waits first, because running checks reach the old status check through a raw pointer and the
    // assignment below may release it.
    waitForChecks();
    // Removes every connection from the old check to this plugin, so its changes are no longer
    // forwarded.
    if (statusCheck)
        disconnect(statusCheck.data(), nullptr, this, nullptr);
    statusCheck = check;
    connect(statusCheck.data(), &IStatusCheck::statusChange, this, &CNetwork::statusChange);
}

void CNetwork::waitForChecks()
{
    for (QFuture<QSharedPointer<IResponse>>& check : checks)
        check.waitForFinished();
    checks.clear();
}

QSharedPointer<Task::ITask> CNetwork::checkStatus()
{
    // Drops finished checks, so the list holds only those that may still be running.
    checks.erase(std::remove_if(checks.begin(), checks.end(),
                                [](const QFuture<QSharedPointer<IResponse>>& check) {
                                    return check.isFinished();
                                }),
                 checks.end());

    // The worker captures a raw pointer; the waits in setStatusCheck and the destructor keep its
    // target alive.
    const IStatusCheck* check = statusCheck.data();
    auto runOnlineCheck = [check]() -> QSharedPointer<IResponse> {
        return QSharedPointer<IResponse>(new CNetworkOnlineResponse(check->isOnline()));
    };
    const QFuture<QSharedPointer<IResponse>> future =
        QtConcurrent::run(QThreadPool::globalInstance(), runOnlineCheck);
    checks.append(future);
    return QSharedPointer<Task::CFutureTask>(new Task::CFutureTask(future));
}

QSharedPointer<Task::ITask> CNetwork::ajax(const AjaxPayload& payload)
{
    const QNetworkRequest request = *payload.request;
    // Only HTTP is requested: the network manager would read a file: URL
    // (or any other scheme it knows) from wherever it points.
    const QString scheme = request.url().scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        QSharedPointer<Task::CTask> task(new Task::CTask());
        const QString message = QStringLiteral("Protocol \"%1\" is unknown").arg(request.url().scheme());
        // Rejected from the event loop, once the caller has connected to the
        // task; not at all when the plugin is gone by then, like its replies.
        QMetaObject::invokeMethod(this, [task, message] {
            task->reject(QSharedPointer<IResponse>(new CErrorResponse(0, message)));
        }, Qt::QueuedConnection);
        return task;
    }
    QNetworkReply* reply = nullptr;
    QSharedPointer<QBuffer> buffer;
    // POST and HEAD have their own calls. Every other verb, including the unknown -1, goes as a
    // custom request with the body in a QBuffer.
    switch (payload.method) {
    case AjaxPayload::POST:
        reply = networkManager.post(request, payload.body);
        break;
    case AjaxPayload::HEAD:
        reply = networkManager.head(request);
        break;
    default: {
        // valueToKey gives null for -1, so an unknown verb is passed as an empty verb name.
        const char* verb = QMetaEnum::fromType<AjaxPayload::Method>().valueToKey(payload.method);
        buffer.reset(new QBuffer());
        buffer->setData(payload.body);
        buffer->open(QIODevice::ReadOnly);
        reply = networkManager.sendCustomRequest(request, QByteArray(verb ? verb : ""), buffer.data());
        break;
    }
    }

    QSharedPointer<Task::CTask> task(new Task::CTask());
    // One answer per request: a report that comes after the outcome is dropped.
    auto settled = std::make_shared<bool>(false);

    // status is 0 when the reply carries no HTTP status, so a failure settled here rejects with
    // code 0.
    auto onAjaxFinished = [reply, task, buffer, settled] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        const QList<QNetworkReply::RawHeaderPair> headers = reply->rawHeaderPairs();
        // The reply, with these handlers, the task and the buffer, goes once
        // the outcome is out.
        reply->deleteLater();
        if (*settled)
            return;
        *settled = true;
        // For example, 204 or 304 resolves, while 302, 404 or 0 rejects with that status and the
        // body as text.
        if (status == 304 || (status >= 200 && status <= 299))
            task->resolve(QSharedPointer<IResponse>(new CNetworkAjaxResponse(status, body, headers)));
        else
            task->reject(QSharedPointer<IResponse>(new CErrorResponse(status, utf8UpToZero(body))));
    };
    auto onAjaxSslErrors = [reply, task, buffer, settled](const QList<QSslError>& errors) {
        // Acts only on a finished reply whose task is not yet settled; before that, the finished
        // handler reports instead.
        if (!reply->isFinished() || *settled)
            return;
        *settled = true;
        QString message;
        // Error strings are joined with no separator between them.
        for (const QSslError& error : errors)
            message += error.errorString();
        task->reject(QSharedPointer<IResponse>(new CErrorResponse(-1, message)));
    };
    auto onAjaxError = [reply, task, buffer, settled](QNetworkReply::NetworkError code) {
        if (!reply->isFinished() || *settled)
            return;
        *settled = true;
        // The code is the QNetworkReply::NetworkError value, and the message is empty.
        task->reject(QSharedPointer<IResponse>(new CErrorResponse(code, QString())));
    };
    // The reply is the context object, so these handlers and their captured buffer and task are
    // released when it is deleted.
    connect(reply, &QNetworkReply::finished, reply, onAjaxFinished, Qt::DirectConnection);
    connect(reply, &QNetworkReply::sslErrors, reply, onAjaxSslErrors, Qt::DirectConnection);
    connect(reply, &QNetworkReply::errorOccurred, reply, onAjaxError, Qt::DirectConnection);
    return task;
}
