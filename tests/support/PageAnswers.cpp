/*
 * record() appends the name, the map and the receiving thread to three lists in step, so an index
 * into names also picks the matching map. The queries scan those lists. noteEmitter() and
 * emittingThreads() share a mutex, because noteEmitter() runs on the emitter's thread. The check
 * against the page's known callbacks runs on demand in allKnown() and again in the destructor.
 */
#include "PageAnswers.h"

#include "bridge/protocol/Constants.h"

#include <QDebug>
#include <QMetaEnum>
#include <QMutexLocker>
#include <QThread>
#include <QtTest>

QList<QVariantMap> PageAnswers::all(const QString& name) const
{
    QList<QVariantMap> found;
    for (int i = 0; i < names.size(); ++i)
        if (names.at(i) == name)
            found << maps.at(i);
    return found;
}

QVariantMap PageAnswers::first(const QString& name) const
{
    const int i = names.indexOf(name);
    // When no answer has that name, the result is an empty map.
    return i < 0 ? QVariantMap() : maps.at(i);
}

QVariantMap PageAnswers::last(const QString& name) const
{
    const int i = names.lastIndexOf(name);
    return i < 0 ? QVariantMap() : maps.at(i);
}

PageAnswers::~PageAnswers()
{
    const QStringList unknown = unknownNames();
    if (!unknown.isEmpty()) {
        const QByteArray message = "callbacks the page does not know were sent: "
                                   + unknown.join(QStringLiteral(", ")).toUtf8();
        QTest::qFail(message.constData(), __FILE__, __LINE__);
    }
}

QVariantMap PageAnswers::latest(const QString& expectedName) const
{
    if (!latestIs(expectedName)) {
        const QByteArray message = "the latest answer is not " + expectedName.toUtf8();
        QTest::qFail(message.constData(), __FILE__, __LINE__);
    }
    // Returns the last map even after failing the test, and an empty map when nothing was
    // received.
    return maps.isEmpty() ? QVariantMap() : maps.last();
}

bool PageAnswers::latestIs(const QString& expectedName) const
{
    if (!names.isEmpty() && names.last() == expectedName)
        return true;
    qWarning() << "expected" << expectedName << "as the latest answer, got" << names;
    return false;
}

bool PageAnswers::allKnown() const
{
    const QStringList unknown = unknownNames();
    if (!unknown.isEmpty())
        qWarning() << "callbacks the page does not know:" << unknown;
    return unknown.isEmpty();
}

QStringList PageAnswers::unknownNames() const
{
    // Built once, on the first call, from the meta-enums, and shared by every later call.
    static const QStringList known = knownNames();
    QStringList unknown;
    // Lists each unknown name once, in the order first seen. For names [a, x, b, x] with only x
    // unknown, the result is [x].
    for (const QString& name : names)
        if (!known.contains(name) && !unknown.contains(name))
            unknown << name;
    return unknown;
}

QStringList PageAnswers::knownNames()
{
    QStringList known;
    // A meta-enum's keys are the enumerator names as written, so the known callbacks are exactly
    // the words of these two enums.
    for (const QMetaEnum& vocabulary : {QMetaEnum::fromType<Constants::JSInvoke::_JSInvoke>(),
                                        QMetaEnum::fromType<Constants::ServiceInvoke::_ServiceInvoke>()}) {
        for (int i = 0; i < vocabulary.keyCount(); ++i)
            known << QString::fromLatin1(vocabulary.key(i));
    }
    return known;
}

QVariantMap PageAnswers::find(const QString& name, const QString& uuid) const
{
    for (int i = 0; i < names.size(); ++i) {
        // Returns the first match in arrival order; later answers with the same name and uuid are
        // not looked at.
        if (names.at(i) == name && maps.at(i).value("uuid").toString() == uuid)
            return maps.at(i);
    }
    return QVariantMap();
}

QStringList PageAnswers::callbacks() const
{
    QStringList result;
    for (const QString& name : names)
        if (!name.endsWith(QLatin1String("Changed")))
            result << name;
    return result;
}

void PageAnswers::clear()
{
    // These three lists are written only by record() on the receiving thread, so they are cleared
    // without the lock. emitters takes the lock, since noteEmitter() can run on another thread.
    names.clear();
    maps.clear();
    threads.clear();
    QMutexLocker locker(&lock);
    emitters.clear();
}

bool PageAnswers::waitFor(int count, int timeoutMs)
{
    // qWaitFor keeps processing events, so queued record() calls are delivered while it waits.
    // count is the total number of answers, not the number under one name.
    return QTest::qWaitFor([&] { return names.size() >= count; }, timeoutMs);
}

QList<QThread*> PageAnswers::emittingThreads()
{
    QMutexLocker locker(&lock);
    // Returns a copy taken under the lock, so the caller can iterate it while emitters still
    // grows.
    return emitters;
}

void PageAnswers::record(const QString& name, const QVariantMap& map)
{
    names << name;
    maps << map;
    threads << QThread::currentThread();
}

void PageAnswers::noteEmitter()
{
    QMutexLocker locker(&lock);
    // Reached on the emitting thread through the direct connection, before the queued record() for
    // the same answer.
    emitters << QThread::currentThread();
}
