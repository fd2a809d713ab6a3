#include "ClientInstance.h"

#include "QSingleInstancePrivate.h"

#include <QTimer>

ClientInstance::ClientInstance(QLocalSocket* socket, QSingleInstancePrivate* parent)
    : QObject(parent)
    , d(parent)
    , socket(socket)
{
    connect(socket, &QLocalSocket::readyRead, this, &ClientInstance::newData);
    connect(socket, &QLocalSocket::errorOccurred,
            this, &ClientInstance::socketError);
    connect(socket, &QLocalSocket::disconnected, this, &QObject::deleteLater);

    // A connection that never completes its hand-over is not held forever.
    QTimer::singleShot(QSingleInstancePrivate::handOverDeadlineMs, this, [this]() {
        if (done)
            return;
        done = true;
        qCWarning(logQSingleInstance) << "Client lost. Client did not send its arguments in time";
        deleteLater();
    });
}

ClientInstance::~ClientInstance()
{
    if (socket) {
        socket->disconnect(this);
        if (socket->isOpen())
            socket->close();
        socket->deleteLater();
    }
}

void ClientInstance::reject()
{
    done = true;
    qCWarning(logQSingleInstance) << "Client lost. Client send invalid data";
    deleteLater();
}

void ClientInstance::newData()
{
    if (done || !socket)
        return;

    if (length == -1) {
        if (socket->bytesAvailable() < qint64(sizeof(qint32)))
            return;
        qint32 announced = -1;
        if (socket->read(reinterpret_cast<char*>(&announced), sizeof(announced)) != qint64(sizeof(announced))) {
            reject();
            return;
        }
        // The length comes from another process: bounded, and never used
        // for a reservation; the buffer grows with what really arrives.
        if (announced < 0 || announced > QSingleInstancePrivate::maxPayloadSize) {
            reject();
            return;
        }
        length = announced;
    }

    buffer.append(socket->read(qMax<qint64>(0, length - buffer.size())));
    if (buffer.size() < length)
        return;

    done = true;
    // The connection may stay open a while after the answer: keep nothing.
    QByteArray payload;
    payload.swap(buffer);
    const int nul = payload.indexOf('\0');
    if (nul >= 0)
        payload.truncate(nul);
    const QStringList arguments = QString::fromUtf8(payload).split(QLatin1Char('\n'));

    // Sent at once: the later start waits for it, whatever this instance
    // does next before its event loop turns again.
    socket->write("ACK");
    socket->flush();
    QPointer<QLocalSocket> guarded = socket;
    QTimer::singleShot(QSingleInstancePrivate::replyTimeoutMs, this, [guarded]() {
        if (guarded)
            guarded->disconnectFromServer();
    });
    d->newArgsReceived(arguments);
}

void ClientInstance::socketError(QLocalSocket::LocalSocketError error)
{
    if (error == QLocalSocket::PeerClosedError)
        return;
    qCWarning(logQSingleInstance) << "Failed to receive arguments from client with error:"
                                  << (socket ? socket->errorString() : QString());
    done = true;
    deleteLater();
}
