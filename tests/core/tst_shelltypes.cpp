// Small shared types: Singleton<T>, application events, the exceptions,
// the URL scheme names and the camera hand-over object.
#include "core/ArchiveException.h"
#include "core/CameraManager.h"
#include "core/QMLEvent.h"
#include "core/QMLFileOpenEvent.h"
#include "core/Singleton.h"
#include "core/UrlSchema.h"

#include <QCamera>
#include <QMetaEnum>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Counts SlowToBuild constructions across threads. It is atomic because workers may reach the
// constructor concurrently.
std::atomic<int> slowConstructions { 0 };

// Constructed slowly, so that concurrent first callers really overlap.
class SlowToBuild
{
public:
    // The 50 ms sleep keeps the first construction open while the other workers call instance(). A
    // Singleton that built more than once under contention would raise the count above one.
    SlowToBuild()
    {
        ++slowConstructions;
        QThread::msleep(50);
    }
    virtual ~SlowToBuild() = default;
};

// Counts ProbeEvent destructions, to show that every copy of one QMLEvent handle together deletes
// the data once.
std::atomic<int> probeDeletions { 0 };

// An event kind with extra properties, to show that serialize() follows the
// concrete class's meta-object.
class ProbeEvent : public QMLEventData
{
    Q_GADGET
    Q_PROPERTY(QString label READ label)
    Q_PROPERTY(int count READ count)
public:
    // Passes its own staticMetaObject to the base, and serialize reads properties from that.
    // Q_GADGET gives it a meta-object carrying label and count.
    ProbeEvent(const QString& label, int count)
        : QMLEventData(ProbeEvent::staticMetaObject)
        , m_label(label)
        , m_count(count)
    {
    }
    ~ProbeEvent() override { ++probeDeletions; }
    // eventType is templated on the class, giving one event type per class rather than one per
    // instance.
    int type() const override { return QMLEventData::eventType<ProbeEvent>(); }
    QString label() const { return m_label; }
    int count() const { return m_count; }

private:
    QString m_label;
    int m_count;
};

// Stands in for the barcode decoder and for the QML camera item.
class FakeDecoder : public QObject
{
    Q_OBJECT
signals:
    void tagFound(QString tag);
};

// Exposes mediaObject as a property, which CameraManager::initialize is expected to read. media
// may stay null.
class FakeCameraItem : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject* mediaObject READ mediaObject)
public:
    QObject* media = nullptr;
    QObject* mediaObject() const { return media; }
};

} // namespace

class TestShellTypes : public QObject
{
    Q_OBJECT
private slots:
    void singletonConstructsOnceUnderManyThreads();

    void fileOpenEventSerializesItsThreeProperties_data();
    void fileOpenEventSerializesItsThreeProperties();
    void serializeFollowsTheConcreteClass();
    void eventTypeIsOnePerClassInTheUserRange();
    void handleCopiesShareAndDeleteOnce();

    void archiveExceptionSurvivesRethrow_data();
    void archiveExceptionSurvivesRethrow();


    void urlSchemaNames();

    void cameraManagerHandOver();
    void cameraManagerCaptionAlwaysNotifies();
};

void TestShellTypes::singletonConstructsOnceUnderManyThreads()
{
    const int threads = 16;
    QSemaphore ready;
    QSemaphore go;
    QVector<SlowToBuild*> seen(threads, nullptr);
    QList<QThread*> workers;
    for (int i = 0; i < threads; ++i) {
        // Each worker releases ready and then blocks on go, so all sixteen threads are running
        // before any of them calls instance(). i is captured by value so each worker writes its
        // own slot.
        workers.append(QThread::create([&, i]() {
            ready.release();
            go.acquire();
            seen[i] = Singleton<SlowToBuild>::instance();
        }));
        workers.last()->start();
    }
    // acquire(threads) waits until every worker has released once. release(threads) then lets them
    // all through together.
    ready.acquire(threads);
    go.release(threads);
    for (QThread* worker : workers) {
        // The 30 s limit makes a deadlocked Singleton fail the test instead of hanging it. Each
        // thread is deleted only after it has finished.
        QVERIFY(worker->wait(30000));
        delete worker;
    }
    QCOMPARE(slowConstructions.load(), 1);
    QVERIFY(seen.first() != nullptr);
    for (SlowToBuild* instance : seen)
        QCOMPARE(instance, seen.first());
    // A later call from the main thread gets the same instance without building again.
    QCOMPARE(Singleton<SlowToBuild>::instance(), seen.first());
}

void TestShellTypes::fileOpenEventSerializesItsThreeProperties_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::newRow("URI with scheme") << QUrl(QStringLiteral("x-app://h/p?q=1"));
    QTest::newRow("local file") << QUrl::fromLocalFile(QStringLiteral("/tmp/ü b.txt"));
    QTest::newRow("default: empty") << QUrl();
}

void TestShellTypes::fileOpenEventSerializesItsThreeProperties()
{
    QFETCH(QUrl, url);
    // The empty row uses the default constructor, so serialize is then expected to give an empty
    // url.
    const QMLEvent event(url.isEmpty() ? new QMLFileOpenEvent() : new QMLFileOpenEvent(url));
    const QVariantMap map = event.serialize();
    // Exactly three keys are expected, in QVariantMap's sorted order: className and type from the
    // base, then the class's own url.
    QCOMPARE(map.keys(), (QStringList { QStringLiteral("className"), QStringLiteral("type"), QStringLiteral("url") }));
    QCOMPARE(map.value(QStringLiteral("className")).toString(), QStringLiteral("QMLFileOpenEvent"));
    QCOMPARE(map.value(QStringLiteral("type")).toInt(), event.type());
    QCOMPARE(map.value(QStringLiteral("url")).toUrl(), url);
    QCOMPARE(event.className(), QStringLiteral("QMLFileOpenEvent"));
}

void TestShellTypes::serializeFollowsTheConcreteClass()
{
    const QMLEvent event(new ProbeEvent(QStringLiteral("hello"), 7));
    const QVariantMap map = event.serialize();
    // Four keys are expected: className and type, plus ProbeEvent's label and count, which come
    // from the meta-object handed to the base.
    QCOMPARE(map.size(), 4);
    QCOMPARE(map.value(QStringLiteral("className")).toString(), QStringLiteral("ProbeEvent"));
    QCOMPARE(map.value(QStringLiteral("type")).toInt(), QMLEventData::eventType<ProbeEvent>());
    QCOMPARE(map.value(QStringLiteral("label")).toString(), QStringLiteral("hello"));
    QCOMPARE(map.value(QStringLiteral("count")).toInt(), 7);
}

void TestShellTypes::eventTypeIsOnePerClassInTheUserRange()
{
    // Two instances built differently share one type, which lies in Qt's user event range. A
    // number from registerEventType must differ from both classes' types.
    const int fileOpen = QMLFileOpenEvent(QUrl(QStringLiteral("a:b"))).type();
    QCOMPARE(QMLFileOpenEvent().type(), fileOpen);
    QVERIFY(fileOpen >= QEvent::User && fileOpen <= QEvent::MaxUser);
    const int other = QEvent::registerEventType();
    QVERIFY(other != fileOpen);
    QVERIFY(QMLEventData::eventType<ProbeEvent>() != fileOpen);
    QVERIFY(QMLEventData::eventType<ProbeEvent>() != other);
}

void TestShellTypes::handleCopiesShareAndDeleteOnce()
{
    // serializeFollowsTheConcreteClass has already destroyed one ProbeEvent, so the counter is
    // reset first.
    probeDeletions = 0;
    // QMLEvent takes the raw ProbeEvent pointer, and every copy shares it. Only the last handle to
    // go deletes it.
    auto first = std::make_unique<QMLEvent>(new ProbeEvent(QStringLiteral("shared"), 1));
    const QVariantMap before = first->serialize();
    QVariant carried = QVariant::fromValue(*first);  // as in a queued signal
    auto copy = std::make_unique<QMLEvent>(carried.value<QMLEvent>());
    first.reset();
    QCOMPARE(probeDeletions.load(), 0);
    QCOMPARE(copy->serialize(), before);
    // Clearing the QVariant drops the copy it holds, so after copy.reset no handle is left and the
    // single deletion follows.
    carried = QVariant();
    copy.reset();
    QCOMPARE(probeDeletions.load(), 1);
}

void TestShellTypes::archiveExceptionSurvivesRethrow_data()
{
    QTest::addColumn<bool>("acrossThreads");
    QTest::newRow("clone and raise") << false;
    QTest::newRow("from a pool thread through QFuture") << true;
}

void TestShellTypes::archiveExceptionSurvivesRethrow()
{
    QFETCH(bool, acrossThreads);
    const ArchiveException original(-101, QStringLiteral("File 'a.mp4' cannot be read"));
    bool caught = false;
    try {
        if (acrossThreads) {
            // The lambda holds its own copy. QtConcurrent stores the exception raised on the pool
            // thread and waitForFinished throws it again here, which keeps the ArchiveException
            // type only through its clone and raise.
            QFuture<void> future = QtConcurrent::run([original]() { original.raise(); });
            future.waitForFinished();
        } else {
            // The cast routes the call through QException's virtual clone. stored->raise then
            // throws the copy.
            std::unique_ptr<QException> stored(static_cast<const QException&>(original).clone());
            stored->raise();
        }
    } catch (const ArchiveException& e) {
        caught = true;
        QCOMPARE(e.code, -101);
        QCOMPARE(e.message, QStringLiteral("File 'a.mp4' cannot be read"));
    } catch (...) {
        QFAIL("the exception lost its type on the way");
    }
    QVERIFY(caught);
}

void TestShellTypes::urlSchemaNames()
{
    // Each helper is expected to equal the name QMetaEnum's valueToKey reports for the matching
    // _UrlSchema enumerator.
    QCOMPARE(Constants::UrlSchema::file(), QStringLiteral("file"));
    QCOMPARE(Constants::UrlSchema::kelzip(), QStringLiteral("kelzip"));
    const QMetaEnum names = QMetaEnum::fromType<Constants::UrlSchema::_UrlSchema>();
    QCOMPARE(QString::fromLatin1(names.valueToKey(int(Constants::UrlSchema::_UrlSchema::file))), Constants::UrlSchema::file());
    QCOMPARE(QString::fromLatin1(names.valueToKey(int(Constants::UrlSchema::_UrlSchema::kelzip))), Constants::UrlSchema::kelzip());
}

void TestShellTypes::cameraManagerHandOver()
{
    // Before initialize there is no camera.
    CameraManager manager;
    QCOMPARE(manager.camera(), nullptr);

    FakeCameraItem item;
    // The QCamera is parented to the item but is deleted by hand below, before the item goes.
    item.media = new QCamera(&item);
    FakeDecoder decoder;
    QSignalSpy scanned(&manager, &CameraManager::barcodeScanned);
    // initialize is expected to take the camera from the item's mediaObject property and to
    // forward the decoder's tagFound as barcodeScanned.
    manager.initialize(&item, &decoder);
    QCOMPARE(manager.camera(), static_cast<QCamera*>(item.media));

    emit decoder.tagFound(QStringLiteral("ABC-123"));
    QCOMPARE(scanned.count(), 1);
    QCOMPARE(scanned.at(0).at(0).toString(), QStringLiteral("ABC-123"));

    // camera() is expected to report null once the QCamera is destroyed.
    delete item.media;
    QCOMPARE(manager.camera(), nullptr);

    // An item without a camera behind it hands over none.
    FakeCameraItem empty;
    // A null decoder is accepted, and an item whose mediaObject is null leaves no camera.
    manager.initialize(&empty, nullptr);
    QCOMPARE(manager.camera(), nullptr);
}

void TestShellTypes::cameraManagerCaptionAlwaysNotifies()
{
    CameraManager manager;
    QSignalSpy changed(&manager, &CameraManager::textChanged);
    // Setting the same caption twice gives two textChanged emissions, so no equality check
    // suppresses the second one.
    manager.text(QStringLiteral("Scan the code"));
    manager.text(QStringLiteral("Scan the code"));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(manager.text(), QStringLiteral("Scan the code"));
    // Reading the text property gives the same value as the getter.
    QCOMPARE(manager.property("text").toString(), QStringLiteral("Scan the code"));
}

QTEST_MAIN(TestShellTypes)
#include "tst_shelltypes.moc"
