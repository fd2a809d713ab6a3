/*
 * Implements the service's construction and teardown, the relay of every answer to the page, and
 * the core, file-dialog and storage page methods. The constructor wires the downloader, the
 * extraction thread, storage, zip and the application plugin to this object, so their results
 * reach the page through invokeJSCall. Each method answers through answer(): it starts from
 * withUuid(uuid) and picks a Done/Fail or Finish/Error name from the boolean the service returns.
 * saveDBItems, loadDBItems and getDBKeys send no answer here, since Storage answers them itself
 * through the relay.
 */
#include "JSInterface.h"
#include "RefusedWriteLog.h"

#include "bridge/plugins/CApplication.h"
#include "bridge/protocol/Constants.h"
#include "bridge/protocol/PageAnswer.h"
#include "bridge/services/FileDownloader.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMetaType>

using Constants::JSInvoke;

namespace {

// The protocol version reported by initialize().
const char* const versionJson = R"({"semver": "1.7.5"})";

using PageAnswer::withUuid;

} // namespace

// The media player is passed a callback that connects its signals, so those handlers are wired
// only when the player is actually made.
JSInterface::JSInterface(const ArchiveAccessManager* archiveManager, QObject* parent)
    : QObject(parent)
    , unzipThread(this)
    , archiveManager(archiveManager)
    , mediaPlayer(this, [this] { connectMediaPlayer(); })
{
    Constants::registerMetaTypes();
    RefusedWriteLog::install();

    // Made without a parent, so nothing frees it automatically; the destructor deletes it
    // explicitly.
    downloader = new FileDownloader;
    connect(downloader, &IFileDownloader::onStart, this, &JSInterface::_fileDownloadStart);
    connect(downloader, &IFileDownloader::onProgress, this, &JSInterface::_fileDownloadProgress);
    // These string-based connections pick overloads by signature; onFinish has a QString and a
    // QByteArray form, and each goes to the slot of the same signature.
    connect(downloader, SIGNAL(onError(QNetworkReply::NetworkError)),
            this, SLOT(_fileDownloadError(QNetworkReply::NetworkError)));
    connect(downloader, SIGNAL(onFinish(QString)), this, SLOT(_fileDownloadFinish(QString)));
    connect(downloader, SIGNAL(onFinish(QByteArray)), this, SLOT(_fileDownloadFinish(QByteArray)));
    connect(downloader, SIGNAL(onAbort()), this, SLOT(_fileDownloadAbort()));

    // The extraction thread emits from its own thread: these arrive queued.
    connect(&unzipThread, SIGNAL(zipError(ZipExtractionThread::ExtractionError)),
            this, SLOT(_zipError(ZipExtractionThread::ExtractionError)));
    connect(&unzipThread, SIGNAL(zipProgress(int,int)), this, SLOT(_zipProgress(int,int)));
    connect(&unzipThread, SIGNAL(zipFinish(QString)), this, SLOT(_zipFinish(QString)));
    connect(&unzipThread, SIGNAL(onAbort()), this, SLOT(_zipAbort()));

    // Storage's own answers, including those of saveDBItems, loadDBItems and getDBKeys, arrive
    // here and leave through onInvokeJSCall.
    connect(&storage, SIGNAL(invokeJSCall(QString, QVariantMap)),
            this, SLOT(onInvokeJSCall(QString, QVariantMap)));
    // Zip answers from pool threads: these arrive queued on the GUI thread.
    connect(&zip, SIGNAL(invokeJSCall(QString, QVariantMap)),
            this, SLOT(onInvokeJSCall(QString, QVariantMap)));

    // Registered under this name so that QMLEvent can travel through the string-based connection
    // below when it is queued.
    qRegisterMetaType<QMLEvent>("QMLEvent");

    // Held by a shared pointer and reset explicitly in the destructor, so it goes after the
    // downloader rather than in member order.
    application.reset(new CApplication());
    connect(this, SIGNAL(applicationEvent(QMLEvent)), application.data(), SLOT(applicationEvent(QMLEvent)));
    connect(application.data(), SIGNAL(invokeJSCall(QString,QVariantMap)),
            this, SLOT(onInvokeJSCall(QString,QVariantMap)));

    pluginNames << QStringLiteral("Storage") << QStringLiteral("Application")
                << QStringLiteral("Camera") << QStringLiteral("Network")
                << QStringLiteral("AudioRecorder") << QStringLiteral("FileDownloader")
                << QStringLiteral("FileSystem") << QStringLiteral("Hardware")
                << QStringLiteral("Zip") << QStringLiteral("Archive");
}

// The downloader goes first, then the application plugin with the tasks it
// still holds; the copy cache goes with the members: self-deleting copies
// leave the disk; a running extraction is stopped and waited for by its
// thread object.
JSInterface::~JSInterface()
{
    // The service goes with the program's end: long jobs stop at their next
    // step instead of running to their end (what they were writing stays as
    // it was), all of them at once, before the members wait for them.
    zip.stop();
    unzipThread.abort();
    // Deleted by hand because it has no parent; its signals stop reaching this object before the
    // plugin is reset.
    delete downloader;
    application.reset();
}

// params is taken by value so that the signal, whose parameter is a non-const reference, gets a
// local map; a receiver connected directly may change it.
void JSInterface::answer(const QString& callback, QVariantMap params)
{
    emit invokeJSCall(callback, params);
}

// Results from queued sources come in by value and are re-emitted as a local map, the same way
// answer() does.
void JSInterface::onInvokeJSCall(QString functionName, QVariantMap params)
{
    emit invokeJSCall(functionName, params);
}

// ---------------------------------------------------------------- core

void JSInterface::initialize(QString uuid)
{
    QVariantMap params = withUuid(uuid);
    const QString folder = Singleton<PathsManager>::instance()->get(QStringLiteral("localStoragePath"));
    // Without a storage folder the database would land at the file system's root.
    const bool opened = !folder.isEmpty() && storage.init(folder + QStringLiteral("/temp"));
    // On failure the page gets only the uuid, with no version.
    if (!opened) {
        answer(Constants::name(JSInvoke::initializeError), params);
        return;
    }
    // The JSON text is parsed into a variant map, so the page receives an object with a "semver"
    // field, not a string.
    params.insert(QStringLiteral("version"), QJsonDocument::fromJson(versionJson).toVariant());
    answer(Constants::name(JSInvoke::initializeDone), params);
}

void JSInterface::finalize(QString uuid)
{
    answer(Constants::name(JSInvoke::finalizeDone), withUuid(uuid));
}

void JSInterface::getApplicationState(QString uuid)
{
    QVariantMap params = withUuid(uuid);
    // state_code is the integer value of Qt::ApplicationState.
    params.insert(QStringLiteral("state_code"), static_cast<int>(QGuiApplication::applicationState()));
    answer(Constants::name(JSInvoke::getApplicationStateFinish), params);
}

void JSInterface::applicationStateChanged(int state)
{
    // This is an unsolicited event, so the map carries no uuid.
    answer(Constants::name(JSInvoke::applicationStateChanged), QVariantMap{{QStringLiteral("state_code"), state}});
}

void JSInterface::keyReleased(int key)
{
    answer(Constants::name(JSInvoke::onKeyReleased), QVariantMap{{QStringLiteral("key_code"), key}});
}

void JSInterface::emitCloseWrapper()
{
    emit closeWrapper();
}

void JSInterface::getOpenFileName(QString uuid, QString title, QString dir, QString filter)
{
    // The web view is hidden while the modal dialog blocks and shown again once it returns,
    // whether a file was chosen or not.
    emit setWebViewVisibility(false);
    const QString path = QFileDialog::getOpenFileName(nullptr, title, dir, filter);
    emit setWebViewVisibility(true);
    answerFileDialog(uuid, path, Constants::name(JSInvoke::getOpenFileNameFinish),
                     Constants::name(JSInvoke::getOpenFileNameError));
}

void JSInterface::getSaveFileName(QString uuid, QString title, QString dir, QString filter)
{
    emit setWebViewVisibility(false);
    const QString path = QFileDialog::getSaveFileName(nullptr, title, dir, filter);
    emit setWebViewVisibility(true);
    answerFileDialog(uuid, path, Constants::name(JSInvoke::getSaveFileNameFinish),
                     Constants::name(JSInvoke::getSaveFileNameError));
}

void JSInterface::answerFileDialog(const QString& uuid, const QString& path, const QString& finish,
                                   const QString& error)
{
    QVariantMap params = withUuid(uuid);
    // A cancelled dialog gives a null path; that becomes the error answer with code noFileChosen
    // instead of a finish with empty fields.
    if (path.isNull()) {
        params.insert(QStringLiteral("code"), Constants::Code::noFileChosen);
        answer(error, params);
        return;
    }
    const QFileInfo info(path);
    params.insert(QStringLiteral("filepath"), path);
    params.insert(QStringLiteral("filename"), info.fileName());
    params.insert(QStringLiteral("filedir"), info.absolutePath());
    // A save dialog may return a name that is not yet on disk. Such a name reports size 0, for
    // example a new "out.txt".
    params.insert(QStringLiteral("size"), static_cast<qint64>(info.exists() ? info.size() : 0));
    answer(finish, params);
}

// ---------------------------------------------------------------- storage

void JSInterface::dbSql(QString uuid, QString query, QVariantList data)
{
    QVariantList rows;
    QVariantMap params = withUuid(uuid);
    // rows is filled only on success; a failed query answers with the uuid alone.
    if (storage.sql(query, data, rows)) {
        params.insert(QStringLiteral("data"), rows);
        answer(Constants::name(JSInvoke::dbSqlDone), params);
    } else {
        answer(Constants::name(JSInvoke::dbSqlFail), params);
    }
}

void JSInterface::dbSqlBatch(QString uuid, QString query, QVariantList data)
{
    QVariantList results;
    QVariantMap params = withUuid(uuid);
    // results is sent only when the whole batch succeeds; otherwise the fail answer carries the
    // uuid alone.
    if (storage.sqlBatch(query, data, results)) {
        params.insert(QStringLiteral("data"), results);
        answer(Constants::name(JSInvoke::dbSqlBatchDone), params);
    } else {
        answer(Constants::name(JSInvoke::dbSqlBatchFail), params);
    }
}

void JSInterface::dbTransaction(QString uuid)
{
    answer(storage.transaction() ? Constants::name(JSInvoke::dbTransactionFinish)
                                 : Constants::name(JSInvoke::dbTransactionError),
           withUuid(uuid));
}

void JSInterface::dbCommit(QString uuid)
{
    answer(storage.commit() ? Constants::name(JSInvoke::dbCommitFinish) : Constants::name(JSInvoke::dbCommitError),
           withUuid(uuid));
}

void JSInterface::dbRollback(QString uuid)
{
    answer(storage.rollback() ? Constants::name(JSInvoke::dbRollbackFinish)
                              : Constants::name(JSInvoke::dbRollbackError),
           withUuid(uuid));
}

void JSInterface::saveDBItem(QString uuid, QString key, QString value)
{
    answer(storage.setItem(key, value) ? Constants::name(JSInvoke::saveDBItemDone)
                                       : Constants::name(JSInvoke::saveDBItemError),
           withUuid(uuid));
}

void JSInterface::saveDBItems(QString uuid, QVariantMap items)
{
    // The uuid goes to Storage, which sends the answer itself through the relay.
    storage.setItems(uuid, items);
}

void JSInterface::loadDBItem(QString uuid, QString key)
{
    QVariantMap params = withUuid(uuid);
    const QString value = storage.getItem(key);
    // A null value, for a key that has no stored value, leaves out "data" instead of sending an
    // empty string; the page gets loadDBItemDone in both cases.
    if (!value.isNull())
        params.insert(QStringLiteral("data"), value);
    answer(Constants::name(JSInvoke::loadDBItemDone), params);
}

void JSInterface::loadDBItems(QString uuid, QStringList keys)
{
    // Storage answers under this uuid through the relay; nothing is sent from here.
    storage.getItems(uuid, keys);
}

void JSInterface::removeDBItems(QString uuid, QStringList keys)
{
    answer(storage.removeItems(keys) ? Constants::name(JSInvoke::removeDBItemsFinish)
                                     : Constants::name(JSInvoke::removeDBItemsError),
           withUuid(uuid));
}

void JSInterface::getDBKeys(QString uuid, QString pattern)
{
    // The matching keys are answered by Storage under this uuid through the relay.
    storage.getKeys(uuid, pattern);
}
