// libkelpak's public interface must be in its dynamic symbol table: the four
// functions the shell binds at load time (makeAndLoad, find, isValid,
// makeReadOnlyDevice), and what the packer and the tests use (the entry
// stream operators, makeAndSave). Its internals must not be.

#include <QFileInfo>
#include <QProcess>
#include <QtTest>

class TestKelpakExports : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void boundFunctionsAreExported_data();
    void boundFunctionsAreExported();
    void internalsAreHidden_data();
    void internalsAreHidden();

private:
    // Demangled names of the library's defined dynamic symbols, filled once by initTestCase for
    // every test in the class.
    QStringList m_symbols;
};

void TestKelpakExports::initTestCase()
{
    // KELPAK_LIBRARY_PATH comes from the build definitions.
    const QString library = QStringLiteral(KELPAK_LIBRARY_PATH);
    QVERIFY(QFileInfo::exists(library));
    QProcess nm;
    // -D reads the dynamic table and --defined-only drops imported symbols. -C demangles, so
    // entries can be compared with C++ signatures as written below.
    nm.start(QStringLiteral("nm"), {"-D", "--defined-only", "-C", library});
    QVERIFY2(nm.waitForFinished(60000), "nm did not run");
    QCOMPARE(nm.exitCode(), 0);
    // The name is everything after the address, the type letter and their two spaces. Demangled
    // names that contain spaces therefore stay whole, and lines with fewer than three fields, such
    // as the empty last one, are skipped.
    for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
        // "<address> <type> <name>"
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() >= 3)
            m_symbols << QString::fromUtf8(line.mid(fields.at(0).size() + fields.at(1).size() + 2));
    }
    // Without this check, an empty list would let internalsAreHidden pass for nothing.
    QVERIFY(!m_symbols.isEmpty());
}

void TestKelpakExports::boundFunctionsAreExported_data()
{
    QTest::addColumn<QString>("symbol");
    // Each string must equal nm -C output exactly, including its spelling of "QString const&" and
    // the trailing const.
    QTest::newRow("makeAndLoad") << "kelpak::Archive::makeAndLoad(QString const&)";
    QTest::newRow("find") << "kelpak::Archive::find(QString const&) const";
    QTest::newRow("isValid") << "kelpak::Entry::isValid() const";
    QTest::newRow("makeReadOnlyDevice") << "kelpak::Archive::makeReadOnlyDevice(kelpak::Entry const&) const";
    QTest::newRow("stream in") << "kelpak::operator>>(QDataStream&, kelpak::Entry&)";
    QTest::newRow("stream out") << "kelpak::operator<<(QDataStream&, kelpak::Entry const&)";
    QTest::newRow("makeAndSave") << "kelpak::Archive::makeAndSave(QString const&, QDir const&)";
}

void TestKelpakExports::boundFunctionsAreExported()
{
    QFETCH(QString, symbol);
    // This is an exact match against a whole demangled symbol.
    QVERIFY2(m_symbols.contains(symbol), qPrintable(symbol));
}

void TestKelpakExports::internalsAreHidden_data()
{
    QTest::addColumn<QString>("fragment");
    QTest::newRow("tree reader") << "EntryRecordReader";
    QTest::newRow("secure copy") << "secureCopy";
    QTest::newRow("tree builder") << "makeEntryFromDir";
    QTest::newRow("window check") << "checkWindows";
    // Anything from an anonymous namespace shows this text in its demangled name.
    QTest::newRow("anonymous namespace") << "(anonymous namespace)";
}

void TestKelpakExports::internalsAreHidden()
{
    QFETCH(QString, fragment);
    // This is a substring test, so any symbol mentioning the fragment fails, including member
    // functions and template instances.
    for (const QString& symbol : qAsConst(m_symbols))
        QVERIFY2(!symbol.contains(fragment), qPrintable(symbol));
}

QTEST_GUILESS_MAIN(TestKelpakExports)
#include "tst_kelpakexports.moc"
