// Plugins and network of JSInterface: the page's initializePlugin and
// checkNetworkStatus, the invokable ajax, and the online-state events.
// Operations that finish later come back as tasks (plugins/CTask.h), kept in
// the application plugin's registry while they are pending.

#include "bridge/JSInterface.h"

#include "bridge/plugins/AjaxPayload.h"
#include "bridge/plugins/CApplication.h"
#include "bridge/plugins/CTask.h"
#include "bridge/protocol/Constants.h"
#include "bridge/protocol/PageAnswer.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"

#include <QDebug>
#include <QJsonDocument>
#include <QUrl>

using Constants::JSInvoke;

namespace {

// The protocol version reported once the application plugin has started.
const char* const pluginVersionJson = R"({"semver": "1.7.5"})";

QSharedPointer<Task::CTask> asTask(const QSharedPointer<Task::ITask>& task)
{
    return task.staticCast<Task::CTask>();
}

} // namespace

void JSInterface::initializePlugin(QString uuid, QString pluginName, QVariantMap params)
{
    QVariantMap answerMap = PageAnswer::withUuid(uuid);
    qDebug() << "Initialize: " << pluginName;

    if (!pluginNames.contains(pluginName)) {
        answerMap.insert(QStringLiteral("code"), Constants::Code::unknownPlugin);
        answer(Constants::name(JSInvoke::initializePluginFail), answerMap);
        return;
    }

    if (pluginName == QLatin1String("Storage")) {
        QString path;
        if (params.contains(QStringLiteral("path"))) {
            path = params.value(QStringLiteral("path")).toString();
        } else {
            const QString folder =
                Singleton<PathsManager>::instance()->get(QStringLiteral("localStoragePath"), QString());
            // Without a storage folder the database would land at the file system's root.
            if (!folder.isEmpty())
                path = folder + QStringLiteral("/temp");
        }
        // An empty name would open a throw-away database that loses what is saved.
        const bool opened = !path.isEmpty() && storage.init(path);
        answer(opened ? Constants::name(JSInvoke::initializePluginDone) : Constants::name(JSInvoke::initializePluginFail),
               answerMap);
        return;
    }

    if (pluginName == QLatin1String("AudioRecorder")) {
        initializeAudioRecorderPlugin(uuid, params);
        return;
    }

    if (pluginName == QLatin1String("Camera")) {
        initializeCameraPlugin(uuid, params);
        return;
    }

    if (pluginName == QLatin1String("Network")) {
        // Initialising again keeps one report per change.
        connect(&network, &CNetwork::statusChange, this, &JSInterface::_networkStatusChange,
                Qt::UniqueConnection);
        answer(Constants::name(JSInvoke::initializePluginDone), answerMap);
        return;
    }

    if (pluginName == QLatin1String("Application")) {
        answerMap.insert(QStringLiteral("version"), QJsonDocument::fromJson(pluginVersionJson).toVariant());
        const QSharedPointer<Task::CTask> task = asTask(application->initialize());
        auto onApplicationPluginResolved = [this, answerMap](QSharedPointer<IResponse>) {
            answer(Constants::name(JSInvoke::initializePluginDone), answerMap);
        };
        connect(task.data(), &Task::CTask::onResolved, task.data(), onApplicationPluginResolved,
                Qt::DirectConnection);
        Task::CTask::run(task, application->taskRegistry());
        return;
    }

    // "FileDownloader", "FileSystem", "Hardware", "Zip", "Archive": always on.
    answer(Constants::name(JSInvoke::initializePluginDone), answerMap);
}

void JSInterface::checkNetworkStatus(QString uuid)
{
    const QSharedPointer<Task::CTask> task = asTask(network.checkStatus());
    auto onNetworkStatusResolved = [this, uuid](QSharedPointer<IResponse> response) {
        QVariantMap params = response->data();
        params.insert(QStringLiteral("uuid"), uuid);
        answer(Constants::name(JSInvoke::networkStatusChange), params);
    };
    connect(task.data(), &Task::CTask::onResolved, task.data(), onNetworkStatusResolved,
            Qt::DirectConnection);
    Task::CTask::run(task, application->taskRegistry());
}

void JSInterface::ajax(QString uuid, QString url, QVariantMap data)
{
    // A "method" entry holding nothing (the page's null) counts as absent.
    QVariant method = data.value(QStringLiteral("method"));
    if (!method.isValid() || method.isNull())
        method = data.value(QStringLiteral("type"));
    const QVariant body = data.value(QStringLiteral("data"));

    AjaxPayload payload;
    payload.request->setUrl(QUrl(url, QUrl::TolerantMode));
    payload.setMethod(method.toString());
    payload.setData(body);
    // The request's headers come from the same entry as its body.
    payload.setHeaders(body.toMap());

    const QSharedPointer<Task::CTask> task = asTask(network.ajax(payload));
    auto sendTaskResponse = [this, uuid](const QString& callback, QSharedPointer<IResponse> response) {
        QVariantMap params = response->data();
        params.insert(QStringLiteral("uuid"), uuid);
        answer(callback, params);
    };
    connect(task.data(), &Task::CTask::onResolved, task.data(),
            [sendTaskResponse](QSharedPointer<IResponse> response) {
                sendTaskResponse(Constants::name(JSInvoke::ajaxResponse), response);
            },
            Qt::DirectConnection);
    connect(task.data(), &Task::CTask::onRejected, task.data(),
            [sendTaskResponse](QSharedPointer<IResponse> response) {
                sendTaskResponse(Constants::name(JSInvoke::ajaxError), response);
            },
            Qt::DirectConnection);
    Task::CTask::run(task, application->taskRegistry());
}

void JSInterface::_networkStatusChange(bool isOnline)
{
    answer(Constants::name(JSInvoke::networkStatusChange),
           QVariantMap{{QStringLiteral("status"),
                        isOnline ? QStringLiteral("online") : QStringLiteral("offline")}});
}
