#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWindow>

#include <functional>

class QSingleInstancePrivate;

// Runs the application once per user. The first process to start becomes
// the master: it holds a lock file, listens on a local socket and runs the
// start function and the event loop. Every later start connects to the
// master, hands over its command line (4-byte length in host byte order,
// then the arguments joined by "\n" in UTF-8), waits for "ACK" and quits
// with 0. The master raises its window (notify function) and then emits
// instanceMessage() with the received arguments in a later event-loop turn.
//
// Per user, the lock file and the socket live in the user's runtime folder.
// The master gives each incoming hand-over 5 s, holds a bounded number at
// once, and listens again should its server stop.
//
// Log category: "QSingleInstance".
class QSingleInstance : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString instanceID READ instanceID WRITE setInstanceID RESET resetInstanceID NOTIFY instanceIDChanged)
    Q_PROPERTY(bool autoRecovery READ isAutoRecoveryActive WRITE setAutoRecovery NOTIFY autoRecoveryChanged)
    Q_PROPERTY(bool global READ isGobal WRITE setGlobal)
public:
    explicit QSingleInstance(QObject* parent = nullptr);
    ~QSingleInstance() override;

    Q_INVOKABLE bool isMaster() const;
    QString instanceID() const;
    bool isAutoRecoveryActive() const;
    bool isGobal() const;

    // Run in the master before its event loop starts; a non-zero result
    // ends singleExec() with that result without running the loop.
    bool setStartupFunction(const std::function<int()>& function);
    void setNotifyWindowFn(const std::function<void()>& function);

    // A later start shows, raises, alerts and activates this window, as long
    // as it exists.
    template <typename TWindow>
    void setNotifyWindow(TWindow* window)
    {
        QPointer<QWindow> guarded(window);
        setNotifyWindowFn([guarded]() { activateNotifyWindow(guarded); });
    }

    // Blocking hand-over without an event loop; true when this process is
    // the master or the master acknowledged the arguments.
    bool process();
    bool process(const QStringList& arguments);

public slots:
    int singleExec(bool autoClose = true);
    void closeInstance();
    bool setInstanceID(QString instanceID);
    bool resetInstanceID();
    void setAutoRecovery(bool autoRecovery);
    bool setGlobal(bool global, bool recreateId = true);

signals:
    void instanceMessage(QStringList arguments);
    void instanceIDChanged(QString instanceID);
    void autoRecoveryChanged(bool autoRecovery);

private:
    static void activateNotifyWindow(const QPointer<QWindow>& window);

    QSingleInstancePrivate* d;
    friend class QSingleInstancePrivate;
};
