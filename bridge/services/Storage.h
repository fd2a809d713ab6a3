#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

#include "SimpleCrypt.h"

class QSqlDatabase;
class QSqlQuery;

// The page's persistent store: one SQLite database holding the key/value
// table stored_values(key text primary key, value text) and any tables the
// page makes with its own SQL.
//
// Keys of the key/value table are stored shifted (encodeKey: every UTF-16
// unit plus 3) and values as SimpleCrypt cipher strings under a fixed key;
// both are stored formats shared with every other reader of the database.
// The page's own SQL runs as written, with its values bound to it.
//
// Lives on the GUI thread and uses Qt's default SQL connection. Operations
// that answer the page themselves (setItems, getItems, getKeys) do it through
// invokeJSCall before they return.
class Storage : public QObject
{
    Q_OBJECT
public:
    explicit Storage(QObject* parent = nullptr);
    ~Storage() override;

    // (Re)opens the database file `path` and makes sure the key/value table
    // exists. A connection opened by an earlier call is closed and released
    // first, so calling it again is always safe.
    bool init(const QString& path);
    // Closes the database when one is open.
    void finalize();

    bool transaction();
    bool commit();
    bool rollback();

    // Runs one statement with `data` bound positionally; appends each result
    // row as a map from column name to value to `result`.
    bool sql(const QString& query, const QVariantList& data, QVariantList& result);
    // Runs one statement once per element of `data` (each a list of values);
    // appends one row list per run. Stops at the first failure.
    bool sqlBatch(const QString& query, const QVariantList& data, QVariantList& result);

    bool setItem(const QString& key, const QString& value);
    // The stored value; a null string when the key is not stored or the read
    // failed, an empty (non-null) string for an empty or undecryptable value.
    QString getItem(const QString& key);
    bool removeItems(const QStringList& keys);

    // These three answer the page through invokeJSCall.
    void setItems(const QString& uuid, const QVariantMap& items);
    void getItems(const QString& uuid, const QStringList& keys);
    void getKeys(const QString& uuid, const QString& pattern);

    static QString encodeKey(const QString& key);
    static QString decodeKey(const QString& key);

signals:
    void invokeJSCall(QString functionName, QVariantMap params);

private:
    bool isOpen() const;
    QSqlQuery newQuery() const;
    void releaseConnection();
    // Makes the table of stored values, when it is missing.
    bool createTable();

    std::unique_ptr<QSqlDatabase> database;
    SimpleCrypt crypt;
};
