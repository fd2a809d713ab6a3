/*
 * Public face of the single-instance mechanism; every call works on the private object d, which
 * holds the lock, server and client socket. singleExec() either becomes master and runs the start
 * function and event loop, or hands the command line over inside the event loop. process() does
 * the same hand-over blocking.
 */
#include "QSingleInstance.h"

#include "QSingleInstancePrivate.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLockFile>
#include <QTimer>

QSingleInstance::QSingleInstance(QObject* parent)
    : QObject(parent)
    , d(new QSingleInstancePrivate(this))
{
    // Builds the identifier and, from it, the lock file and socket name, so a new object works
    // without any setter.
    resetInstanceID();
}

QSingleInstance::~QSingleInstance() = default;

bool QSingleInstance::isMaster() const
{
    return d->master;
}

QString QSingleInstance::instanceID() const
{
    return d->instanceID;
}

bool QSingleInstance::isAutoRecoveryActive() const
{
    return d->autoRecovery;
}

bool QSingleInstance::isGobal() const
{
    return d->global;
}

bool QSingleInstance::setStartupFunction(const std::function<int()>& function)
{
    if (d->running)
        return false;
    d->startFunction = function;
    return true;
}

void QSingleInstance::setNotifyWindowFn(const std::function<void()>& function)
{
    d->notifyFunction = function;
}

void QSingleInstance::activateNotifyWindow(const QPointer<QWindow>& window)
{
    if (!window)
        return;
    window->show();
    window->raise();
    window->alert(0);
    window->requestActivate();
}

int QSingleInstance::singleExec(bool autoClose)
{
    d->running = true;
    d->startInstance();
    int result = 0;
    if (d->master) {
        result = d->startFunction();
        // Only a zero result runs the event loop; with autoClose the lock and server are released
        // on quit, or at once on failure.
        if (result == 0) {
            if (autoClose)
                connect(qApp, &QCoreApplication::aboutToQuit, this, &QSingleInstance::closeInstance, Qt::UniqueConnection);
            result = QCoreApplication::exec();
        } else if (autoClose) {
            closeInstance();
        }
    } else {
        // sendArgs() only starts the hand-over: the loop ends by quit() on ACK, by a queued exit()
        // on failure, or goes on as master after recovery.
        d->closeOnQuit = autoClose;
        d->sendArgs();
        result = QCoreApplication::exec();
        d->closeOnQuit = false;
    }
    d->running = false;
    return result;
}

void QSingleInstance::closeInstance()
{
    if (!d->master)
        return;
    if (d->listenTimer) {
        d->listenTimer->stop();
        d->listenTimer->deleteLater();
        d->listenTimer = nullptr;
    }
    if (d->server) {
        d->server->close();
        d->server->deleteLater();
        d->server = nullptr;
    }
    // Unlocking lets the next start become master; clearing master makes a second call do nothing.
    d->lockFile->unlock();
    d->master = false;
}

bool QSingleInstance::setInstanceID(QString instanceID)
{
    // Lock and socket names derive from the identifier, so it stays fixed while running or holding
    // the lock.
    if (d->running || d->master)
        return false;
    if (instanceID == d->instanceID)
        return true;
    d->instanceID = instanceID;
    d->resetLockFile();
    emit instanceIDChanged(instanceID);
    return true;
}

bool QSingleInstance::resetInstanceID()
{
    if (d->running || d->master)
        return false;
    d->computeInstanceID();
    return true;
}

void QSingleInstance::setAutoRecovery(bool autoRecovery)
{
    if (d->autoRecovery == autoRecovery)
        return;
    d->autoRecovery = autoRecovery;
    emit autoRecoveryChanged(autoRecovery);
}

bool QSingleInstance::setGlobal(bool global, bool recreateId)
{
    if (d->running || d->master)
        return false;
    d->global = global;
    if (recreateId)
        return resetInstanceID();
    d->resetLockFile();
    return true;
}

bool QSingleInstance::process()
{
    return process(QCoreApplication::arguments());
}

bool QSingleInstance::process(const QStringList& arguments)
{
    d->startInstance();
    // An empty argument list has nothing to hand over and counts as success.
    if (d->master || arguments.isEmpty())
        return true;

    QLocalSocket* socket = new QLocalSocket(this);
    const auto fail = [this, socket]() {
        socket->deleteLater();
        return d->recoverAction();
    };
    socket->connectToServer(d->socketFile(), QIODevice::ReadWrite);
    // Each wait is bounded by replyTimeoutMs; a failure drops the socket and returns true only if
    // auto-recovery made this process master.
    if (!socket->waitForConnected(QSingleInstancePrivate::replyTimeoutMs))
        return fail();
    d->performSend(arguments, socket);
    if (!socket->waitForBytesWritten(QSingleInstancePrivate::replyTimeoutMs))
        return fail();
    // The reply may arrive in pieces, so reading waits for all three bytes.
    while (socket->bytesAvailable() < 3) {
        if (!socket->waitForReadyRead(QSingleInstancePrivate::replyTimeoutMs))
            return fail();
    }
    if (socket->read(3) != "ACK")
        return fail();
    socket->disconnect();
    socket->close();
    socket->deleteLater();
    return true;
}
