#include "Storage.h"

#include "SqliteFileDoor.h"

#include "bridge/protocol/Constants.h"
#include "zipio/FileDoor.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtDebug>

#include <sqlite3.h>

using Constants::ServiceInvoke;

namespace {

// The page's SQL reaches SQLite's functions: the full-text tokenizer's
// two-argument form takes a raw pointer from SQL and calls through it, so a
// page could crash the program with it. It is switched off on the
// connection before the page can use it.
bool closeUnsafeInterfaces(const QSqlDatabase& database)
{
    const QVariant handle = database.driver()->handle();
    sqlite3* connection = qstrcmp(handle.typeName(), "sqlite3*") == 0 ? *static_cast<sqlite3* const*>(handle.data())
                                                                    : nullptr;
    return connection
           && sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, static_cast<int*>(nullptr))
                  == SQLITE_OK;
}

// The fixed key under which every stored value is encrypted.
const quint64 storageKey = Q_UINT64_C(0x5A3C0E71D94B26F8);

const ushort keyShift = 3;

// Key lists are bound in chunks well under SQLite's limit on parameters per
// statement (999 in older builds).
const int keysPerStatement = 500;

const char* const createTableSql =
    "create table if not exists stored_values(key text primary key, value text)";
const char* const replaceSql = "replace into stored_values (key, value) values (?, ?)";
const char* const saveItemsSavepointSql = "savepoint save_items";
const char* const saveItemsReleaseSql = "release save_items";
const char* const saveItemsRollbackSql = "rollback to save_items";
const char* const selectOneSql = "select value from stored_values where key = ?";
const char* const selectManySql = "select key, value from stored_values where key IN (%1)";
const char* const deleteManySql = "delete from stored_values where key IN (%1)";
// The page's pattern is matched literally: '%', '_' and the escape character
// itself are escaped after the shift, so only the surrounding '%' are wildcards.
const char* const selectKeysSql =
    "select key from stored_values where key LIKE :pattern ESCAPE '\\'";
const QChar likeEscape = QLatin1Char('\\');

QString shiftKey(const QString& key, ushort delta)
{
    QString shifted(key.size(), Qt::Uninitialized);
    QChar* out = shifted.data();
    const QChar* in = key.constData();
    for (int i = 0; i < key.size(); ++i)
        out[i] = QChar(ushort(in[i].unicode() + delta));
    return shifted;
}

// SQLite keeps text as UTF-8 and converts bound UTF-16 leniently: a shifted
// key that is not well-formed UTF-16 (a page character whose shift lands in
// the surrogate range) would come back as another key, and could hit another
// key's row. Such keys are never written, read or deleted.
bool isStorable(const QString& storedKey)
{
    return storedKey.isValidUtf16();
}

QString escapeLike(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == likeEscape)
            escaped.append(likeEscape);
        escaped.append(c);
    }
    return escaped;
}

// "?, ?, ?" for n keys; an empty list gives "IN ()", which SQLite accepts.
QString placeholders(int count)
{
    QStringList marks;
    marks.reserve(count);
    for (int i = 0; i < count; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QStringLiteral(", "));
}

// Shifted, storable keys split into statement-sized chunks; always at least
// one chunk, possibly empty, so that the statement runs even for no keys.
QList<QStringList> storedKeyChunks(const QStringList& keys)
{
    QList<QStringList> chunks{QStringList()};
    for (const QString& key : keys) {
        const QString storedKey = Storage::encodeKey(key);
        if (!isStorable(storedKey))
            continue;
        if (chunks.last().size() == keysPerStatement)
            chunks.append(QStringList());
        chunks.last().append(storedKey);
    }
    return chunks;
}

} // namespace

Storage::Storage(QObject* parent)
    : QObject(parent)
    , crypt(storageKey)
{
}

Storage::~Storage()
{
    releaseConnection();
}

bool Storage::init(const QString& path)
{
    // Close and drop the previous connection before making the new one, so
    // no handle of ours still refers to it when Qt replaces it.
    releaseConnection();

    // SQLite opens the database, its journals and whatever the page's SQL
    // names through the door; without it, nothing is opened.
    if (!SqliteFileDoor::install())
        return false;
    // The page may name the database: it is opened only where the door
    // would write, never into a device, a FIFO or another user's file.
    // What the door refuses, it logs itself.
    const FileDoor::Verdict verdict = FileDoor::check(path);
    if (!verdict.accepted()) {
        if (verdict.refusal == FileDoor::Refusal::Failed)
            qWarning("The database %s is not opened: %s.", qUtf8Printable(path), qUtf8Printable(verdict.why));
        return false;
    }
    database.reset(new QSqlDatabase(QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"))));
    database->setDatabaseName(path);
    // A connection that is not made whole is not left open for the page:
    // its SQL would reach the interfaces that were to be switched off, or
    // a file that is no database of ours.
    if (!database->open() || !closeUnsafeInterfaces(*database) || !createTable()) {
        releaseConnection();
        return false;
    }
    return true;
}

bool Storage::createTable()
{
    QSqlQuery query(*database);
    if (query.exec(QLatin1String(createTableSql)))
        return true;
    qDebug() << "init" << query.lastError();
    return false;
}

void Storage::finalize()
{
    if (database && database->isOpen())
        database->close();
}

void Storage::releaseConnection()
{
    finalize();
    database.reset();
    const QString name = QLatin1String(QSqlDatabase::defaultConnection);
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
}

bool Storage::isOpen() const
{
    return database && database->isOpen();
}

QSqlQuery Storage::newQuery() const
{
    QSqlQuery query(*database);
    query.setForwardOnly(true);
    return query;
}

bool Storage::transaction()
{
    return database && database->transaction();
}

bool Storage::commit()
{
    return database && database->commit();
}

bool Storage::rollback()
{
    return database && database->rollback();
}

bool Storage::sql(const QString& query, const QVariantList& data, QVariantList& result)
{
    if (!isOpen()) {
        qDebug() << "sql" << "database not open";
        return false;
    }
    QSqlQuery statement = newQuery();
    statement.prepare(query);
    for (const QVariant& value : data)
        statement.addBindValue(value);
    if (!statement.exec()) {
        qDebug() << "sql" << statement.lastError();
        return false;
    }
    while (statement.next()) {
        const QSqlRecord record = statement.record();
        QVariantMap row;
        for (int i = 0; i < record.count(); ++i)
            row.insert(record.fieldName(i), record.value(i));
        result.append(row);
    }
    return true;
}

bool Storage::sqlBatch(const QString& query, const QVariantList& data, QVariantList& result)
{
    for (const QVariant& parameters : data) {
        QVariantList rows;
        if (!sql(query, parameters.toList(), rows))
            return false;
        result.append(QVariant(rows));
    }
    return true;
}

bool Storage::setItem(const QString& key, const QString& value)
{
    const QString storedKey = encodeKey(key);
    if (!isStorable(storedKey)) {
        qDebug() << "setItem" << "key cannot be stored:" << key;
        return false;
    }
    if (!isOpen()) {
        qDebug() << "setItem" << "database not open";
        return false;
    }
    QSqlQuery statement = newQuery();
    statement.prepare(QLatin1String(replaceSql));
    statement.addBindValue(storedKey);
    statement.addBindValue(crypt.encryptToString(value));
    if (!statement.exec()) {
        qDebug() << "setItem" << statement.lastError();
        return false;
    }
    return true;
}

QString Storage::getItem(const QString& key)
{
    const QString storedKey = encodeKey(key);
    if (!isStorable(storedKey) || !isOpen())
        return QString();
    QSqlQuery statement = newQuery();
    statement.prepare(QLatin1String(selectOneSql));
    statement.addBindValue(storedKey);
    if (!statement.exec()) {
        qDebug() << "getItem" << statement.lastError();
        return QString();
    }
    if (!statement.next())
        return QString();
    const QString value = crypt.decryptToString(statement.value(0).toString());
    // A stored row always answers a value: empty, never null, when the value
    // is empty or does not decrypt.
    return value.isNull() ? QStringLiteral("") : value;
}

bool Storage::removeItems(const QStringList& keys)
{
    if (!isOpen()) {
        qDebug() << "removeItems" << "database not open";
        return false;
    }
    const QList<QStringList> chunks = storedKeyChunks(keys);
    // Several statements are made all-or-nothing with a savepoint, which also
    // nests inside a transaction the page has opened.
    const bool several = chunks.size() > 1;
    if (several && !newQuery().exec(QStringLiteral("savepoint remove_items"))) {
        qDebug() << "removeItems" << database->lastError();
        return false;
    }
    bool ok = true;
    for (const QStringList& chunk : chunks) {
        QSqlQuery statement = newQuery();
        statement.prepare(QString::fromLatin1(deleteManySql).arg(placeholders(chunk.size())));
        for (const QString& storedKey : chunk)
            statement.addBindValue(storedKey);
        if (!statement.exec()) {
            qDebug() << "removeItems" << statement.lastError();
            ok = false;
            break;
        }
    }
    if (several) {
        if (!ok)
            newQuery().exec(QStringLiteral("rollback to remove_items"));
        QSqlQuery release = newQuery();
        if (!release.exec(QStringLiteral("release remove_items"))) {
            qDebug() << "removeItems" << release.lastError();
            ok = false;
        }
    }
    return ok;
}

void Storage::setItems(const QString& uuid, const QVariantMap& items)
{
    const QVariantMap answer{{QStringLiteral("uuid"), uuid}};

    QVariantList storedKeys;
    QVariantList storedValues;
    for (auto it = items.cbegin(); it != items.cend(); ++it) {
        const QString storedKey = encodeKey(it.key());
        if (!isStorable(storedKey)) {
            qDebug() << "setItems" << "key cannot be stored:" << it.key();
            emit invokeJSCall(Constants::name(ServiceInvoke::saveDBItemsError), answer);
            return;
        }
        storedKeys.append(storedKey);
        storedValues.append(crypt.encryptToString(it.value().toString()));
    }
    if (!isOpen()) {
        qDebug() << "setItems" << "database not open";
        emit invokeJSCall(Constants::name(ServiceInvoke::saveDBItemsError), answer);
        return;
    }
    if (storedKeys.isEmpty()) {
        emit invokeJSCall(Constants::name(ServiceInvoke::saveDBItemsDone), answer);
        return;
    }

    // The pairs go in under one savepoint, so that the call costs one commit
    // rather than one per pair. Outside a transaction of the page's the
    // savepoint is a transaction of its own; inside one it nests, and the
    // page's commit or rollback still decides. It is released, never rolled
    // back, also after a failed pair: the pairs before it stay written.
    QSqlQuery begin = newQuery();
    if (!begin.exec(QLatin1String(saveItemsSavepointSql))) {
        qDebug() << "setItems" << begin.lastError();
        emit invokeJSCall(Constants::name(ServiceInvoke::saveDBItemsError), answer);
        return;
    }
    bool ok = true;
    {
        QSqlQuery statement = newQuery();
        statement.prepare(QLatin1String(replaceSql));
        statement.addBindValue(storedKeys);
        statement.addBindValue(storedValues);
        if (!statement.execBatch(QSqlQuery::ValuesAsRows)) {
            qDebug() << "setItems" << statement.lastError();
            ok = false;
        }
    }
    QSqlQuery release = newQuery();
    if (!release.exec(QLatin1String(saveItemsReleaseSql))) {
        // The commit failed (the database busy, the disk full): leave no
        // transaction of ours open behind the page's back.
        qDebug() << "setItems" << release.lastError();
        newQuery().exec(QLatin1String(saveItemsRollbackSql));
        newQuery().exec(QLatin1String(saveItemsReleaseSql));
        ok = false;
    }
    emit invokeJSCall(Constants::name(ok ? ServiceInvoke::saveDBItemsDone
                                         : ServiceInvoke::saveDBItemsError),
                      answer);
}

void Storage::getItems(const QString& uuid, const QStringList& keys)
{
    QVariantMap values;
    if (isOpen()) {
        for (const QStringList& chunk : storedKeyChunks(keys)) {
            QSqlQuery statement = newQuery();
            statement.prepare(QString::fromLatin1(selectManySql).arg(placeholders(chunk.size())));
            for (const QString& storedKey : chunk)
                statement.addBindValue(storedKey);
            if (!statement.exec()) {
                qDebug() << "getItems" << statement.lastError();
                values.clear();
                break;
            }
            while (statement.next()) {
                const QString value = crypt.decryptToString(statement.value(1).toString());
                values.insert(decodeKey(statement.value(0).toString()),
                              value.isNull() ? QStringLiteral("") : value);
            }
        }
    }
    emit invokeJSCall(Constants::name(ServiceInvoke::loadDBItemsDone),
                      QVariantMap{{QStringLiteral("uuid"), uuid}, {QStringLiteral("data"), values}});
}

void Storage::getKeys(const QString& uuid, const QString& pattern)
{
    QVariantMap answer{{QStringLiteral("uuid"), uuid}};
    if (!isOpen()) {
        emit invokeJSCall(Constants::name(ServiceInvoke::getDBKeysError), answer);
        return;
    }
    QSqlQuery statement = newQuery();
    statement.prepare(QLatin1String(selectKeysSql));
    statement.bindValue(QStringLiteral(":pattern"),
                        QStringLiteral("%") + escapeLike(encodeKey(pattern)) + QStringLiteral("%"));
    if (!statement.exec()) {
        emit invokeJSCall(Constants::name(ServiceInvoke::getDBKeysError), answer);
        return;
    }
    QStringList keys;
    while (statement.next())
        keys.append(decodeKey(statement.value(0).toString()));
    answer.insert(QStringLiteral("data"), keys);
    emit invokeJSCall(Constants::name(ServiceInvoke::getDBKeysFinish), answer);
}

QString Storage::encodeKey(const QString& key)
{
    return shiftKey(key, keyShift);
}

QString Storage::decodeKey(const QString& key)
{
    return shiftKey(key, ushort(-keyShift));
}
