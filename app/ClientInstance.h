#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>

class QSingleInstancePrivate;

// The master's handler of one incoming hand-over: assembles the length and
// the payload however they arrive, answers "ACK" and passes the arguments on.
class ClientInstance : public QObject
{
    Q_OBJECT
public:
    ClientInstance(QLocalSocket* socket, QSingleInstancePrivate* parent);
    ~ClientInstance() override;

private slots:
    void newData();
    void socketError(QLocalSocket::LocalSocketError error);

private:
    void reject();

    QSingleInstancePrivate* d;
    QPointer<QLocalSocket> socket;
    qint32 length = -1;
    QByteArray buffer;
    bool done = false;
};
