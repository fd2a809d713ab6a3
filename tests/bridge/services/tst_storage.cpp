#include <QtTest>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtEndian>

#include <atomic>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "DurabilityValues.h"
#include "bridge/services/Storage.h"
#include "zipio/FileDoor.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NeighbourUser.h"
#include "tests/support/Plants.h"

namespace {

// Reads and writes the database file on a connection of its own, the way
// another program sharing the stored format would.
class RawDatabase
{
public:
    explicit RawDatabase(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path);
        db.open();
    }
    ~RawDatabase() { QSqlDatabase::removeDatabase(name); }

    QMap<QString, QString> rows() const
    {
        QMap<QString, QString> result;
        QSqlQuery query("select key, value from stored_values", QSqlDatabase::database(name));
        while (query.next())
            result.insert(query.value(0).toString(), query.value(1).toString());
        return result;
    }
    bool insert(const QString& storedKey, const QVariant& value)
    {
        QSqlQuery query(QSqlDatabase::database(name));
        query.prepare("insert into stored_values (key, value) values (?, ?)");
        query.addBindValue(storedKey);
        query.addBindValue(value);
        return query.exec();
    }

private:
    const QString name = QStringLiteral("raw");
};

// The change counter of the database file's header, which SQLite adds one to
// at every commit that changed the file.
quint32 commitsOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = file.read(28);
    return header.size() == 28 ? qFromBigEndian<quint32>(header.constData() + 24) : 0;
}

int modeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// A link of the neighbour's at `path` to `target`, put there in one step
// (made aside, handed over, then moved into place).
bool plantLink(const QString& target, const QString& path, const NeighbourUser& neighbour)
{
    const QString aside = path + QStringLiteral(".planting");
    return QFile::link(target, aside) && neighbour.own(aside)
           && ::rename(QFile::encodeName(aside).constData(), QFile::encodeName(path).constData()) == 0;
}

// An empty file: SQLite would take it for an empty database and make it one.
bool makeEmptyFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// What the door refused (its reasons, each naming the path), as the
// program's log of refused writes would record it.
QStringList refusals;

void noteRefusal(const FileDoor::Verdict& verdict)
{
    refusals.append(verdict.why);
}

// Whether the door refused the file at `path`.
bool refused(const QString& path)
{
    for (const QString& why : qAsConst(refusals)) {
        if (why.startsWith(path + QLatin1Char(' ')) || why.startsWith(path + QLatin1Char(':')))
            return true;
    }
    return false;
}

// The warnings that `call` logs.
QStringList warningsOf(const std::function<void()>& call)
{
    LogCapture log;
    call();
    return log.matching(QtWarningMsg, QRegularExpression());
}

struct Answer
{
    QString name;
    QVariantMap params;
};

} // namespace

class TestStorage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void databaseOnlyWhereTheDoorWrites_data();
    void databaseOnlyWhereTheDoorWrites();
    void databaseNeverInANeighboursFile();
    void newFilesModes_data();
    void newFilesModes();
    void pageSqlOnlyWhereTheDoorWrites_data();
    void pageSqlOnlyWhereTheDoorWrites();
    void journalsOnlyWhereTheDoorWrites_data();
    void journalsOnlyWhereTheDoorWrites();
    void toggledLinkNeverMakesADatabase();
    void asAnOrdinaryUser_data();
    void asAnOrdinaryUser();

    void storedFormat();
    void readsRowsWrittenElsewhere();
    void loadItem();
    void hostileKeys_data();
    void hostileKeys();
    void keysThatWouldNotRoundTripAreRefused();
    void manyKeys();
    void keyPattern_data();
    void keyPattern();
    void saveItemsStringForms();
    void saveItemsCommitOnce();
    void saveItemsFailingHalfWay_data();
    void saveItemsFailingHalfWay();
    void sqlStatements();
    void sqlBatch();
    void transactions();
    void reopening();
    void withoutDatabase_data();
    void withoutDatabase();

private:
    // Runs one of the operations that answer through invokeJSCall.
    template <typename Call>
    Answer answerOf(Storage& storage, Call call)
    {
        QSignalSpy spy(&storage, &Storage::invokeJSCall);
        call();
        if (spy.count() != 1)
            return {QStringLiteral("answered %1 times").arg(spy.count()), {}};
        return {spy.at(0).at(0).toString(), spy.at(0).at(1).toMap()};
    }
    QVariantMap loadItems(const QStringList& keys);
    QStringList keysMatching(const QString& pattern);

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Storage> storage;
    QString path;
};

void TestStorage::init()
{
    refusals.clear();
    FileDoor::setRefusalReporter(noteRefusal);
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    path = dir->filePath("temp");
    storage.reset(new Storage);
    QVERIFY(storage->init(path));
}

void TestStorage::cleanup()
{
    storage.reset();
    dir.reset();
}

QVariantMap TestStorage::loadItems(const QStringList& keys)
{
    const Answer answer = answerOf(*storage, [&] { storage->getItems("u", keys); });
    if (answer.name != "loadDBItemsDone" || answer.params.value("uuid") != "u")
        return {{"unexpected answer", answer.name}};
    return answer.params.value("data").toMap();
}

QStringList TestStorage::keysMatching(const QString& pattern)
{
    const Answer answer = answerOf(*storage, [&] { storage->getKeys("u", pattern); });
    if (answer.name != "getDBKeysFinish")
        return {"unexpected answer " + answer.name};
    QStringList keys = answer.params.value("data").toStringList();
    keys.sort();
    return keys;
}

void TestStorage::storedFormat()
{
    QVERIFY(storage->setItem("abc", "abc"));
    QVERIFY(storage->setItem("", ""));
    QCOMPARE(Storage::encodeKey(QString(QChar(0xFFFF))), QString(QChar(0x0002)));
    QCOMPARE(Storage::encodeKey("$"), QString("'"));

    RawDatabase raw(path);
    const QMap<QString, QString> expected{{"def", "AwKAOFbu/ZA="}, {"", "AwKApu0="}};
    QCOMPARE(raw.rows(), expected);

    // The page's own SQL sees the stored form too.
    QVariantList rows;
    QVERIFY(storage->sql("select key, value from stored_values where key = ?", {"def"}, rows));
    QCOMPARE(rows, (QVariantList{QVariantMap{{"key", "def"}, {"value", "AwKAOFbu/ZA="}}}));
}

void TestStorage::readsRowsWrittenElsewhere()
{
    {
        RawDatabase raw(path);
        QVERIFY(raw.insert("def", "AwKAOFbu/ZA="));
        QVERIFY(raw.insert(Storage::encodeKey("progress"),
                           "AwOAbrBpGBaqiKpHRbHuLt1UgY8OmMbKxDO4dvEvXlTTuss="));
        QVERIFY(raw.insert(Storage::encodeKey(QString::fromUtf8("名前")),
                           "AwKAxLQqKeRk/ZrZvkfQSdBsCIIhUr2TX5r6XA=="));
        // Written with other modes than ours: SHA-1 and forced compression.
        QVERIFY(raw.insert(Storage::encodeKey("hashed"),
                           "AwWAFZ1cIppGCnQFq2TzMUyXE01SbWVrVw3+oDEjGtksvxAemmzXkK33FTh38w=="));
    }
    const QString progress = QString("lesson-progress;").repeated(8);
    const QString japanese = QString::fromUtf8("Grüße, 日本語 😀");

    QCOMPARE(storage->getItem("abc"), QString("abc"));
    QCOMPARE(storage->getItem("progress"), progress);
    QCOMPARE(storage->getItem(QString::fromUtf8("名前")), japanese);
    QCOMPARE(storage->getItem("hashed"), QString("hello world"));

    const QVariantMap expected{{"abc", "abc"},
                               {"progress", progress},
                               {QString::fromUtf8("名前"), japanese}};
    QCOMPARE(loadItems({"abc", "progress", QString::fromUtf8("名前"), "missing"}), expected);
    QCOMPARE(keysMatching(""),
             (QStringList{"abc", "hashed", "progress", QString::fromUtf8("名前")}));
}

void TestStorage::loadItem()
{
    QVERIFY(storage->getItem("missing").isNull());

    QVERIFY(storage->setItem("empty", ""));
    const QString empty = storage->getItem("empty");
    QVERIFY(!empty.isNull());
    QVERIFY(empty.isEmpty());
    QCOMPARE(loadItems({"empty"}), (QVariantMap{{"empty", ""}}));

    QVERIFY(storage->setItem("k", "first"));
    QVERIFY(storage->setItem("k", "second"));
    QCOMPARE(storage->getItem("k"), QString("second"));

    // A value that does not decrypt reads as an empty string, never as missing.
    {
        RawDatabase raw(path);
        QVERIFY(raw.insert(Storage::encodeKey("damaged"), "AwKAOFbu/ZE="));
        QVERIFY(raw.insert(Storage::encodeKey("null"), QVariant(QVariant::String)));
    }
    const QString damaged = storage->getItem("damaged");
    QVERIFY(!damaged.isNull());
    QVERIFY(damaged.isEmpty());
    QVERIFY(!storage->getItem("null").isNull());
    QCOMPARE(loadItems({"damaged", "null"}), (QVariantMap{{"damaged", ""}, {"null", ""}}));
}

void TestStorage::hostileKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("single quote") << "it's";
    QTest::newRow("one dollar (a quote once shifted)") << "price$";
    QTest::newRow("two dollars") << "$$";
    QTest::newRow("percent") << "100%";
    QTest::newRow("underscore") << "a_b";
    QTest::newRow("double quote (a percent once shifted)") << "say \"hi\"";
    QTest::newRow("backslash (an underscore once shifted)") << "C:\\dir";
    QTest::newRow("Y (a backslash once shifted)") << "Y";
    QTest::newRow("empty") << "";
    QTest::newRow("very long") << QString("long key ").repeated(4000);
    QTest::newRow("non-BMP") << QString::fromUtf8("emoji 😀 𝄞");
    QTest::newRow("U+FFFD..U+FFFF wrap to control characters")
        << QString::fromUtf16(u"\uFFFD\uFFFE\uFFFF");
    // Once shifted, these are SQL that would empty the table if pasted into
    // the key list of a statement.
    QTest::newRow("crafted: or 1=1") << Storage::decodeKey("') or 1=1 or key in ('");
    QTest::newRow("crafted: statement end") << Storage::decodeKey("x'); delete from stored_values; --");
}

void TestStorage::hostileKeys()
{
    QFETCH(QString, key);
    QVERIFY(storage->setItem("keep one", "1"));
    QVERIFY(storage->setItem("keep two", "2"));

    QVERIFY(storage->setItem(key, "value of " + key));
    QCOMPARE(storage->getItem(key), "value of " + key);
    QCOMPARE(loadItems({key, "keep one"}),
             (QVariantMap{{key, "value of " + key}, {"keep one", "1"}}));
    QVERIFY(keysMatching(key).contains(key));

    QVERIFY(storage->removeItems({key}));
    QVERIFY(storage->getItem(key).isNull());
    QCOMPARE(keysMatching(""), (QStringList{"keep one", "keep two"}));

    QVERIFY(storage->removeItems({key, "keep two"}));
    QCOMPARE(keysMatching(""), QStringList{"keep one"});
}

void TestStorage::keysThatWouldNotRoundTripAreRefused()
{
    // U+D7FF shifted is a lone high surrogate, which the database would join
    // with the next unit: the row would be kept under the stored form of
    // another page key, the twin, and read or overwrite the twin's value.
    const QString key = QString::fromUtf16(u"\uD7FFx");
    const QString twin = QString(QChar(0xD7FF)) + QChar(0xDC78);
    QVERIFY(storage->setItem(twin, "twin"));

    QVERIFY(!storage->setItem(key, "a"));
    QVERIFY(storage->getItem(key).isNull());
    QCOMPARE(answerOf(*storage, [&] { storage->setItems("u", {{"fine", "1"}, {key, "a"}}); }).name,
             QString("saveDBItemsError"));
    QVERIFY(storage->removeItems({key}));
    QCOMPARE(loadItems({key}), QVariantMap());

    QCOMPARE(storage->getItem(twin), QString("twin"));
    QCOMPARE(keysMatching(""), QStringList{twin});
}

void TestStorage::manyKeys()
{
    // More keys than one statement may bind.
    QVariantMap items;
    QStringList keys;
    for (int i = 0; i < 1200; ++i) {
        keys.append(QString("key %1").arg(i));
        items.insert(keys.last(), i);
    }
    QVERIFY(storage->transaction());
    QCOMPARE(answerOf(*storage, [&] { storage->setItems("u", items); }).name,
             QString("saveDBItemsDone"));
    QVERIFY(storage->commit());
    QVERIFY(storage->setItem("keep", "kept"));

    QVariantMap expected;
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        expected.insert(it.key(), it.value().toString());
    QCOMPARE(loadItems(keys + keys.mid(0, 10)), expected);

    QVERIFY(storage->removeItems(keys));
    QCOMPARE(keysMatching(""), QStringList{"keep"});

    QCOMPARE(loadItems({}), QVariantMap());
    QVERIFY(storage->removeItems({}));
}

void TestStorage::keyPattern_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("empty lists all") << "" << QStringList{"Apple", "a%b", "a\"b", "a\\b", "a_b", "aXb", "aYb", "apple", "axb", "x", "zebra"};
    QTest::newRow("substring") << "pp" << QStringList{"Apple", "apple"};
    QTest::newRow("a to w ignore case") << "A" << QStringList{"Apple", "a%b", "a\"b", "a\\b", "a_b", "aXb", "aYb", "apple", "axb", "zebra"};
    QTest::newRow("x to z keep case") << "x" << QStringList{"axb", "x"};
    QTest::newRow("double quote is literal") << "a\"b" << QStringList{"a\"b"};
    QTest::newRow("backslash is literal") << "a\\b" << QStringList{"a\\b"};
    QTest::newRow("Y is literal") << "aYb" << QStringList{"aYb"};
    QTest::newRow("percent") << "%" << QStringList{"a%b"};
    QTest::newRow("underscore") << "_" << QStringList{"a_b"};
    QTest::newRow("nothing") << "none" << QStringList();
}

void TestStorage::keyPattern()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, expected);
    expected.sort();
    for (const char* key : {"Apple", "a%b", "a\"b", "a\\b", "a_b", "aXb", "aYb", "apple", "axb", "x", "zebra"})
        QVERIFY(storage->setItem(key, "v"));
    QCOMPARE(keysMatching(pattern), expected);
}

void TestStorage::saveItemsStringForms()
{
    const QVariantMap items{{"number", 3},
                            {"fraction", 0.5},
                            {"flag", true},
                            {"text", "words"},
                            {"list", QVariantList{1, 2}}};
    const Answer answer = answerOf(*storage, [&] { storage->setItems("u", items); });
    QCOMPARE(answer.name, QString("saveDBItemsDone"));
    QCOMPARE(answer.params, (QVariantMap{{"uuid", "u"}}));

    const QVariantMap expected{{"number", "3"}, {"fraction", "0.5"}, {"flag", "true"},
                               {"text", "words"}, {"list", ""}};
    QCOMPARE(loadItems(items.keys()), expected);

    QCOMPARE(answerOf(*storage, [&] { storage->setItems("u", {}); }).name,
             QString("saveDBItemsDone"));
}

void TestStorage::saveItemsCommitOnce()
{
    QVariantMap items;
    for (int i = 0; i < 300; ++i)
        items.insert(QString("key %1").arg(i), i);
    const quint32 before = commitsOf(path);
    QCOMPARE(answerOf(*storage, [&] { storage->setItems("u", items); }).name,
             QString("saveDBItemsDone"));
    QCOMPARE(commitsOf(path) - before, 1u);
    // Committed: another connection sees every pair, and no transaction is
    // left open for the page's next one to run into.
    QCOMPARE(RawDatabase(path).rows().size(), items.size());
    QVERIFY(storage->transaction());
    QVERIFY(storage->rollback());
}

void TestStorage::saveItemsFailingHalfWay_data()
{
    QTest::addColumn<QString>("pageTransaction");
    QTest::addColumn<QStringList>("expected");

    // The third pair fails: the two before it stay, the fourth is never tried.
    QTest::newRow("none") << "" << QStringList{"a", "b", "keep"};
    // Inside the page's transaction the page decides about all of them.
    QTest::newRow("page commits") << "commit" << QStringList{"a", "b", "keep"};
    QTest::newRow("page rolls back") << "rollback" << QStringList{"keep"};
}

void TestStorage::saveItemsFailingHalfWay()
{
    QFETCH(QString, pageTransaction);
    QFETCH(QStringList, expected);

    QVERIFY(storage->setItem("keep", "kept"));
    QVariantList rows;
    // The page's own trigger refuses the page key "c" (stored as "f").
    QVERIFY(storage->sql("create trigger refuse before insert on stored_values "
                         "when new.key = 'f' begin select raise(abort, 'refused'); end",
                         {}, rows));

    if (!pageTransaction.isEmpty())
        QVERIFY(storage->transaction());
    const quint32 before = commitsOf(path);
    const Answer answer = answerOf(
        *storage, [&] { storage->setItems("u", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}); });
    QCOMPARE(answer.name, QString("saveDBItemsError"));
    QCOMPARE(answer.params, (QVariantMap{{"uuid", "u"}}));

    if (pageTransaction.isEmpty()) {
        QCOMPARE(commitsOf(path) - before, 1u);
    } else {
        // Nothing committed behind the page's back; its transaction is
        // still open and ends as the page says.
        QCOMPARE(commitsOf(path), before);
        QCOMPARE(RawDatabase(path).rows().size(), 1);
        QVERIFY(pageTransaction == "commit" ? storage->commit() : storage->rollback());
    }
    QCOMPARE(keysMatching(""), expected);
    QCOMPARE(RawDatabase(path).rows().size(), expected.size());
    QVERIFY(storage->transaction());
    QVERIFY(storage->rollback());
}

void TestStorage::sqlStatements()
{
    QVariantList rows;
    QVERIFY(storage->sql("create table notes (id integer, body text)", {}, rows));
    QVERIFY(storage->sql("insert into notes values (?, ?)", {1, "one"}, rows));
    QVERIFY(storage->sql("insert into notes values (:id, :body)", {2, "two"}, rows));
    QVERIFY(storage->sql("insert into notes values (?, ?)", {3, QVariant()}, rows));
    QCOMPARE(rows, QVariantList());

    QVERIFY(storage->sql("select id, body as text, id * 10 as id from notes where id <= ? order by id",
                         {2}, rows));
    // A later column of the same name replaces the earlier one.
    const QVariantList expected{QVariantMap{{"text", "one"}, {"id", 10}},
                                QVariantMap{{"text", "two"}, {"id", 20}}};
    QCOMPARE(rows, expected);

    QVariantList none;
    QVERIFY(storage->sql("select * from notes where id > 100", {}, none));
    QCOMPARE(none, QVariantList());
    QVERIFY(storage->sql("select body from notes where id = 3", {}, none));
    QCOMPARE(none.size(), 1);
    QVERIFY(none.at(0).toMap().value("body").isNull());

    QVariantList failed;
    QVERIFY(!storage->sql("insert into notes values (?, ?)", {4}, failed));
    QVERIFY(!storage->sql("insert into notes values (?, ?)", {4, "a", "b"}, failed));
    QVERIFY(!storage->sql("select from nowhere", {}, failed));
    QCOMPARE(failed, QVariantList());

    // The tokenizer's pointer interface is not for pages: a pointer taken from
    // SQL would be called.
    QVERIFY(!storage->sql("select fts3_tokenizer('mine', x'0102030405060708')", {}, failed));
    QVERIFY(storage->sql("create virtual table docs using fts4(body)", {}, rows));
    QVERIFY(storage->sql("insert into docs values ('a lesson on rivers')", {}, rows));
    QVariantList found;
    QVERIFY(storage->sql("select body from docs where docs match 'rivers'", {}, found));
    const QVariantList expectedRows{QVariantMap{{"body", "a lesson on rivers"}}};
    QCOMPARE(found, expectedRows);
}

void TestStorage::sqlBatch()
{
    QVariantList rows;
    QVERIFY(storage->sql("create table t (id integer primary key, body text)", {}, rows));

    QVERIFY(storage->sqlBatch("insert into t values (?, ?)", {}, rows));
    QCOMPARE(rows, QVariantList());

    QVERIFY(storage->sqlBatch("insert into t values (?, ?)",
                              {QVariantList{1, "a"}, QVariantList{2, "b"}}, rows));
    QCOMPARE(rows, (QVariantList{QVariantList(), QVariantList()}));

    rows.clear();
    QVERIFY(storage->sqlBatch("select body from t where id = ?", {QVariantList{2}, QVariantList{1}}, rows));
    QCOMPARE(rows, (QVariantList{QVariantList{QVariantMap{{"body", "b"}}},
                                 QVariantList{QVariantMap{{"body", "a"}}}}));

    // The second run breaks the primary key: the first one's row stays.
    rows.clear();
    QVERIFY(!storage->sqlBatch("insert into t values (?, ?)",
                               {QVariantList{3, "c"}, QVariantList{1, "dup"}, QVariantList{4, "d"}},
                               rows));
    QCOMPARE(rows, QVariantList{QVariantList()});
    rows.clear();
    QVERIFY(storage->sql("select id from t order by id", {}, rows));
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.last().toMap().value("id"), QVariant(3));
}

void TestStorage::transactions()
{
    QVERIFY(!storage->commit());
    QVERIFY(!storage->rollback());

    QVERIFY(storage->transaction());
    QVERIFY(storage->setItem("committed", "yes"));
    QVERIFY(storage->commit());

    QVERIFY(storage->transaction());
    QVERIFY(storage->setItem("rolled back", "no"));
    QVERIFY(storage->removeItems({"committed"}));
    QCOMPARE(answerOf(*storage, [&] { storage->setItems("u", {{"batch", 1}}); }).name,
             QString("saveDBItemsDone"));
    QVERIFY(storage->rollback());

    QCOMPARE(keysMatching(""), QStringList{"committed"});

    // A removal split over several statements nests inside the page's transaction.
    QStringList many;
    for (int i = 0; i < 1100; ++i)
        many.append(QString::number(i));
    QVERIFY(storage->transaction());
    QVERIFY(storage->removeItems(many + QStringList{"committed"}));
    QVERIFY(storage->rollback());
    QCOMPARE(keysMatching(""), QStringList{"committed"});

    // A second storage sees only what was committed.
    storage.reset();
    Storage reopened;
    QVERIFY(reopened.init(path));
    QCOMPARE(reopened.getItem("committed"), QString("yes"));
    QVERIFY(reopened.getItem("rolled back").isNull());
}

void TestStorage::databaseOnlyWhereTheDoorWrites_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("FIFO") << "fifo" << false;
    QTest::newRow("link to a FIFO") << "fifo" << true;
    QTest::newRow("device") << "device" << false;
    QTest::newRow("link to a device") << "device" << true;
}

// A database named at a node is not opened, and the node stays as it was.
void TestStorage::databaseOnlyWhereTheDoorWrites()
{
    QFETCH(QString, kind);
    QFETCH(bool, throughLink);
    const QString node = dir->filePath("node");
    if (!plants::makeNode(kind, node))
        QSKIP("making the node takes root");
    const QString named = throughLink ? dir->filePath("link") : node;
    if (throughLink)
        QVERIFY(QFile::link(node, named));
    const QByteArray before = plants::describe(node);

    // One line for it, the door's.
    QCOMPARE(warningsOf([&] { QVERIFY(!storage->init(named)); }), QStringList());
    QVERIFY2(refused(named) || refused(node), qPrintable(refusals.join('\n')));
    QCOMPARE(plants::describe(node), before);
    QVERIFY(storage->init(path));
}

// An empty database file of another user's in a folder that others may
// write in (as /tmp) is left alone: opened, it would get the table.
void TestStorage::databaseNeverInANeighboursFile()
{
    const NeighbourUser neighbour;
    if (!neighbour.isValid())
        QSKIP(qPrintable(neighbour.skipReason()));
    const QString shared = dir->filePath("shared");
    QVERIFY(plants::makeShared(shared));
    const QString planted = shared + "/temp";
    QFile file(planted);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(file.setPermissions(QFile::Permissions(0x6666)));
    QVERIFY(neighbour.own(planted));
    const QByteArray before = plants::describe(planted);

    QCOMPARE(warningsOf([&] { QVERIFY(!storage->init(planted)); }), QStringList());
    QVERIFY2(refused(planted), qPrintable(refusals.join('\n')));
    QCOMPARE(plants::describe(planted), before);
}

void TestStorage::newFilesModes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("expected");

    const struct {
        const char* name;
        bool shared;
        int mask;
        int expected;
    } places[] = {{"own folder, umask 022", false, 022, 0644},
                  {"own folder, umask 002", false, 002, 0664},
                  {"own folder, umask 077", false, 077, 0600},
                  {"shared folder, umask 002", true, 002, 0600}};
    // The database and every file SQLite makes beside it or for the page's
    // SQL: journals take the database's mode.
    for (const char* file : {"database", "attached", "vacuumed", "journal", "wal", "shm"}) {
        for (const auto& place : places) {
            QTest::addRow("%s, %s", file, place.name)
                << QString(file) << place.shared << place.mask << place.expected;
        }
    }
}

void TestStorage::newFilesModes()
{
    QFETCH(QString, file);
    QFETCH(bool, shared);
    QFETCH(int, mask);
    QFETCH(int, expected);

    const QString folder = dir->filePath(shared ? "shared" : "own");
    QVERIFY(shared ? plants::makeShared(folder) : QDir().mkpath(folder));
    const QString database = folder + "/lesson.db";
    const mode_t previous = ::umask(mode_t(mask));
    const auto restoreMask = qScopeGuard([previous] { ::umask(previous); });
    QVERIFY(storage->init(database));
    QVariantList rows;
    QString made = database;
    if (file == "attached") {
        made = folder + "/attached.db";
        QVERIFY(storage->sql(QString("attach database '%1' as other").arg(made), {}, rows));
        QVERIFY(storage->sql("create table other.t (a)", {}, rows));
    } else if (file == "vacuumed") {
        made = folder + "/vacuumed.db";
        QVERIFY(storage->sql(QString("vacuum into '%1'").arg(made), {}, rows));
    } else if (file == "journal") {
        made = database + "-journal";
        QVERIFY(storage->sql("pragma journal_mode = persist", {}, rows));
    } else if (file == "wal" || file == "shm") {
        made = database + "-" + file;
        QVERIFY(storage->sql("pragma journal_mode = wal", {}, rows));
        QCOMPARE(rows.value(0).toMap().value("journal_mode"), QVariant("wal"));
    }
    QVERIFY(storage->setItem("k", "v"));
    QCOMPARE(QString::number(modeOf(made), 8), QString::number(expected, 8));
    QCOMPARE(storage->getItem("k"), QString("v"));
}

void TestStorage::pageSqlOnlyWhereTheDoorWrites_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("written");

    const QString attach = "attach database '%1' as other";
    const QString vacuum = "vacuum into '%1'";
    for (const QString& statement : {attach, vacuum}) {
        const QString how = statement == attach ? "attach" : "vacuum into";
        QTest::addRow("%s, a neighbour's link to the victim's empty file", qPrintable(how))
            << statement << "neighbour's link" << false;
        for (const QString& kind : plants::kinds())
            QTest::addRow("%s, %s", qPrintable(how), qPrintable(kind)) << statement << kind << false;
        // As the user would: a new name, and the user's own link to a file.
        QTest::addRow("%s, a new name", qPrintable(how)) << statement << "nothing" << true;
        QTest::addRow("%s, the user's own link", qPrintable(how)) << statement << "own link" << true;
    }
}

// The page's own SQL names files in a folder that others may write in, as
// /tmp: what another user planted there, and what it leads to, stays as it
// was, and the statement fails; the user's own names are written.
void TestStorage::pageSqlOnlyWhereTheDoorWrites()
{
    QFETCH(QString, statement);
    QFETCH(QString, plant);
    QFETCH(bool, written);

    const NeighbourUser neighbour;
    const QString shared = dir->filePath("shared");
    const QString aside = dir->filePath("aside");
    QVERIFY(plants::makeShared(shared));
    QVERIFY(QDir().mkpath(aside));
    const QString victim = aside + "/victim.db";
    QVERIFY(makeEmptyFile(victim));
    const QString named = shared + "/named.db";
    if (plant == "neighbour's link") {
        if (!neighbour.isValid())
            QSKIP(qPrintable(neighbour.skipReason()));
        QVERIFY(plantLink(victim, named, neighbour));
    } else if (plant == "own link") {
        QVERIFY(QFile::link(victim, named));
    } else if (plant != "nothing") {
        if (plants::needsRoot(plant) && !neighbour.isValid())
            QSKIP(qPrintable(neighbour.skipReason()));
        QString why;
        QVERIFY2(plants::plant(plant, named, aside, neighbour, &why), qPrintable(why));
    }
    const QByteArray before = plants::describe(named);
    const QByteArray victimBefore = plants::describe(victim);
    // Held open at both ends, a FIFO blocks no open of it: a door that let
    // one through fails the test instead of hanging it.
    const int fifoEnds = plant == "fifo" ? ::open(QFile::encodeName(named).constData(), O_RDWR | O_NONBLOCK) : -1;
    const auto closeFifo = qScopeGuard([fifoEnds] {
        if (fifoEnds >= 0)
            ::close(fifoEnds);
    });

    QVariantList rows;
    QCOMPARE(storage->sql(statement.arg(named), {}, rows), written);
    // Refused by the door (which names the plant, or the node behind it).
    QVERIFY2(refusals.isEmpty() == written, qPrintable(refusals.join('\n')));
    if (written) {
        if (statement.startsWith("attach"))
            QVERIFY(storage->sql("create table other.t (a)", {}, rows));
        // A database now, behind the user's own link too.
        QFile file(named);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.read(16), QByteArray("SQLite format 3", 16));
        return;
    }
    QCOMPARE(plants::describe(named), before);
    QCOMPARE(plants::describe(victim), victimBefore);
    QCOMPARE(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList{"named.db"});
    // The storage itself goes on.
    QVERIFY(storage->setItem("k", "v"));
}

void TestStorage::journalsOnlyWhereTheDoorWrites_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("rollback journal") << "delete" << "-journal";
    QTest::newRow("WAL") << "wal" << "-wal";
    QTest::newRow("WAL's shared memory") << "wal" << "-shm";
}

// A neighbour's link at the name of a journal beside a database in a folder
// that others may write in: the victim's file behind it is never written
// (nor played back into the database as a journal); the write fails.
void TestStorage::journalsOnlyWhereTheDoorWrites()
{
    QFETCH(QString, mode);
    QFETCH(QString, suffix);
    const NeighbourUser neighbour;
    if (!neighbour.isValid())
        QSKIP(qPrintable(neighbour.skipReason()));
    const QString shared = dir->filePath("shared");
    QVERIFY(plants::makeShared(shared));
    const QString database = shared + "/lesson.db";
    QVERIFY(storage->init(database));
    QVERIFY(storage->setItem("kept", "1"));
    storage.reset(new Storage);

    const QString victim = dir->filePath("victim");
    QVERIFY(makeEmptyFile(victim));
    QVERIFY(plantLink(victim, database + suffix, neighbour));
    const QByteArray before = plants::describe(database + suffix);
    const QByteArray victimBefore = plants::describe(victim);

    QVariantList rows;
    const bool opened = storage->init(database) && storage->sql("pragma journal_mode = " + mode, {}, rows)
                        && rows.value(0).toMap().value("journal_mode") == mode;
    QVERIFY(!opened || !storage->setItem("written", "2"));
    QVERIFY2(refused(database + suffix), qPrintable(refusals.join('\n')));
    QCOMPARE(plants::describe(database + suffix), before);
    QCOMPARE(plants::describe(victim), victimBefore);

    // With the plant gone, the database is as it was.
    QVERIFY(QFile::remove(database + suffix));
    storage.reset(new Storage);
    QVERIFY(storage->init(database));
    QCOMPARE(storage->getItem("kept"), QString("1"));
    QVERIFY(storage->getItem("written").isNull());
}

// A neighbour flips the name of the database, in a folder that others may
// write in, between nothing and a link to the victim's empty file while the
// storage opens it, round after round: the victim's file never becomes a
// database.
void TestStorage::toggledLinkNeverMakesADatabase()
{
    const NeighbourUser neighbour;
    if (!neighbour.isValid())
        QSKIP(qPrintable(neighbour.skipReason()));
    const QString shared = dir->filePath("shared");
    QVERIFY(plants::makeShared(shared));
    const QString victim = dir->filePath("victim");
    QVERIFY(makeEmptyFile(victim));
    const QByteArray victimBefore = plants::describe(victim);
    const QString database = shared + "/lesson.db";
    const QByteArray name = QFile::encodeName(database);
    const QByteArray link = QFile::encodeName(shared + "/link");
    QVERIFY(QFile::link(victim, shared + "/link"));
    QVERIFY(neighbour.own(shared + "/link"));

    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop) {
            ::link(link.constData(), name.constData()); // the neighbour's link, one more name
            ::unlink(name.constData());
        }
    });
    // Refusals are expected; the log of each is not what this test is about.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    int opened = 0;
    for (int round = 0; round < 300 && QFileInfo(victim).size() == 0; ++round) {
        if (storage->init(database))
            ++opened;
        storage.reset(new Storage);
        ::unlink(name.constData()); // the user's own database of this round, or the link
    }
    stop = true;
    flipper.join();
    qInstallMessageHandler(previous);

    QCOMPARE(plants::describe(victim), victimBefore);
    QVERIFY2(opened > 0, "the database was never opened: the flipping left no room for it");
}

void TestStorage::asAnOrdinaryUser_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("mode");
    QTest::newRow("the user's own folder") << "own" << 0 << 0664;
    QTest::newRow("a shared folder") << "shared" << 0 << 0600;
    QTest::newRow("another user's link in a shared folder") << "planted" << 3 << -1;
}

// The storage run by an ordinary user (not root) with umask 002: the
// database is written where the user may write, with the door's modes, and
// another user's link at its name leaves the user's file behind it alone.
void TestStorage::asAnOrdinaryUser()
{
    QFETCH(QString, place);
    QFETCH(int, exitCode);
    QFETCH(int, mode);
    const NeighbourUser user;
    if (!user.isValid())
        QSKIP(qPrintable(user.skipReason()));
    // "nobody", for the other user's link.
    const uid_t other = 65534;

    QCOMPARE(::chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
    const QString own = dir->filePath("own");
    const QString shared = dir->filePath("shared");
    QVERIFY(QDir().mkpath(own));
    QVERIFY(user.own(own));
    QVERIFY(plants::makeShared(shared));
    const QString database = (place == "own" ? own : shared) + "/lesson.db";
    const QString victim = own + "/victim.db";
    if (place == "planted") {
        QVERIFY(makeEmptyFile(victim));
        QVERIFY(user.own(victim));
        QVERIFY(QFile::link(victim, database));
        QCOMPARE(::lchown(QFile::encodeName(database).constData(), other, other), 0);
    }
    const QByteArray before = plants::describe(database);

    QProcess writer;
    const mode_t previous = ::umask(002);
    writer.start("setpriv", {"--reuid", QString::number(user.uid()), "--regid", QString::number(user.gid()),
                             "--clear-groups", STORAGE_WRITER, database, "item", "0", "3"});
    ::umask(previous);
    QVERIFY2(writer.waitForFinished(30000), qPrintable(writer.errorString()));
    QVERIFY2(writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == exitCode,
             qPrintable(QString("exit %1: %2").arg(writer.exitCode()).arg(QString(writer.readAllStandardError()))));
    if (mode < 0) {
        QCOMPARE(plants::describe(database), before);
        return;
    }
    QCOMPARE(QString::number(modeOf(database), 8), QString::number(mode, 8));
    QCOMPARE(QFileInfo(database).ownerId(), user.uid());
    // Each save acknowledged.
    QCOMPARE(QString(writer.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
             (QStringList{durabilityKey(0), durabilityKey(1), durabilityKey(2)}));
}

void TestStorage::reopening()
{
    QList<QString> messages;
    static QList<QString>* sink = nullptr;
    sink = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { sink->append(message); });

    const QString other = dir->filePath("other");
    QVERIFY(storage->setItem("first", "1"));
    QVERIFY(storage->transaction());
    QVERIFY(storage->setItem("uncommitted", "x"));
    QVERIFY(storage->init(other));
    QVERIFY(storage->setItem("second", "2"));
    QVERIFY(storage->init(path));
    QVERIFY(storage->init(path));

    QVERIFY(!storage->init(dir->filePath("missing folder/temp")));
    QVERIFY(!storage->setItem("lost", "x"));
    QVERIFY(storage->getItem("first").isNull());
    QVERIFY(storage->init(path));

    qInstallMessageHandler(previous);
    for (const QString& message : messages) {
        QVERIFY2(!message.contains("still in use") && !message.contains("duplicate connection"),
                 qPrintable(message));
    }
    // A missing folder is no refusal the door logs: the storage says it.
    QCOMPARE(QStringList(messages).filter(QRegularExpression("^The database .*/missing folder/temp is not opened: ")).size(), 1);

    QCOMPARE(storage->getItem("first"), QString("1"));
    QVERIFY(storage->getItem("second").isNull());
    QVERIFY(storage->getItem("uncommitted").isNull());
    QVERIFY(storage->transaction());
    QVERIFY(storage->commit());
    QVERIFY(storage->init(other));
    QCOMPARE(keysMatching(""), QStringList{"second"});
}

void TestStorage::withoutDatabase_data()
{
    QTest::addColumn<bool>("failedInit");
    QTest::newRow("never opened") << false;
    // Opened, but not made whole: the connection is not left to the page.
    QTest::newRow("a file that is no database") << true;
}

void TestStorage::withoutDatabase()
{
    QFETCH(bool, failedInit);
    storage.reset(new Storage);
    if (failedInit) {
        const QString notADatabase = dir->filePath("not-a-database");
        QFile file(notADatabase);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QByteArray(4096, 'x')) == 4096);
        file.close();
        QVERIFY(!storage->init(notADatabase));
    }
    QVariantList rows;
    QVERIFY(!storage->transaction());
    QVERIFY(!storage->commit());
    QVERIFY(!storage->rollback());
    QVERIFY(!storage->sql("select 1", {}, rows));
    QVERIFY(!storage->sqlBatch("select 1", QVariantList{QVariant(QVariantList())}, rows));
    QVERIFY(!storage->setItem("k", "v"));
    QVERIFY(storage->getItem("k").isNull());
    QVERIFY(!storage->removeItems({}));
    QCOMPARE(answerOf(*storage, [&] { storage->setItems("u", {{"k", "v"}}); }).name,
             QString("saveDBItemsError"));
    const Answer keys = answerOf(*storage, [&] { storage->getKeys("u", ""); });
    QCOMPARE(keys.name, QString("getDBKeysError"));
    QCOMPARE(keys.params, (QVariantMap{{"uuid", "u"}}));
    const Answer load = answerOf(*storage, [&] { storage->getItems("u", {"k"}); });
    QCOMPARE(load.name, QString("loadDBItemsDone"));
    QCOMPARE(load.params, (QVariantMap{{"uuid", "u"}, {"data", QVariantMap()}}));
}

QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
