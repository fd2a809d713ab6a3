// The single-instance guard with real processes (the guardprobe helper):
// hand-over, long command lines, split writes, bad lengths, floods of
// unfinished connections, a killed master, a lock held by a process that
// does not listen, a lock planted in the shared temporary folder,
// simultaneous starts.
#include "HandOverFlood.h"
#include "app/QSingleInstance.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"

#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString probe = QStringLiteral(GUARDPROBE_PATH);

// Everything a probe printed so far, line by line.
QStringList outputLines(QProcess* process)
{
    QByteArray& seen = *reinterpret_cast<QByteArray*>(process->property("seenOutput").value<void*>());
    seen += process->readAllStandardOutput();
    return QString::fromUtf8(seen).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class Probes
{
public:
    explicit Probes(ProgramHarness& harness)
        : harness(harness)
    {
    }
    ~Probes() { qDeleteAll(buffers); }

    QProcess* start(const QStringList& arguments = {})
    {
        QProcess* process = harness.startProgram(probe, arguments);
        if (process) {
            buffers.append(new QByteArray());
            process->setProperty("seenOutput", QVariant::fromValue(static_cast<void*>(buffers.last())));
        }
        return process;
    }

    // Starts a probe and waits until it reports being the master.
    QProcess* startMaster()
    {
        QProcess* process = start();
        if (!process || !waitForLine(process, QStringLiteral("MASTER ")))
            return nullptr;
        return process;
    }

    static bool waitForLine(QProcess* process, const QString& prefix, int count = 1)
    {
        return ProgramHarness::waitFor([&]() {
            int found = 0;
            for (const QString& line : outputLines(process))
                found += line.startsWith(prefix) ? 1 : 0;
            return found >= count;
        }, 30000);
    }

    // The argument lists the master received, in order.
    static QList<QStringList> messages(QProcess* master)
    {
        QList<QStringList> result;
        for (const QString& line : outputLines(master)) {
            if (line.startsWith(QStringLiteral("MESSAGE ")))
                result.append(QString::fromUtf8(QByteArray::fromHex(line.mid(8).toLatin1())).split(QLatin1Char('\n')));
        }
        return result;
    }

    int run(const QStringList& arguments)
    {
        QProcess* process = start(arguments);
        if (!process || !process->waitForFinished(30000) || process->exitStatus() != QProcess::NormalExit)
            return -1000;
        return process->exitCode();
    }

    QString instanceId(QProcess* master)
    {
        for (const QString& line : outputLines(master)) {
            if (line.startsWith(QStringLiteral("MASTER ")))
                return line.mid(7);
        }
        return QString();
    }

    // Where the master of instance `id` listens, and its lock file: both in
    // the user's own runtime folder.
    QString socketPath(const QString& id) const
    {
        return harness.runtimePath() + QLatin1Char('/') + id + QStringLiteral(".socket");
    }
    QString lockPath(const QString& id) const
    {
        return harness.runtimePath() + QLatin1Char('/') + id + QStringLiteral(".lock");
    }

    // Learns the instance identifier from a master, which then ends cleanly.
    QString identifier()
    {
        QProcess* master = startMaster();
        if (!master)
            return QString();
        const QString id = instanceId(master);
        if (run({ QStringLiteral("--quit") }) != 0 || !master->waitForFinished(10000))
            return QString();
        return id;
    }

private:
    ProgramHarness& harness;
    QList<QByteArray*> buffers;
};

QByteArray lengthPrefix(qint32 length)
{
    return QByteArray(reinterpret_cast<const char*>(&length), sizeof(length));
}

// Everything a process wrote on standard error so far (the guard's log).
QByteArray errorOutput(QProcess* process)
{
    const QByteArray seen = process->property("seenErrors").toByteArray() + process->readAllStandardError();
    process->setProperty("seenErrors", seen);
    return seen;
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT
private slots:
    void identifierFromNames_data();
    void identifierFromNames();
    void settersRefusedWhileMaster();
    void failedStartEndsWithItsCodeAndFreesTheLock();
    void leftoverLockNamingThisProcessIsTakenOver();

    void handOverArrivesInOrder();
    void longCommandLineIsHandedOver();
    void windowIsRaisedBeforeTheMessage();
    void splitWritesAreAssembled_data();
    void splitWritesAreAssembled();
    void badLengthsAreRefused_data();
    void badLengthsAreRefused();
    void unfinishedConnectionsDoNotLockOutLaterStarts_data();
    void unfinishedConnectionsDoNotLockOutLaterStarts();
    void killedMasterIsReplaced();
    void lockInTheSharedTemporaryFolderIsIgnored();
    void unreachableLiveMasterFailsWithNonZero_data();
    void unreachableLiveMasterFailsWithNonZero();
    void simultaneousStartsGiveOneMaster();
};

void TestSingleInstance::identifierFromNames_data()
{
    QTest::addColumn<QString>("applicationName");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("plain") << "Parloria" << "qsingleinstance-Parloria-";
    QTest::newRow("punctuation and spaces removed before truncation") << "Pa r,l-o.ria!Extra" << "qsingleinstance-Parloria-";
    QTest::newRow("short") << "a_b" << "qsingleinstance-a_b-";
}

void TestSingleInstance::identifierFromNames()
{
    QFETCH(QString, applicationName);
    QFETCH(QString, prefix);
    const QString oldName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(applicationName);
    QSingleInstance guard;
    QCoreApplication::setApplicationName(oldName);

    const QString id = guard.instanceID();
    QVERIFY2(id.startsWith(prefix), qPrintable(id));
    const QStringList parts = id.split(QLatin1Char('-'));
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts.at(3), QString::number(uint(::getuid()), 16));

    QVERIFY(guard.setGlobal(true));
    QCOMPARE(guard.instanceID().split(QLatin1Char('-')).size(), 3);
}

void TestSingleInstance::settersRefusedWhileMaster()
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QSingleInstance guard;
    QVERIFY(guard.setInstanceID(QStringLiteral("tst-guard-%1").arg(QCoreApplication::applicationPid())));
    QVERIFY(guard.process());
    QVERIFY(guard.isMaster());
    QVERIFY(!guard.setInstanceID(QStringLiteral("other")));
    QVERIFY(!guard.resetInstanceID());
    QVERIFY(!guard.setGlobal(true));
    QVERIFY(guard.setStartupFunction([]() { return 0; }));
    guard.closeInstance();
    QVERIFY(!guard.isMaster());
    QVERIFY(guard.setInstanceID(QStringLiteral("other")));
}

void TestSingleInstance::failedStartEndsWithItsCodeAndFreesTheLock()
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    const QString id = QStringLiteral("tst-guard-start-%1").arg(QCoreApplication::applicationPid());
    QSingleInstance guard;
    QVERIFY(guard.setInstanceID(id));
    bool ran = false;
    guard.setStartupFunction([&ran]() {
        ran = true;
        return 3;
    });
    QCOMPARE(guard.singleExec(true), 3);  // no event loop was run
    QVERIFY(ran);
    QVERIFY(!guard.isMaster());

    QSingleInstance next;
    QVERIFY(next.setInstanceID(id));
    QVERIFY(next.process());
    QVERIFY(next.isMaster());
    next.closeInstance();
}

void TestSingleInstance::leftoverLockNamingThisProcessIsTakenOver()
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    const QString id = QStringLiteral("tst-guard-own-%1").arg(QCoreApplication::applicationPid());
    const QString lockPath = QDir(runtime.path()).absoluteFilePath(id + QStringLiteral(".lock"));

    // A lock file as a previous run with this very process id left it: it
    // names this process, but nobody holds it.
    QByteArray leftover;
    {
        QLockFile lock(lockPath);
        QVERIFY(lock.tryLock(0));
        leftover = readFile(lockPath);
    }
    QVERIFY(writeFile(lockPath, leftover));

    QSingleInstance guard;
    QVERIFY(guard.setInstanceID(id));
    QVERIFY(guard.process(QStringList()));
    QVERIFY(guard.isMaster());

    // A lock that this process really holds (here: the guard above) is no
    // leftover: a second guard on it does not become master.
    QSingleInstance second;
    QVERIFY(second.setInstanceID(id));
    QVERIFY(second.process(QStringList()));
    QVERIFY(!second.isMaster());

    guard.closeInstance();
    QVERIFY(!QFileInfo::exists(lockPath));
}

void TestSingleInstance::handOverArrivesInOrder()
{
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    Probes probes(harness);
    QProcess* master = probes.startMaster();
    QVERIFY(master);

    const QStringList first { QStringLiteral("--open-uri=x-app://h/p?q=1"), QString(), QStringLiteral("Übung 日本 – ✓") };
    const QStringList second { QStringLiteral("second") };
    QCOMPARE(probes.run(first), 0);
    QCOMPARE(probes.run(second), 0);
    QVERIFY(Probes::waitForLine(master, QStringLiteral("MESSAGE "), 2));

    const QList<QStringList> messages = Probes::messages(master);
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).mid(1), first);
    QCOMPARE(messages.at(1).mid(1), second);
    QCOMPARE(master->state(), QProcess::Running);
}

void TestSingleInstance::longCommandLineIsHandedOver()
{
    // Let programs started from here take long command lines.
    const LongCommandLines longCommandLines;
    QVERIFY(longCommandLines.isValid());

    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    Probes probes(harness);
    QProcess* master = probes.startMaster();
    QVERIFY(master);

    // About 2.3 MiB in arguments of 120 KiB each (one argument may not
    // exceed 128 KiB), every one different.
    QStringList arguments;
    for (int i = 0; i < 20; ++i)
        arguments << QStringLiteral("--open-uri=x-app://h/%1/").arg(i) + QString(120 * 1024, QLatin1Char('a' + i));
    QCOMPARE(probes.run(arguments), 0);
    // The master prints it as one long line: wait for all of it.
    QVERIFY(ProgramHarness::waitFor([master, &arguments]() {
        return Probes::messages(master).value(0).mid(1) == arguments;
    }, 30000));
}

void TestSingleInstance::windowIsRaisedBeforeTheMessage()
{
    // This process is the master, a probe the later start.
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", harness.tempPath().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", harness.runtimePath().toLocal8Bit());
    const QString oldOrganization = QCoreApplication::organizationName();
    const QString oldName = QCoreApplication::applicationName();
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvaran"));
    QCoreApplication::setApplicationName(QStringLiteral("Parloria"));
    QSingleInstance guard;
    QCoreApplication::setOrganizationName(oldOrganization);
    QCoreApplication::setApplicationName(oldName);
    qputenv("TMPDIR", oldTmp);

    QStringList order;
    guard.setNotifyWindowFn([&order]() { order.append(QStringLiteral("raise")); });
    connect(&guard, &QSingleInstance::instanceMessage, this, [&order](const QStringList& arguments) {
        order.append(arguments.value(1));
    });
    QVERIFY(guard.process());
    QVERIFY(guard.isMaster());

    Probes probes(harness);
    QProcess* later = probes.start({ QStringLiteral("message") });
    QVERIFY(later);
    QVERIFY(ProgramHarness::waitFor([&order]() { return order.size() == 2; }, 30000));
    QCOMPARE(order, (QStringList { QStringLiteral("raise"), QStringLiteral("message") }));
    // The probe may have ended while the wait above ran the event loop;
    // waitForFinished() is false for a process that has already ended.
    QVERIFY(ProgramHarness::waitFor([later]() { return later->state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(later->exitStatus(), QProcess::NormalExit);
    QCOMPARE(later->exitCode(), 0);
    guard.closeInstance();
}

void TestSingleInstance::splitWritesAreAssembled_data()
{
    QTest::addColumn<QList<int>>("pieces");
    QTest::newRow("length, then payload") << QList<int> { 4 };
    QTest::newRow("length split") << QList<int> { 2, 3 };
    QTest::newRow("payload split inside a UTF-8 character") << QList<int> { 4, 6, 7 };
    QTest::newRow("byte by byte") << QList<int> { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
}

void TestSingleInstance::splitWritesAreAssembled()
{
    QFETCH(QList<int>, pieces);
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    Probes probes(harness);
    QProcess* master = probes.startMaster();
    QVERIFY(master);

    const QByteArray payload = QStringLiteral("prog\nünï\n\nlast").toUtf8();
    const QByteArray message = lengthPrefix(payload.size()) + payload;

    QLocalSocket socket;
    socket.connectToServer(probes.socketPath(probes.instanceId(master)));
    QVERIFY(socket.waitForConnected(10000));
    int offset = 0;
    for (int piece : pieces) {
        socket.write(message.mid(offset, piece));
        QVERIFY(socket.waitForBytesWritten(10000));
        offset += piece;
        QTest::qWait(30);
        QVERIFY(socket.bytesAvailable() == 0);
    }
    socket.write(message.mid(offset));
    QVERIFY(ProgramHarness::waitFor([&socket]() { return socket.bytesAvailable() >= 3 || socket.waitForReadyRead(100); }, 10000));
    QCOMPARE(socket.read(3), QByteArray("ACK"));

    QVERIFY(Probes::waitForLine(master, QStringLiteral("MESSAGE ")));
    QCOMPARE(Probes::messages(master).value(0),
             (QStringList { QStringLiteral("prog"), QStringLiteral("ünï"), QString(), QStringLiteral("last") }));
}

void TestSingleInstance::badLengthsAreRefused_data()
{
    QTest::addColumn<qint32>("length");
    QTest::newRow("negative") << qint32(-1);
    QTest::newRow("most negative") << qint32(INT32_MIN);
    QTest::newRow("2 GiB") << qint32(INT32_MAX);
    QTest::newRow("just over 16 MiB") << qint32(16 * 1024 * 1024 + 1);
}

void TestSingleInstance::badLengthsAreRefused()
{
    QFETCH(qint32, length);
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    Probes probes(harness);
    QProcess* master = probes.startMaster();
    QVERIFY(master);

    QLocalSocket socket;
    socket.connectToServer(probes.socketPath(probes.instanceId(master)));
    QVERIFY(socket.waitForConnected(10000));
    socket.write(lengthPrefix(length) + QByteArray("some bytes"));
    QVERIFY(socket.waitForBytesWritten(10000));
    // The master drops the connection without acknowledging anything.
    QVERIFY(socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(10000));
    QCOMPARE(socket.readAll(), QByteArray());
    QByteArray errors;
    QVERIFY(ProgramHarness::waitFor([master, &errors]() {
        errors += master->readAllStandardError();
        return errors.contains("Client lost. Client send invalid data");
    }, 10000));

    // The master is unharmed and still takes hand-overs.
    QCOMPARE(master->state(), QProcess::Running);
    QCOMPARE(probes.run({ QStringLiteral("after") }), 0);
    QVERIFY(Probes::waitForLine(master, QStringLiteral("MESSAGE ")));
    QCOMPARE(Probes::messages(master).value(0).mid(1), QStringList { QStringLiteral("after") });
}

void TestSingleInstance::unfinishedConnectionsDoNotLockOutLaterStarts_data()
{
    QTest::addColumn<int>("maxFiles");
    QTest::addColumn<bool>("serverFails");
    // The master holds a few and closes the rest at once: its descriptors
    // never run out.
    QTest::newRow("1,024 descriptors") << 1024 << false;
    // Too few descriptors even for the connections it holds: accepting
    // fails and the server stops; it listens again once the deadline of the
    // held ones has passed.
    QTest::newRow("40 descriptors") << 40 << true;
}

void TestSingleInstance::unfinishedConnectionsDoNotLockOutLaterStarts()
{
    QFETCH(int, maxFiles);
    QFETCH(bool, serverFails);
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    Probes probes(harness);
    harness.setEnv(QStringLiteral("GUARDPROBE_MAX_FILES"), QString::number(maxFiles));
    QProcess* master = probes.startMaster();
    harness.setEnv(QStringLiteral("GUARDPROBE_MAX_FILES"), QString());
    QVERIFY(master);
    const QString socketPath = probes.socketPath(probes.instanceId(master));

    // A thousand connections that send half a length and then nothing; this
    // side keeps them all open.
    HalfSentHandOvers flood;
    flood.open(socketPath, 1000);
    qInfo("%d connections opened, %d refused", flood.opened(), flood.refused());

    if (serverFails) {
        QVERIFY(ProgramHarness::waitFor([master]() {
            return errorOutput(master).contains("The server for other instances stopped listening");
        }, 30000));
        QVERIFY2(ProgramHarness::waitFor([master]() {
            return errorOutput(master).contains("Listening for other instances again");
        }, 30000), errorOutput(master).constData());
    } else {
        QVERIFY2(ProgramHarness::waitFor([master]() {
            return errorOutput(master).contains("Too many unfinished hand-overs");
        }, 30000), errorOutput(master).constData());
        // The ones it held are dropped after their deadline.
        QVERIFY(ProgramHarness::waitFor([master]() {
            return errorOutput(master).contains("Client did not send its arguments in time");
        }, 30000));
    }

    // The master lets go of every one of them: at once or at the deadline.
    QVERIFY(ProgramHarness::waitFor([&flood]() { return flood.allReleased(); }, 30000));

    // A normal start is handed over, while this side still holds its end of
    // every connection it opened.
    QCOMPARE(master->state(), QProcess::Running);
    QCOMPARE(probes.run({ QStringLiteral("after the flood") }), 0);
    QVERIFY(Probes::waitForLine(master, QStringLiteral("MESSAGE ")));
    QCOMPARE(Probes::messages(master).value(0).mid(1), QStringList { QStringLiteral("after the flood") });
}

void TestSingleInstance::killedMasterIsReplaced()
{
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    Probes probes(harness);
    QProcess* crashed = probes.startMaster();
    QVERIFY(crashed);
    const QString id = probes.instanceId(crashed);
    ::kill(pid_t(crashed->processId()), SIGKILL);
    QVERIFY(crashed->waitForFinished(10000));
    // Lock file and socket are left behind.
    QVERIFY(QFileInfo::exists(probes.lockPath(id)));
    QVERIFY(QFileInfo::exists(probes.socketPath(id)));

    QProcess* next = probes.startMaster();
    QVERIFY(next);
    QCOMPARE(probes.run({ QStringLiteral("to the new master") }), 0);
    QVERIFY(Probes::waitForLine(next, QStringLiteral("MESSAGE ")));
    QCOMPARE(Probes::messages(next).value(0).mid(1), QStringList { QStringLiteral("to the new master") });
}

void TestSingleInstance::lockInTheSharedTemporaryFolderIsIgnored()
{
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    Probes probes(harness);
    const QString id = probes.identifier();
    QVERIFY(!id.isEmpty());

    // Another user could place a live lock under this name in the shared
    // temporary folder (here this test process holds it).
    QLockFile planted(harness.tempPath() + QLatin1Char('/') + id + QStringLiteral(".lock"));
    planted.setStaleLockTime(0);
    QVERIFY(planted.tryLock(0));

    QProcess* master = probes.startMaster();
    QVERIFY(master);
    QCOMPARE(probes.run({ QStringLiteral("handed over") }), 0);
    QVERIFY(Probes::waitForLine(master, QStringLiteral("MESSAGE ")));
}

void TestSingleInstance::unreachableLiveMasterFailsWithNonZero_data()
{
    QTest::addColumn<bool>("staleSocketFile");
    QTest::newRow("no socket (server not found)") << false;
    QTest::newRow("stale socket file (connection refused)") << true;
}

void TestSingleInstance::unreachableLiveMasterFailsWithNonZero()
{
    QFETCH(bool, staleSocketFile);
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    Probes probes(harness);

    // Learn the identifier from a master, then let it go away cleanly.
    QProcess* master = probes.startMaster();
    QVERIFY(master);
    const QString id = probes.instanceId(master);
    QCOMPARE(probes.run({ QStringLiteral("--quit") }), 0);
    QVERIFY(master->waitForFinished(10000));
    const QString socketPath = probes.socketPath(id);
    QVERIFY(!QFileInfo::exists(socketPath));

    // This test process holds the lock but listens nowhere.
    QLockFile lock(probes.lockPath(id));
    lock.setStaleLockTime(0);
    QVERIFY(lock.tryLock(0));
    if (staleSocketFile) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }

    const int exitCode = probes.run({ QStringLiteral("lost") });
    QVERIFY2(exitCode != 0 && exitCode != -1000, qPrintable(QString::number(exitCode)));

    // Once the lock is free a start becomes the master, stale socket or not.
    lock.unlock();
    QProcess* next = probes.startMaster();
    QVERIFY(next);
    QCOMPARE(probes.run({ QStringLiteral("reached") }), 0);
    QVERIFY(Probes::waitForLine(next, QStringLiteral("MESSAGE ")));
}

void TestSingleInstance::simultaneousStartsGiveOneMaster()
{
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    Probes probes(harness);

    const int count = 8;
    QList<QProcess*> processes;
    for (int i = 0; i < count; ++i) {
        QProcess* process = probes.start({ QStringLiteral("start-%1").arg(i) });
        QVERIFY(process);
        processes.append(process);
    }
    // All but one hand over and end with 0; exactly one stays as master.
    QVERIFY(ProgramHarness::waitFor([&processes]() {
        int running = 0;
        for (QProcess* p : processes)
            running += p->state() != QProcess::NotRunning ? 1 : 0;
        return running <= 1;
    }, 60000));

    QList<QProcess*> masters;
    for (QProcess* p : processes) {
        if (p->state() != QProcess::NotRunning) {
            masters.append(p);
        } else {
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), 0);
        }
    }
    QCOMPARE(masters.size(), 1);
    QVERIFY(Probes::waitForLine(masters.first(), QStringLiteral("MASTER ")));
    QVERIFY(Probes::waitForLine(masters.first(), QStringLiteral("MESSAGE "), count - 1));
    QCOMPARE(Probes::messages(masters.first()).size(), count - 1);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
