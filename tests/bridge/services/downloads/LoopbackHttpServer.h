#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// A small HTTP server on 127.0.0.1 for the download tests. Each path is
// answered as it was set up: the whole body, only part of it followed by a
// close (a failure in the middle of the body), or part of it followed by
// silence (a stalled server). Connections that stall stay open until the
// server goes.
class LoopbackHttpServer : public QObject
{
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

    int requestCount() const { return requests; }

private:
    void accept(QTcpSocket* socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            QByteArray& request = pending[socket];
            request += socket->readAll();
            if (!request.contains("\r\n\r\n") || answered.contains(socket))
                return;
            answered << socket;
            ++requests;
            const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
            answer(socket, words.value(1));
        });
    }

    void answer(QTcpSocket* socket, const QByteArray& path)
    {
        if (!responses.contains(path)) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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
    int requests = 0;
};
