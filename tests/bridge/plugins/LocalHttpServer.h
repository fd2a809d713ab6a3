/*
 * Serves the network tests over loopback. The constructor listens on a free port, and accept hooks
 * every new socket to read. read gathers bytes per socket in pending until the head and the body
 * it announces have both arrived, then records one Request, writes reply and closes. Tests inspect
 * requests, may wait on requestReceived, and build addresses with url() on the chosen port.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// A minimal HTTP/1.1 server on 127.0.0.1 for the network tests. Each request
// (read whole: head, then Content-Length bytes) is recorded and answered with
// `reply`, then the connection is closed.
class LocalHttpServer : public QTcpServer
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
    };

    LocalHttpServer()
    {
        connect(this, &QTcpServer::newConnection, this, &LocalHttpServer::accept);
        // Port 0 lets the system pick a free port, so parallel runs do not clash over a fixed one;
        // serverPort() reports it.
        listen(QHostAddress::LocalHost, 0);
    }

    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path));
    }

    // The whole response sent to every request.
    QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    QList<Request> requests;

signals:
    void requestReceived();

private:
    void accept()
    {
        while (QTcpSocket* socket = nextPendingConnection()) {
            // Each socket deletes itself once it disconnects, whether the client closes or the
            // server's own disconnectFromHost finishes.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // The socket is the context object, so this connection goes away with the socket.
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        }
    }

    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = pending[socket];
        buffer += socket->readAll();
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        // A request line with fewer than three words yields no method, and its first word becomes
        // the path: "GET /x" gives an empty method and the path "GET".
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.size() >= 3 ? first.at(0) : QByteArray();
        request.path = first.size() >= 3 ? first.at(1) : first.value(0);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            // colon > 0 skips lines without a header name.
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                       lines.at(i).mid(colon + 1).trimmed());
        }
        // A head without Content-Length reads as 0, so the request is complete as soon as the
        // blank line is in.
        const int length = request.headers.value("content-length").toInt();
        // Waits for more data until the body is whole: with the blank line found at offset 50 and
        // a length of 10, 64 bytes are needed.
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        pending.remove(socket);
        requests << request;
        socket->write(reply);
        socket->disconnectFromHost();
        emit requestReceived();
    }

    QMap<QTcpSocket*, QByteArray> pending;
};
