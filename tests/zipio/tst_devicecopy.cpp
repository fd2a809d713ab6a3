/*
 * Checks DeviceCopy::copy, which moves bytes from one QIODevice to another in chunks of a given
 * size, up to an optional limit, and returns the count copied. Two test devices shape the cases.
 * TrickleDevice takes only a few bytes per write, or none. FailingSource hands out some bytes and
 * then reports a read error. Both open themselves on construction, so they can be passed straight
 * in. copiesEverything compares the bytes, the count and how far the source was read; failures
 * expects an ArchiveException with a given code.
 */
#include "core/ArchiveException.h"
#include "zipio/DeviceCopy.h"

#include <QBuffer>
#include <QtTest>

namespace {
// A target that takes at most `step` bytes per write, or none at all.
class TrickleDevice : public QIODevice
{
public:
    // Opened at once, because QIODevice refuses writes to a device that is not open.
    explicit TrickleDevice(qint64 step) : step(step) { open(QIODevice::WriteOnly); }
    QByteArray data;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* bytes, qint64 size) override
    {
        // A step of 0 returns 0, a write that takes nothing; the failures test expects copy to
        // throw with code -100 then.
        if (step <= 0)
            return step;
        const qint64 n = qMin(size, step);
        data.append(bytes, int(n));
        return n;
    }

private:
    qint64 step;
};

// A source that gives `good` bytes and then fails.
class FailingSource : public QIODevice
{
public:
    explicit FailingSource(qint64 good) : good(good) { open(QIODevice::ReadOnly); }

protected:
    qint64 readData(char* bytes, qint64 size) override
    {
        // Once the good bytes are spent, every read returns -1, which the failures test expects
        // copy to throw as code -106.
        if (good <= 0)
            return -1;
        const qint64 n = qMin(size, good);
        memset(bytes, 'x', size_t(n));
        good -= n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 good;
};
}

class TestDeviceCopy : public QObject
{
    Q_OBJECT
private slots:
    void copiesEverything_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<qint64>("chunk");
        QTest::addColumn<qint64>("step");
        QTest::addColumn<qint64>("limit"); // -1: none
        QTest::newRow("empty") << 0 << qint64(16) << qint64(16) << qint64(-1);
        QTest::newRow("one chunk") << 10 << qint64(16) << qint64(16) << qint64(-1);
        QTest::newRow("many chunks") << 1000 << qint64(7) << qint64(100) << qint64(-1);
        QTest::newRow("short writes") << 1000 << qint64(64) << qint64(3) << qint64(-1);
        QTest::newRow("limit within a chunk") << 1000 << qint64(64) << qint64(100) << qint64(10);
        QTest::newRow("limit across chunks") << 1000 << qint64(7) << qint64(3) << qint64(500);
        QTest::newRow("limit of nothing") << 1000 << qint64(64) << qint64(100) << qint64(0);
        QTest::newRow("limit at the end") << 1000 << qint64(64) << qint64(100) << qint64(1000);
        QTest::newRow("limit beyond the end") << 1000 << qint64(64) << qint64(100) << qint64(5000);
    }
    // Everything, or exactly the limit: the source is never read further.
    void copiesEverything()
    {
        QFETCH(int, size);
        QFETCH(qint64, chunk);
        QFETCH(qint64, step);
        QFETCH(qint64, limit);
        QByteArray content(size, Qt::Uninitialized);
        // i * 7 wraps through the byte values in a shifting pattern, so a chunk that is dropped,
        // repeated or out of order shows in the comparison.
        for (int i = 0; i < size; ++i)
            content[i] = char(i * 7);
        QBuffer source(&content);
        source.open(QIODevice::ReadOnly);
        TrickleDevice target(step);
        // For example, "limit within a chunk" copies 10 of 1000 bytes with chunks of 64, and the
        // source must then stand at 10, so copy shrinks its read to the limit instead of reading a
        // whole chunk.
        const qint64 expected = limit < 0 ? size : qMin<qint64>(size, limit);
        QCOMPARE(DeviceCopy::copy(source, target, chunk, limit), expected);
        QCOMPARE(target.data, content.left(int(expected)));
        QCOMPARE(source.pos(), expected);
    }

    void failures_data()
    {
        QTest::addColumn<bool>("readFails");
        QTest::addColumn<int>("code");
        QTest::newRow("target takes nothing") << false << -100;
        QTest::newRow("source read error") << true << -106;
    }
    void failures()
    {
        QFETCH(bool, readFails);
        QFETCH(int, code);
        QByteArray content(100, 'a');
        QBuffer good(&content);
        good.open(QIODevice::ReadOnly);
        FailingSource bad(10);
        TrickleDevice target(readFails ? 1000 : 0);
        QIODevice& source = readFails ? static_cast<QIODevice&>(bad) : good;
        try {
            DeviceCopy::copy(source, target, 4);
            QFAIL("no exception");
        } catch (const ArchiveException& e) {
            QCOMPARE(e.code, code);
        }
    }
};

QTEST_GUILESS_MAIN(TestDeviceCopy)
#include "tst_devicecopy.moc"
