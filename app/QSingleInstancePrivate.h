#pragma once

#include <QLocalSocket>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;
class QSingleInstance;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(logQSingleInstance)

// The working part of QSingleInstance: lock file, server (master side) and
// client socket with its reply timer (later-instance side).
class QSingleInstancePrivate : public QObject
{
    Q_OBJECT
public:
    // Bound for the announced hand-over length: above the few MiB of
    // arguments the kernel lets a command line have.
    static constexpr qint32 maxPayloadSize = 16 * 1024 * 1024;
    static constexpr int replyTimeoutMs = 5000;
    // An incoming hand-over must be complete within this time (what a later
    // start waits for the answer anyway).
    static constexpr int handOverDeadlineMs = replyTimeoutMs;
    // Incoming hand-overs held at once; connections beyond are closed at
    // once, so that no flood of them uses up the process's descriptors.
    static constexpr int maxHeldConnections = 64;
    // How often the master checks that its server still listens (it stops
    // when accepting a connection fails, e.g. with no descriptor left).
    static constexpr int listenCheckMs = 1000;
    // A start that cannot reach a live master that holds the lock retries
    // this often until the reply timeout (the master may be starting up).
    static constexpr int reconnectDelayMs = 100;

    explicit QSingleInstancePrivate(QSingleInstance* q);
    ~QSingleInstancePrivate() override;

    QString socketFile() const;
    // Recreates the lock file object and the socket name for the current
    // identifier and mode.
    void resetLockFile();
    void computeInstanceID();
    void performSend(const QStringList& arguments, QLocalSocket* socket);

    QSingleInstance* q;
    QString instanceID;
    QString lockName;
    QString socketName;
    QLocalServer* server = nullptr;
    std::unique_ptr<QLockFile> lockFile;
    bool master = false;
    bool autoRecovery = false;
    bool global = false;
    bool closeOnQuit = false;
    bool running = false;
    std::function<int()> startFunction;
    std::function<void()> notifyFunction;
    QLocalSocket* client = nullptr;
    QTimer* clientTimer = nullptr;
    // Master side: ClientInstance objects alive, and the listening watch.
    int heldConnections = 0;
    QTimer* listenTimer = nullptr;

public slots:
    void startInstance();
    void recover(int exitCode);
    bool recoverAction();
    void sendArgs();
    void clientConnected();
    void sendResultReady();
    void clientError(QLocalSocket::LocalSocketError error);
    void newConnection();
    void newArgsReceived(const QStringList& args);

private slots:
    void replyTimeoutHandler();

private:
    void connectClient();
    void releaseClient();
    bool tryLock();
    void stopClientTimer();
    void runStartFunctionAsNewMaster();
    void listen();
    bool listenOnce();
    void checkListening();

    bool refusingConnections = false;
    bool listenLost = false;
};
