#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class QThread;

// Records every answer and event an object sends to the page through its
// invokeJSCall signal (the service object, or one service on its own), in
// order, with the thread that received and the thread that emitted each.
class PageAnswers : public QObject
{
    Q_OBJECT
public:
    template <typename Sender>
    explicit PageAnswers(Sender& sender)
    {
        // The emitter is noted first, on its own thread: by the time the
        // answer is recorded here, that thread is done with this object, so
        // a recorder that goes once its answers came is not touched after.
        connect(&sender, &Sender::invokeJSCall, this, [this] { noteEmitter(); },
                Qt::DirectConnection);
        connect(&sender, &Sender::invokeJSCall, this, &PageAnswers::record);
    }
    ~PageAnswers() override;

    QStringList names;
    QList<QVariantMap> maps;
    // The thread each answer was received on.
    QList<QThread*> threads;

    int count(const QString& name) const { return names.count(name); }

    // The maps sent under `name`, in order.
    QList<QVariantMap> all(const QString& name) const;
    // The map of the first or last answer named `name`; empty when there is none.
    QVariantMap first(const QString& name) const;
    QVariantMap last(const QString& name) const;
    // The map of the most recent answer, whatever its name; fails the running
    // test when that answer is not `expectedName`.
    QVariantMap latest(const QString& expectedName) const;
    // True when the most recent answer is `expectedName`; otherwise false,
    // with the names received in the test's log. For QVERIFY:
    //     QVERIFY(answers.latestIs("fsItemsListDone"));
    bool latestIs(const QString& expectedName) const;
    // True when every answer received so far is a callback the page knows
    // (unknownNames() lists the others). The destructor fails the running
    // test when one was not, so a misspelt callback fails whatever test
    // provokes it.
    bool allKnown() const;
    QStringList unknownNames() const;
    // Every callback name the page knows: the words of Constants::JSInvoke
    // and of Constants::ServiceInvoke (the storage's batches and keys, the zip
    // methods, the bridge's own answers and events).
    static QStringList knownNames();
    // The map of the first answer named `name` with "uuid" == uuid.
    QVariantMap find(const QString& name, const QString& uuid) const;
    // The names of the answers that are not change events ("...Changed").
    QStringList callbacks() const;

    void clear();

    // Processes events until `count` answers have come, or `timeoutMs` passed.
    bool waitFor(int count, int timeoutMs);

    // The threads that emitted the answers, in order.
    QList<QThread*> emittingThreads();

public slots:
    void record(const QString& name, const QVariantMap& map);

private:
    void noteEmitter();

    QMutex lock;
    QList<QThread*> emitters;
};
