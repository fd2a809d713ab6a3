#include <QtTest>

#include "DurabilityValues.h"
#include "bridge/services/Storage.h"

// A child process saves values through Storage and is killed with SIGKILL at
// a random moment; every save it acknowledged must be there afterwards and
// the database must pass SQLite's integrity check. Each round restarts on the
// same database, so earlier rounds' values must survive the later kills too.
class TestStorageDurability : public QObject
{
    Q_OBJECT

private slots:
    void acknowledgedSavesSurviveKill();
};

void TestStorageDurability::acknowledgedSavesSurviveKill()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString database = dir.filePath("temp");

    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);

    const QStringList modes{"item", "items", "transaction"};
    const int rounds = 9;
    const int perRound = 2000;
    QStringList acknowledged;

    for (int round = 0; round < rounds; ++round) {
        const QString mode = modes.at(round % modes.size());
        const int killAfter = random.bounded(1, 300);

        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(STORAGE_WRITER),
                     {database, mode, QString::number(round * perRound), QString::number(perRound)});
        QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));

        QByteArray output;
        while (output.count('\n') < killAfter && writer.state() == QProcess::Running) {
            // A writer silent this long has hung; what follows then fails.
            const bool ready = writer.waitForReadyRead(60000);
            output += writer.readAllStandardOutput();
            if (!ready)
                break;
        }
        QVERIFY2(writer.state() == QProcess::Running,
                 qPrintable(QString("writer (%1) ended early, exit code %2")
                                .arg(mode).arg(writer.exitCode())));
        QThread::usleep(random.bounded(3000));
        writer.kill();
        QVERIFY(writer.waitForFinished(30000));
        output += writer.readAllStandardOutput();

        // Only complete lines are acknowledgements.
        output.truncate(output.lastIndexOf('\n') + 1);
        const QStringList lines = QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
        QVERIFY(lines.size() >= killAfter);
        acknowledged += lines;

        Storage storage;
        QVERIFY(storage.init(database));
        QVariantList check;
        QVERIFY(storage.sql("PRAGMA integrity_check", {}, check));
        QCOMPARE(check, (QVariantList{QVariantMap{{"integrity_check", "ok"}}}));

        for (const QString& key : qAsConst(acknowledged)) {
            const int index = key.section('/', 1).toInt();
            QVERIFY2(storage.getItem(key) == durabilityValue(index),
                     qPrintable(QString("round %1 (%2): %3 lost").arg(round).arg(mode, key)));
        }
    }
}

QTEST_GUILESS_MAIN(TestStorageDurability)
#include "tst_storage_durability.moc"
