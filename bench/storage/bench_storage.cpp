// Storage benchmark: the page's three ways of saving 1,000 values against the
// floor of inserting the same encrypted rows with plain SQLite in one
// transaction, and SimpleCrypt on values of 100 B, 10 KB and 1 MB.
//
//   bench_storage [folder for the database files]
//
// The folder defaults to a temporary one; the figures depend on the disk's
// flush cost, since every save outside a transaction is one durable commit.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "bridge/services/SimpleCrypt.h"
#include "bridge/services/Storage.h"

namespace {

const quint64 storageKey = Q_UINT64_C(0x5A3C0E71D94B26F8);
const int rowCount = 1000;
const int repeats = 3;

QString key(int i)
{
    return QStringLiteral("lesson/%1/progress").arg(i);
}

// About 100 bytes of the kind of text a page keeps.
QString value(int i)
{
    return QStringLiteral("{\"lesson\":%1,\"score\":%2,\"answers\":[3,1,4,1,5],\"done\":true,\"time\":\"2026-12-12T10:%3:00Z\"}")
        .arg(i).arg(i * 7 % 100).arg(i % 60, 2, 10, QLatin1Char('0'));
}

// Best of a few runs, each on a fresh database file, in milliseconds.
double bestOf(const QString& folder, const std::function<void(const QString&)>& run)
{
    double best = 1e300;
    static int fileNumber = 0;
    for (int r = 0; r < repeats; ++r) {
        const QString path = QStringLiteral("%1/bench-%2.db").arg(folder).arg(++fileNumber);
        QElapsedTimer timer;
        timer.start();
        run(path);
        best = std::min(best, timer.nsecsElapsed() / 1e6);
        QFile::remove(path);
        QFile::remove(path + "-journal");
    }
    return best;
}

// The same rows the storage writes, shifted and encrypted beforehand.
QVariantList floorKeys, floorValues;

void floorInserts(const QString& path)
{
    const QVariantList& keys = floorKeys;
    const QVariantList& values = floorValues;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "floor");
        db.setDatabaseName(path);
        db.open();
        QSqlQuery(db).exec("create table if not exists stored_values(key text primary key, value text)");
        db.transaction();
        QSqlQuery insert(db);
        insert.prepare("replace into stored_values (key, value) values (?, ?)");
        for (int i = 0; i < rowCount; ++i) {
            insert.bindValue(0, keys.at(i));
            insert.bindValue(1, values.at(i));
            insert.exec();
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase("floor");
}

void report(const char* what, double ms, double floorMs)
{
    std::printf("%-40s %10.2f ms %8.1f x floor\n", what, ms, ms / floorMs);
}

void benchCrypt(const char* label, int size, int iterations)
{
    QString text;
    for (int i = 0; text.size() < size; ++i)
        text += value(i);
    text.truncate(size);

    SimpleCrypt crypt(storageKey);
    QString cipher;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < iterations; ++i)
        cipher = crypt.encryptToString(text);
    const double encryptUs = timer.nsecsElapsed() / 1e3 / iterations;

    QString plain;
    timer.restart();
    for (int i = 0; i < iterations; ++i)
        plain = crypt.decryptToString(cipher);
    const double decryptUs = timer.nsecsElapsed() / 1e3 / iterations;
    if (plain != text)
        std::printf("round trip FAILED for %s\n", label);

    // The compression every encryption does is its main cost: the ratio shows
    // what the rest (checksum, chaining, Base64, UTF-8) adds.
    const QByteArray bytes = text.toUtf8();
    timer.restart();
    for (int i = 0; i < iterations; ++i)
        qCompress(bytes, 9);
    const double compressUs = timer.nsecsElapsed() / 1e3 / iterations;

    std::printf("%-8s encrypt %10.1f us (%7.1f MB/s, %.2f x qCompress)  decrypt %10.1f us (%7.1f MB/s)\n",
                label, encryptUs, size / encryptUs, encryptUs / compressUs, decryptUs,
                size / decryptUs);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary;
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temporary.path();

    std::printf("storage: %d values of about 100 B, best of %d, in %s\n", rowCount, repeats,
                qPrintable(folder));
    SimpleCrypt crypt(storageKey);
    for (int i = 0; i < rowCount; ++i) {
        floorKeys.append(Storage::encodeKey(key(i)));
        floorValues.append(crypt.encryptToString(value(i)));
    }
    const double floorMs = bestOf(folder, floorInserts);
    report("floor: plain inserts in one transaction", floorMs, floorMs);

    report("1,000 saveDBItem", bestOf(folder, [](const QString& path) {
        Storage storage;
        storage.init(path);
        for (int i = 0; i < rowCount; ++i)
            storage.setItem(key(i), value(i));
    }), floorMs);

    report("one saveDBItems of 1,000 pairs", bestOf(folder, [](const QString& path) {
        QVariantMap items;
        for (int i = 0; i < rowCount; ++i)
            items.insert(key(i), value(i));
        Storage storage;
        storage.init(path);
        storage.setItems(QStringLiteral("uuid"), items);
    }), floorMs);

    report("1,000 saveDBItem inside dbTransaction", bestOf(folder, [](const QString& path) {
        Storage storage;
        storage.init(path);
        storage.transaction();
        for (int i = 0; i < rowCount; ++i)
            storage.setItem(key(i), value(i));
        storage.commit();
    }), floorMs);

    std::printf("\nSimpleCrypt, storage key and modes:\n");
    benchCrypt("100 B", 100, 20000);
    benchCrypt("10 KB", 10 * 1024, 2000);
    benchCrypt("1 MB", 1024 * 1024, 30);
    return 0;
}
