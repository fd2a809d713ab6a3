#include "PageAnswers.h"

#include <QDebug>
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
    return i < 0 ? QVariantMap() : maps.at(i);
}

QVariantMap PageAnswers::last(const QString& name) const
{
    const int i = names.lastIndexOf(name);
    return i < 0 ? QVariantMap() : maps.at(i);
}

QVariantMap PageAnswers::latest(const QString& expectedName) const
{
    if (names.isEmpty() || names.last() != expectedName)
        qWarning() << "expected" << expectedName << "got" << names;
    return maps.isEmpty() ? QVariantMap() : maps.last();
}

QVariantMap PageAnswers::find(const QString& name, const QString& uuid) const
{
    for (int i = 0; i < names.size(); ++i) {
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
    names.clear();
    maps.clear();
    threads.clear();
    QMutexLocker locker(&lock);
    emitters.clear();
}

bool PageAnswers::waitFor(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return names.size() >= count; }, timeoutMs);
}

QList<QThread*> PageAnswers::emittingThreads()
{
    QMutexLocker locker(&lock);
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
    emitters << QThread::currentThread();
}
