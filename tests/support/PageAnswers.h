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
        connect(&sender, &Sender::invokeJSCall, this, &PageAnswers::record);
        connect(&sender, &Sender::invokeJSCall, this, [this] { noteEmitter(); },
                Qt::DirectConnection);
    }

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
    // The map of the most recent answer, whatever its name; warns when that
    // answer is not `expectedName`.
    QVariantMap latest(const QString& expectedName) const;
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
