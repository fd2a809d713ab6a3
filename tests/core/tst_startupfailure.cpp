// How a content archive that cannot be served ends the program. The bridge
// finds the failure while the front end loads, before the event loop runs:
// then the failure is only recorded, for the start-up function to return,
// and no exit may be left queued for an event loop (the web engine would
// start on the page it was just given). Reported later, it ends the event
// loop with its code.

#include "core/StartupFailure.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

namespace {

// Runs an event loop until what is queued so far has run: its result is the
// code of an exit that was queued before, or 0 when there was none.
int codeOfQueuedExit()
{
    QEventLoop loop;
    QMetaObject::invokeMethod(
        &loop,
        [&loop] {
            if (loop.isRunning()) // not told to exit by then
                loop.exit(0);
        },
        Qt::QueuedConnection);
    return loop.exec();
}

} // namespace

class TestStartupFailure : public QObject
{
    Q_OBJECT

private slots:
    void recordedWhileTheFrontEndLoads()
    {
        StartupFailure failure;
        QCOMPARE(failure.exitCode(), 0);
        QTest::ignoreMessage(QtCriticalMsg, "Archive error, code: -1000, message: first.");
        StartupFailure::report(1, QStringLiteral("Archive error, code: -1000, message: first."));
        QCOMPARE(failure.exitCode(), 1);
        // A second failure is logged, the first one's code kept.
        QTest::ignoreMessage(QtCriticalMsg, "second");
        StartupFailure::report(2, QStringLiteral("second"));
        QCOMPARE(failure.exitCode(), 1);
        QCOMPARE(codeOfQueuedExit(), 0);
    }

    // A name from the archive with a line break in it: the terminal gets
    // one line, as the log does.
    void oneLineOnTheTerminal()
    {
        QTemporaryFile captured;
        QVERIFY(captured.open());
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        QVERIFY(saved >= 0);
        QVERIFY(::dup2(captured.handle(), STDERR_FILENO) >= 0);
        {
            StartupFailure failure;
            QTest::ignoreMessage(QtCriticalMsg, "Archive error: a\nforged line.");
            StartupFailure::report(1, QStringLiteral("Archive error: a\nforged line."));
        }
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        captured.seek(0);
        QCOMPARE(captured.readAll(), QByteArray("Archive error: a\\nforged line.\n"));
    }

    // Last: an exit that reached the event loops ends every later one at once.
    void endsTheEventLoopOnceStartUpIsOver()
    {
        {
            StartupFailure failure;
        }
        QTest::ignoreMessage(QtCriticalMsg, "later");
        StartupFailure::report(3, QStringLiteral("later"));
        QCOMPARE(codeOfQueuedExit(), 3);
    }
};

QTEST_GUILESS_MAIN(TestStartupFailure)
#include "tst_startupfailure.moc"
