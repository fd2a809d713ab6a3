#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// A small HTTP/1.1 server on 127.0.0.1 for the download and network tests.
// Every request is read whole (head, then Content-Length bytes of body) and
// recorded. A path set up with serve() is answered as it was set up: the
// whole body, only part of it followed by a close (a failure in the middle of
// the body), part of it followed by silence (a stalled server), or nothing at
// all; every other path gets `reply`. Connections that stall stay open until
// the server goes.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT
public:
    enum class End { Close, Stall };

    struct Response {
        QByteArray status = "200 OK";
        QByteArray body;
        bool withLength = true;
        // Bytes of the body sent; -1 sends all of it.
        qint64 sent = -1;
        End end = End::Close;
        QByteArray extraHeaders;
        // Reads the request and never answers.
        bool silent = false;
    };

    struct Request {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
    };

    LoopbackHttpServer()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                accept(socket);
        });
        server.listen(QHostAddress::LocalHost);
    }

    bool isListening() const { return server.isListening(); }

    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
    }

    void serve(const QString& path, const Response& response) { responses[path.toUtf8()] = response; }

    void serveBody(const QString& path, const QByteArray& body, bool withLength = true)
    {
        Response response;
        response.body = body;
        response.withLength = withLength;
        serve(path, response);
    }

    // Sends the headers and `sent` bytes of `body`, then nothing more.
    void serveStalling(const QString& path, const QByteArray& body, qint64 sent)
    {
        Response response;
        response.body = body;
        response.sent = sent;
        response.end = End::Stall;
        serve(path, response);
    }

    int requestCount() const { return requests.size(); }

    // The whole response sent to a path that was not set up with serve().
    QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // Every request received, in order.
    QList<Request> requests;

signals:
    void requestReceived();

private:
    void accept(QTcpSocket* socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
    }

    void read(QTcpSocket* socket)
    {
        if (!pending.contains(socket) && answered.contains(socket)) {
            socket->readAll();
            return;
        }
        QByteArray& buffer = pending[socket];
        buffer += socket->readAll();
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.size() >= 3 ? first.at(0) : QByteArray();
        request.path = first.size() >= 3 ? first.at(1) : first.value(0);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                       lines.at(i).mid(colon + 1).trimmed());
        }
        const int length = request.headers.value("content-length").toInt();
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        pending.remove(socket);
        answered << socket;
        requests << request;
        answer(socket, request.path);
        emit requestReceived();
    }

    void answer(QTcpSocket* socket, const QByteArray& path)
    {
        if (!responses.contains(path)) {
            socket->write(reply);
            socket->disconnectFromHost();
            return;
        }
        const Response& response = responses[path];
        if (response.silent)
            return;
        QByteArray head = "HTTP/1.1 " + response.status + "\r\n";
        if (response.withLength)
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        head += response.extraHeaders;
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        socket->write(response.sent < 0 ? response.body : response.body.left(response.sent));
        if (response.end == End::Close)
            socket->disconnectFromHost();
    }

    QTcpServer server;
    QMap<QByteArray, Response> responses;
    QMap<QTcpSocket*, QByteArray> pending;
    QList<QTcpSocket*> answered;
};
