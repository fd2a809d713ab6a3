#include "QSingleInstancePrivate.h"

#include "ClientInstance.h"
#include "QSingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLockFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>

#include <unistd.h>

Q_LOGGING_CATEGORY(logQSingleInstance, "QSingleInstance")

namespace {
int defaultStartupFunction()
{
    return 0;
}
}

QSingleInstancePrivate::QSingleInstancePrivate(QSingleInstance* q)
    : QObject(q)
    , q(q)
    , startFunction(defaultStartupFunction)
{
}

QSingleInstancePrivate::~QSingleInstancePrivate() = default;

void QSingleInstancePrivate::computeInstanceID()
{
    QString name = QCoreApplication::applicationName();
    name.remove(QRegularExpression(QStringLiteral("[^a-zA-Z0-9_]")));
    name.truncate(8);
    const QByteArray checksumSource =
        (QCoreApplication::organizationName() + QLatin1Char('_') + QCoreApplication::applicationName()).toUtf8();
    instanceID = QStringLiteral("qsingleinstance-") + name + QLatin1Char('-')
        + QString::number(qChecksum(checksumSource.constData(), uint(checksumSource.size())), 16);
    if (!global)
        instanceID += QLatin1Char('-') + QString::number(uint(::getuid()), 16);
    resetLockFile();
}

void QSingleInstancePrivate::resetLockFile()
{
    // Per user, lock and socket live in the user's own runtime folder: in
    // the temporary folder every user could plant a lock under this name and
    // keep this user's program from ever starting. The global mode is
    // shared between users on purpose.
    const QDir runtimeDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
    lockFile.reset();
    lockName = (global ? QDir(QDir::tempPath()) : runtimeDir).absoluteFilePath(instanceID + QStringLiteral(".lock"));
    lockFile.reset(new QLockFile(lockName));
    lockFile->setStaleLockTime(0);

    // Resolved once here: a later instance asks for it on every retry.
    socketName = instanceID + QStringLiteral(".socket");
    if (!global)
        socketName = runtimeDir.absoluteFilePath(socketName);
}

QString QSingleInstancePrivate::socketFile() const
{
    return socketName;
}

void QSingleInstancePrivate::startInstance()
{
    if (master)
        return;
    master = tryLock();
    if (!master)
        return;
    listen();
}

bool QSingleInstancePrivate::tryLock()
{
    if (lockFile->tryLock(0))
        return true;
    // The lock rules take over a lock whose process is gone, but not one that
    // names this very process: a previous run that had the same process id
    // (as in a restarted container). That one cannot be a live master either.
    qint64 pid = 0;
    QString hostName;
    QString appName;
    if (!lockFile->getLockInfo(&pid, &hostName, &appName) || pid != QCoreApplication::applicationPid()
        || !(hostName.isEmpty() || hostName == QSysInfo::machineHostName()))
        return false;
    return lockFile->removeStaleLockFile() && lockFile->tryLock(0);
}

void QSingleInstancePrivate::listen()
{
    server = new QLocalServer(this);
    server->setSocketOptions(global ? QLocalServer::WorldAccessOption : QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &QSingleInstancePrivate::newConnection);
    if (!listenOnce()) {
        qCWarning(logQSingleInstance) << "Failed to listen for other instances with error:" << server->errorString();
        listenLost = true;   // said already; the watch below tries again
    }

    // The server closes itself when accepting a connection fails (no
    // descriptor left, for one) and says nothing; later starts would then
    // wait in vain until this program ends. Watch it and listen again.
    listenTimer = new QTimer(this);
    listenTimer->setTimerType(Qt::CoarseTimer);
    connect(listenTimer, &QTimer::timeout, this, &QSingleInstancePrivate::checkListening);
    listenTimer->start(listenCheckMs);
}

bool QSingleInstancePrivate::listenOnce()
{
    bool listening = server->listen(socketFile());
    if (!listening && server->serverError() == QAbstractSocket::AddressInUseError) {
        // We hold the lock, so whatever sits on the socket name is left over
        // from a master that is gone.
        if (QLocalServer::removeServer(socketFile()))
            listening = server->listen(socketFile());
    }
    return listening;
}

void QSingleInstancePrivate::checkListening()
{
    // After a failed accept the server has closed its socket and removed
    // the socket file, but still counts itself as listening: the missing
    // file tells (as it does when someone else removed it). The server
    // gives no signal of it, hence the watch; and its socketDescriptor()
    // must not be asked then, it reads the socket notifier the failure
    // deleted. The look-up is one entry of the user's runtime folder.
    if (!server || (server->isListening() && QFileInfo::exists(server->fullServerName())))
        return;
    if (!listenLost) {
        qCWarning(logQSingleInstance) << "The server for other instances stopped listening with error:"
                                      << server->errorString();
        listenLost = true;
    }
    server->close();
    if (listenOnce()) {
        qCInfo(logQSingleInstance) << "Listening for other instances again";
        listenLost = false;
    }
}

void QSingleInstancePrivate::newConnection()
{
    while (server && server->hasPendingConnections()) {
        QLocalSocket* socket = server->nextPendingConnection();
        if (heldConnections >= maxHeldConnections) {
            if (!refusingConnections)
                qCWarning(logQSingleInstance) << "Too many unfinished hand-overs; refusing new ones for now";
            refusingConnections = true;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        refusingConnections = false;
        ++heldConnections;
        ClientInstance* handler = new ClientInstance(socket, this);
        connect(handler, &QObject::destroyed, this, [this]() { --heldConnections; });
    }
}

void QSingleInstancePrivate::newArgsReceived(const QStringList& args)
{
    if (notifyFunction)
        notifyFunction();
    QMetaObject::invokeMethod(q, "instanceMessage", Qt::QueuedConnection, Q_ARG(QStringList, args));
}

void QSingleInstancePrivate::sendArgs()
{
    // The timer runs before the connection attempt, which may already fail
    // inside connectToServer().
    clientTimer = new QTimer(this);
    clientTimer->setInterval(replyTimeoutMs);
    clientTimer->setSingleShot(true);
    connect(clientTimer, &QTimer::timeout, this, &QSingleInstancePrivate::replyTimeoutHandler);
    clientTimer->start();
    connectClient();
}

void QSingleInstancePrivate::connectClient()
{
    client = new QLocalSocket(this);
    connect(client, &QLocalSocket::connected, this, &QSingleInstancePrivate::clientConnected, Qt::QueuedConnection);
    connect(client, &QLocalSocket::readyRead, this, &QSingleInstancePrivate::sendResultReady, Qt::QueuedConnection);
    connect(client, &QLocalSocket::errorOccurred,
            this, &QSingleInstancePrivate::clientError);
    client->connectToServer(socketFile(), QIODevice::ReadWrite);
}

void QSingleInstancePrivate::releaseClient()
{
    if (client) {
        client->disconnect(this);
        client->abort();
        client->deleteLater();
        client = nullptr;
    }
}

void QSingleInstancePrivate::clientConnected()
{
    if (!client)
        return;
    if (clientTimer)
        clientTimer->start(replyTimeoutMs);
    performSend(QCoreApplication::arguments(), client);
}

void QSingleInstancePrivate::performSend(const QStringList& arguments, QLocalSocket* socket)
{
    const QByteArray payload = arguments.join(QLatin1Char('\n')).toUtf8();
    const qint32 size = qint32(payload.size());
    socket->write(reinterpret_cast<const char*>(&size), sizeof(size));
    socket->write(payload);
}

void QSingleInstancePrivate::sendResultReady()
{
    if (!client)
        return;
    if (client->bytesAvailable() < 3) {
        if (clientTimer)
            clientTimer->start(replyTimeoutMs);
        return;
    }
    const QByteArray reply = client->read(3);
    if (reply == "ACK") {
        if (clientTimer)
            clientTimer->stop();
        client->disconnect();
        client->close();
        QCoreApplication::quit();
    } else {
        qCWarning(logQSingleInstance) << "Master didn't ackknowledge the sent arguments";
        recover(-1);
    }
}

void QSingleInstancePrivate::clientError(QLocalSocket::LocalSocketError error)
{
    if (!client)
        return;
    const bool unreachable = error == QLocalSocket::ConnectionRefusedError
        || error == QLocalSocket::ServerNotFoundError;
    if (unreachable && clientTimer && clientTimer->isActive()) {
        // Nobody answers on the socket name although the lock was taken:
        // either its holder has gone since (then the lock is free now), or
        // it is a master still starting up (then ask again shortly).
        releaseClient();
        startInstance();
        if (master) {
            stopClientTimer();
            runStartFunctionAsNewMaster();
            return;
        }
        QTimer::singleShot(reconnectDelayMs, this, [this]() {
            if (clientTimer && clientTimer->isActive() && !client)
                connectClient();
        });
        return;
    }
    qCWarning(logQSingleInstance) << "Failed to transfer arguments to master with error:" << client->errorString();
    recover(int(error));
}

void QSingleInstancePrivate::stopClientTimer()
{
    if (clientTimer) {
        clientTimer->stop();
        clientTimer->deleteLater();
        clientTimer = nullptr;
    }
}

void QSingleInstancePrivate::runStartFunctionAsNewMaster()
{
    const int result = startFunction();
    if (result != 0) {
        q->closeInstance();
        QMetaObject::invokeMethod(qApp, [result]() { QCoreApplication::exit(result); }, Qt::QueuedConnection);
        return;
    }
    if (closeOnQuit)
        connect(qApp, &QCoreApplication::aboutToQuit, q, &QSingleInstance::closeInstance, Qt::UniqueConnection);
}

void QSingleInstancePrivate::replyTimeoutHandler()
{
    qCWarning(logQSingleInstance) << "Master did not respond in time";
    recover(5);
}

void QSingleInstancePrivate::recover(int exitCode)
{
    stopClientTimer();
    if (!recoverAction()) {
        // A hand-over that did not happen is never a success, whatever
        // number the failure had (a refused connection is number 0). The
        // failure may come before the event loop runs (inside
        // connectToServer()), where exit() alone would be lost: queue it.
        const int code = exitCode == 0 ? EXIT_FAILURE : exitCode;
        QMetaObject::invokeMethod(qApp, [code]() { QCoreApplication::exit(code); }, Qt::QueuedConnection);
        return;
    }
    runStartFunctionAsNewMaster();
}

bool QSingleInstancePrivate::recoverAction()
{
    releaseClient();
    if (!autoRecovery)
        return false;
    qCInfo(logQSingleInstance) << "Trying to create a new master instance...";
    if (!(QFile::exists(lockName) && !lockFile->removeStaleLockFile())) {
        startInstance();
        if (master) {
            qCInfo(logQSingleInstance) << "Recovery Successful - This instance is now the master.";
            return true;
        }
    }
    qCWarning(logQSingleInstance) << "Failed to create new master instance. The application cannot recover!";
    return false;
}
