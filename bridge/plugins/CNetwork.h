#pragma once

#include "AjaxPayload.h"
#include "CIdentifiable.h"
#include "IPlugin.h"
#include "IStatusCheck.h"
#include "ITask.h"

#include <QFuture>
#include <QList>
#include <QNetworkAccessManager>
#include <QSharedPointer>

// The network plugin: the computer's online state and HTTP requests, each
// answered by a task.
//
// checkStatus() asks the status check on the global thread pool and resolves
// with a CNetworkOnlineResponse. ajax() sends a request and resolves with a
// CNetworkAjaxResponse (status 200-299 or 304) or rejects with a
// CErrorResponse (any other status, transport or TLS failure, or a URL that
// is not http or https, which is never requested: code 0); each request is
// answered once, and its reply is released after that. statusChange
// forwards every change of the online state.
class CNetwork : public CIdentifiable<IPlugin>
{
    Q_OBJECT
public:
    CNetwork();
    ~CNetwork() override;

    // Nothing to set up or finish: null tasks.
    QSharedPointer<Task::ITask> initialize() override;
    QSharedPointer<Task::ITask> finalize() override;

    // Replaces the source of the online state (a CStatusCheck by default).
    void setStatusCheck(QSharedPointer<IStatusCheck> check);

public slots:
    QSharedPointer<Task::ITask> checkStatus();
    QSharedPointer<Task::ITask> ajax(const AjaxPayload& payload);

signals:
    void statusChange(bool isOnline);

private:
    void waitForChecks();

    QNetworkAccessManager networkManager;
    QSharedPointer<IStatusCheck> statusCheck;
    // Online checks that may still be running on the pool; they use the
    // status check, so it is not let go before they end.
    QList<QFuture<QSharedPointer<IResponse>>> checks;
};
