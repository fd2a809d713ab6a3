// The application object and start-up: argument adjustment, "--open-uri="
// handling, the log from many threads, a front end that fails to load, and
// the fatal end on an ArchiveException (in a child process), which takes the
// temporary copies with it, and the bound of a log line.
#include "app/QSingleInstance.h"
#include "app/ShellApplication.h"
#include "app/Startup.h"
#include "core/ArchiveException.h"
#include "core/CopyFolder.h"
#include "core/PathsManager.h"
#include "core/QMLEvent.h"
#include "core/Singleton.h"
#include "tests/support/ReadmeText.h"

#include <QLocale>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstdio>

namespace {

// The argument that makes main() run as the child process of archiveExceptionInDispatchIsFatal;
// main() compares it with argv[1] exactly, before QTest sees the arguments.
const char* const throwArchiveMode = "--throw-archive-exception";

// Reads the whole log file at the "logsPath" that PathsManager gives, or returns an empty string
// if it cannot be opened, so a missing log makes the later contains() checks fail rather than stop
// the test.
QString logText()
{
    QFile file(Singleton<PathsManager>::instance()->get(QStringLiteral("logsPath")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Throws from inside event dispatch, as content serving does.
class ThrowingReceiver : public QObject
{
public:
    // Only QEvent::User throws; every other event goes on to QObject::event, so the object is
    // otherwise an ordinary QObject and the exception leaves from inside the application's event
    // dispatch.
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::User)
            throw ArchiveException(-101, QStringLiteral("File 'lesson/ü.mp4' cannot be read"));
        return QObject::event(event);
    }
};

} // namespace

// QTest runs these slots in the order they are declared, after initTestCase; the log tests read
// only what they themselves append, except the thread test, which scans the whole log for its
// "log-probe" lines.
class TestShellApplication : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void adjustArgumentsAddsMissingFlagOnly_data();
    void adjustArgumentsAddsMissingFlagOnly();

    void openUriArgumentsBecomeApplicationEvents_data();
    void openUriArgumentsBecomeApplicationEvents();

    void logLinesFromManyThreadsStayWhole();
    void longMessagesAreCut_data();
    void longMessagesAreCut();
    void cutMessageEndsAsTheReadmeSays();
    void controlCharactersAreEscaped_data();
    void controlCharactersAreEscaped();
    void frontEndThatFailsToLoadEndsStartUp();
    void archiveExceptionInDispatchIsFatal();
};

// Runs before every other slot, so every later check on the log file depends on this handler being
// the one in place.
void TestShellApplication::initTestCase()
{
    // QTest installs its own message handler when it starts: put the
    // application's back, so that messages go into the log file.
    static_cast<ShellApplication*>(QCoreApplication::instance())->installMessageHandler();
}

// The flag match ignores case ("present in capitals"), a shorter look-alike such as
// "--disable-web" does not count, and even an empty argument list gets the flag.
void TestShellApplication::adjustArgumentsAddsMissingFlagOnly_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<bool>("added");
    QTest::newRow("program only") << QByteArrayList { "kelshell" } << true;
    QTest::newRow("other arguments") << QByteArrayList { "kelshell", "--open-uri=x:y", "--disable-web" } << true;
    QTest::newRow("present") << QByteArrayList { "kelshell", "--disable-web-security" } << false;
    QTest::newRow("present in capitals") << QByteArrayList { "kelshell", "--DISABLE-WEB-SECURITY", "x" } << false;
    QTest::newRow("no arguments at all") << QByteArrayList {} << true;
}

// adjustArguments returns the new argument count and a new array of pointers; the test owns that
// array through unique_ptr<char*[]>, so it is freed with delete[] when the test ends.
void TestShellApplication::adjustArgumentsAddsMissingFlagOnly()
{
    QFETCH(QByteArrayList, arguments);
    QFETCH(bool, added);
    // Each pointer points into a byte array of `arguments`, which lives to the end of the test, so
    // the pointers can still be compared after the call.
    QVector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.append(argument.data());

    const auto adjusted = adjustArguments(argv.size(), argv.data(), extraArguments);
    const std::unique_ptr<char*[]> array(adjusted.second);
    // For example, "present in capitals" has 3 arguments and stays at 3, while "no arguments at
    // all" goes from 0 to 1, with array[0] being the flag.
    QCOMPARE(adjusted.first, argv.size() + (added ? 1 : 0));
    for (int i = 0; i < argv.size(); ++i)
        QCOMPARE(array[i], argv[i]);  // the caller's own strings, not copies
    if (added)
        QCOMPARE(QByteArray(array[adjusted.first - 1]), QByteArray("--disable-web-security"));
}

// Only an exact lower-case "--open-uri=" at the very start counts. A value with a valid scheme is
// kept as a URL, percent escapes come back decoded, a drive letter or a loose "scheme:" becomes a
// file URL, and an empty value gives no event.
void TestShellApplication::openUriArgumentsBecomeApplicationEvents_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("urls");
    QTest::newRow("URI with scheme and query")
        << QStringList { QStringLiteral("kelshell"), QStringLiteral("--open-uri=x-app://h/p?q=1") }
        << QStringList { QStringLiteral("x-app://h/p?q=1") };
    QTest::newRow("plain path")
        << QStringList { QStringLiteral("--open-uri=/tmp/a b.txt") }
        << QStringList { QStringLiteral("file:///tmp/a b.txt") };
    QTest::newRow("several, in order")
        << QStringList { QStringLiteral("--open-uri=/one"), QStringLiteral("x"), QStringLiteral("--open-uri=mailto:a@b.c") }
        << QStringList { QStringLiteral("file:///one"), QStringLiteral("mailto:a@b.c") };
    QTest::newRow("file URL with a space, read tolerantly")
        << QStringList { QStringLiteral("--open-uri=file:///tmp/a b.txt") }
        << QStringList { QStringLiteral("file:///tmp/a b.txt") };
    QTest::newRow("web URL with a space, read tolerantly")
        << QStringList { QStringLiteral("--open-uri=https://example.com/a b?x=1 2") }
        << QStringList { QStringLiteral("https://example.com/a b?x=1 2") };
    QTest::newRow("percent-encoded URL")
        << QStringList { QStringLiteral("--open-uri=file:///tmp/a%20b.txt") }
        << QStringList { QStringLiteral("file:///tmp/a b.txt") };
    QTest::newRow("drive letter is a file name")
        << QStringList { QStringLiteral("--open-uri=C:/data/a b.txt"), QStringLiteral("--open-uri=C://data/x") }
        << QStringList { QStringLiteral("file:///C:/data/a b.txt"), QStringLiteral("file:///C://data/x") };
    QTest::newRow("scheme without '//' that is not strictly valid is a file name")
        << QStringList { QStringLiteral("--open-uri=notes:a b") }
        << QStringList { QStringLiteral("file:notes:a b") };
    QTest::newRow("empty value gives no event")
        << QStringList { QStringLiteral("--open-uri=") } << QStringList {};
    QTest::newRow("prefix without '=' is a file name")
        << QStringList { QStringLiteral("--open-uri-x") } << QStringList { QStringLiteral("file:--open-uri-x") };
    QTest::newRow("capitals or not at the start are ignored")
        << QStringList { QStringLiteral("--OPEN-URI=/a"), QStringLiteral("x--open-uri=/b") } << QStringList {};
}

// handleArguments posts its events instead of emitting at once. Each applicationEvent signal
// carries a QMLEvent whose serialize() map gives the class name and the URL compared here.
void TestShellApplication::openUriArgumentsBecomeApplicationEvents()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, urls);
    auto* app = static_cast<ShellApplication*>(QCoreApplication::instance());
    QSignalSpy events(app, &ShellApplication::applicationEvent);

    app->handleArguments(arguments);
    QCOMPARE(events.count(), 0);  // delivered by the event loop, not at once
    // Delivers the events posted so far in this thread without starting an event loop; only after
    // this can the spy have seen anything.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    QStringList received;
    for (const QList<QVariant>& signal : qAsConst(events)) {
        const QVariantMap map = signal.at(0).value<QMLEvent>().serialize();
        QCOMPARE(map.value(QStringLiteral("className")).toString(), QStringLiteral("QMLFileOpenEvent"));
        received.append(map.value(QStringLiteral("url")).toUrl().toString());
    }
    // The URLs must arrive in the same order as their arguments, as the "several, in order" row
    // checks.
    QCOMPARE(received, urls);
}

// Eight threads each log 300 lines of about 240 characters, with odd numbers as warnings and even
// ones as info. Any two lines mixed together would fail the whole-line pattern, and the set of
// "thread/message" keys must reach 2,400, so no line may be missing.
void TestShellApplication::logLinesFromManyThreadsStayWhole()
{
    const int threads = 8;
    const int perThread = 300;
    const QString filler(200, QLatin1Char('x'));
    QList<QThread*> workers;
    for (int t = 0; t < threads; ++t) {
        // filler is captured by reference; every thread is waited for and deleted below, before
        // this function returns.
        workers.append(QThread::create([t, &filler]() {
            for (int i = 0; i < perThread; ++i) {
                if (i % 2)
                    qWarning("log-probe thread %d message %d %s", t, i, qPrintable(filler));
                else
                    qInfo("log-probe thread %d message %d %s", t, i, qPrintable(filler));
            }
        }));
        workers.last()->start();
    }
    for (QThread* worker : workers) {
        // A thread that has not finished within 60 seconds fails the test; deleting a QThread is
        // only done after its wait has returned.
        QVERIFY(worker->wait(60000));
        delete worker;
    }

    const QString text = logText();
    // Every line ends in "\r\n"; splitting on '\n' leaves the '\r' on each line, which is why the
    // pattern expects "\r" before its end.
    QVERIFY(text.endsWith(QStringLiteral("\r\n")));
    const QRegularExpression whole(QStringLiteral("^\\[(warning|info)\\] default: log-probe thread (\\d+) message (\\d+) x{200}\r$"));
    QSet<QString> seen;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!line.contains(QStringLiteral("log-probe")))
            continue;
        const auto match = whole.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line.left(120)));
        // Checks the level against the message number: odd numbers were sent with qWarning, even
        // ones with qInfo.
        QCOMPARE(match.captured(1), match.captured(3).toInt() % 2 ? QStringLiteral("warning") : QStringLiteral("info"));
        seen.insert(match.captured(2) + QLatin1Char('/') + match.captured(3));
    }
    QCOMPARE(seen.size(), threads * perThread);
}

// Messages up to 4096 UTF-8 bytes are kept whole. Longer ones keep the whole characters within the
// first 4096 bytes and then add the total byte count. For example, 4095 'a' plus a two-byte
// character plus "bc" is 4099 bytes; that character would cross the cut, so only the 4095 'a'
// remain.
void TestShellApplication::longMessagesAreCut_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logged");
    const QString euro(1, QChar(0x20AC)); // three bytes in UTF-8
    QTest::newRow("4 KiB, whole") << QString(4096, 'a') << QString(4096, 'a');
    QTest::newRow("one byte more, cut")
        << QString(4097, 'a') << QString(4096, 'a') + QStringLiteral("... (4,097 bytes in all)");
    QTest::newRow("5 MB") << QString(5000000, 'E') << QString(4096, 'E') + QStringLiteral("... (5,000,000 bytes in all)");
    QTest::newRow("a character across the cut stays whole or goes")
        << QString(4095, 'a') + QStringLiteral("\u00fcbc") << QString(4095, 'a') + QStringLiteral("... (4,099 bytes in all)");
    // 2000 three-byte characters make 6,000 bytes, and 4096 / 3 = 1365 whole characters (4095
    // bytes) fit before the cut.
    QTest::newRow("three-byte characters")
        << euro.repeated(2000) << euro.repeated(1365) + QStringLiteral("... (6,000 bytes in all)");
    // A character whose bytes lie on both sides of the cut goes whole, for
    // every place of the cut inside it (the one- and two-byte cases are
    // above): "N before" is how many of its bytes lie before the cut.
    const QString longCharacters[] = { euro, QStringLiteral("\U0001F600") };
    for (const QString& character : longCharacters) {
        // Counts UTF-8 bytes rather than QString units: 3 for the first character and 4 for the
        // second, which takes two UTF-16 units.
        const int length = character.toUtf8().size();
        for (int before = 1; before < length; ++before) {
            // For the three-byte character with 1 byte before the cut, plain is 4095 and the total
            // is 4095 + 3 + 2 = 4100, logged as "4,100".
            const int plain = 4096 - before;
            // An English locale gives the comma group separator of the log format, whatever the
            // system locale is.
            const QString size = QLocale(QLocale::English).toString(plain + length + 2);
            QTest::addRow("%d-byte character, %d before the cut", length, before)
                << QString(plain, 'a') + character + QStringLiteral("bc")
                << QString(plain, 'a') + QStringLiteral("... (%1 bytes in all)").arg(size);
        }
    }
    // 1365 three-byte characters are 4095 bytes, under the bound, so nothing is cut and no count
    // is added.
    QTest::newRow("many short characters, whole") << euro.repeated(1365) << euro.repeated(1365);
}

// Records the log size first and reads only from that offset, so earlier lines do not matter, and
// then expects exactly one line.
void TestShellApplication::longMessagesAreCut()
{
    QFETCH(QString, message);
    QFETCH(QString, logged);
    const QString logPath = Singleton<PathsManager>::instance()->get(QStringLiteral("logsPath"));
    const qint64 before = QFileInfo(logPath).size();
    // Passed through "%s", so a '%' in the message is not read as a format. The file is read right
    // after this call, so the line must already be written when qWarning returns.
    qWarning("%s", message.toUtf8().constData());
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.seek(before));
    QCOMPARE(QString::fromUtf8(log.readAll()), QStringLiteral("[warning] default: ") + logged + QStringLiteral("\r\n"));
}

// The README's example of a cut message, "a message of N bytes ends in
// `... (N bytes in all)`", logged as it says.
void TestShellApplication::cutMessageEndsAsTheReadmeSays()
{
    const QRegularExpressionMatch example =
        QRegularExpression(QStringLiteral("a message of\\s+([\\d,]+) bytes ends in\\s+`(\\.\\.\\. \\([\\d,]+ bytes in all\\))`"))
            .match(readmeText());
    QVERIFY2(example.hasMatch(), "README.md shows no cut message");
    // Removes the group separators before converting, so "5,000" would become 5000.
    const int size = example.captured(1).remove(QLatin1Char(',')).toInt();
    // A size of 4096 or less would not be cut, and the comparison below would test nothing.
    QVERIFY(size > 4096);
    const QString logPath = Singleton<PathsManager>::instance()->get(QStringLiteral("logsPath"));
    const qint64 before = QFileInfo(logPath).size();
    qWarning("%s", QByteArray(size, 'a').constData());
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.seek(before));
    const QString logged = QString::fromUtf8(log.readAll());
    const QString kept = QStringLiteral("[warning] default: ") + QString(4096, 'a');
    QVERIFY(logged.startsWith(kept));
    // What follows the 4096 kept bytes must be exactly the README's ending plus "\r\n", so the
    // README and the logger use one format.
    QCOMPARE(logged.mid(kept.size()), example.captured(2) + QStringLiteral("\r\n"));
}

void TestShellApplication::controlCharactersAreEscaped_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logged");
    QTest::newRow("line feed: a forged line")
        << QStringLiteral("a\n[critical] default: forged.txt") << QStringLiteral("a\\n[critical] default: forged.txt");
    QTest::newRow("carriage return and line feed") << QStringLiteral("one\r\ntwo") << QStringLiteral("one\\r\\ntwo");
    QTest::newRow("a lone carriage return") << QStringLiteral("one\rtwo") << QStringLiteral("one\\rtwo");
    QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("a\\tb");
    QTest::newRow("other C0 controls") << QStringLiteral("nul ") + QChar(0) + QStringLiteral(" bel \a esc \x1b vt \v ff \f")
                                       << QStringLiteral("nul \\x00 bel \\x07 esc \\x1b vt \\x0b ff \\x0c");
    QTest::newRow("DEL and C1 controls, NEL among them")
        << QStringLiteral("del \u007f nel \u0085 csi \u009b") << QStringLiteral("del \\x7f nel \\x85 csi \\x9b");
    // The edges of both ranges: the last control escaped, the character
    // after it kept.
    QTest::newRow("last C0 control, then a space")
        << QStringLiteral("us \x1f sp ") << QStringLiteral("us \\x1f sp ");
    QTest::newRow("tilde, DEL, last C1 control, no-break space")
        << QStringLiteral("~\u007f\u009f\u00a0") << QStringLiteral("~\\x7f\\x9f\u00a0");
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("a\u2028b\u2029c") << QStringLiteral("a\\u2028b\\u2029c");
    QTest::newRow("a backslash stands as itself") << QStringLiteral("C:\\dir\\n") << QStringLiteral("C:\\dir\\n");
    QTest::newRow("other characters stay") << QStringLiteral("\u00fc\u20ac\U0001F600 \u00a0")
                                           << QStringLiteral("\u00fc\u20ac\U0001F600 \u00a0");
    // The cut falls on the message as given; what it keeps is escaped.
    QTest::newRow("a long message with line breaks")
        << QString(4094, 'a') + QStringLiteral("\n\nbc")
        << QString(4094, 'a') + QStringLiteral("\\n\\n... (4,098 bytes in all)");
}

void TestShellApplication::controlCharactersAreEscaped()
{
    QFETCH(QString, message);
    QFETCH(QString, logged);
    const QString logPath = Singleton<PathsManager>::instance()->get(QStringLiteral("logsPath"));
    const qint64 before = QFileInfo(logPath).size();
    // noquote() keeps QDebug from quoting or escaping the string itself, so any escaping found in
    // the log comes from the message handler.
    qWarning().noquote() << message;
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.seek(before));
    const QString written = QString::fromUtf8(log.readAll());
    QCOMPARE(written, QStringLiteral("[warning] default: ") + logged + QStringLiteral("\r\n"));
    // One line: its only line break ends it.
    QCOMPARE(written.count(QLatin1Char('\n')), 1);
    QCOMPARE(written.count(QLatin1Char('\r')), 1);
}

void TestShellApplication::frontEndThatFailsToLoadEndsStartUp()
{
    // This test program carries no "qrc:/Main.qml".
    auto* app = static_cast<ShellApplication*>(QCoreApplication::instance());
    QSingleInstance guard;
    QQmlApplicationEngine* engine = nullptr;
    // A non-zero result means start-up failed; engine must still be null afterwards, so no
    // half-built engine is left behind.
    QVERIFY(startupFunction(engine, *app, guard) != 0);
    QCOMPARE(engine, nullptr);
    QVERIFY(logText().contains(QStringLiteral("[critical] default: The front end could not be loaded from qrc:/Main.qml\r\n")));

    // The folders were prepared before the front end: storage under its
    // default name (no configuration file here) and contents.
    PathsManager* paths = Singleton<PathsManager>::instance();
    QCOMPARE(paths->get(QStringLiteral("localStoragePath")),
             paths->get(QStringLiteral("localStorageRootPath")) + QStringLiteral("/storage"));
    QVERIFY(QFileInfo(paths->get(QStringLiteral("localStoragePath"))).isDir());
    QVERIFY(QFileInfo(paths->get(QStringLiteral("contentsPath"))).isDir());
}

// Runs this same test program again in child mode, with its data and temporary folders inside
// `data`, so its log and copy folder can be inspected after it ends.
void TestShellApplication::archiveExceptionInDispatchIsFatal()
{
    QTemporaryDir data;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    env.insert(QStringLiteral("TMPDIR"), data.path());
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(throwArchiveMode) });
    QVERIFY(child.waitForFinished(60000));
    // The fatal end may be an abnormal termination or a non-zero exit code; either one passes, but
    // a normal exit with 0 does not.
    QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
    // The temporary copy it had made went before the process.
    const QString copies = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
    // The path the child printed must lie inside `data`, which shows that its copy folder followed
    // the TMPDIR given here.
    QVERIFY(copies.startsWith(data.path() + QLatin1Char('/')));
    QVERIFY(!QFileInfo::exists(copies));

    // The child's log path is the data folder followed by the organization and application names
    // that main() sets.
    QFile log(data.path() + QStringLiteral("/Kelvaran/Parloria/appLogs.txt"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The whole log must be this one fatal line, built from the exception's code and its message
    // with a final period added.
    QCOMPARE(QString::fromUtf8(log.readAll()),
             QStringLiteral("[fatal] default: Archive error, code: -101, message: File 'lesson/ü.mp4' cannot be read.\r\n"));
}

int main(int argc, char* argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvaran"));
    QCoreApplication::setApplicationName(QStringLiteral("Parloria"));

    // Checked before QTest is set up, so QTest never parses the child-mode argument.
    if (argc > 1 && qstrcmp(argv[1], throwArchiveMode) == 0) {
        ShellApplication app(argc, argv);
        const QString copies = Singleton<CopyFolder>::instance()->path();
        QFile copy(copies + QStringLiteral("/copy.bin"));
        // Exits with 2 when the copy folder is empty or the nine bytes cannot be written; the
        // parent then fails, because nothing is printed on standard output.
        if (copies.isEmpty() || !copy.open(QIODevice::WriteOnly) || copy.write("decrypted") != 9)
            return 2;
        copy.close();
        // Printed and flushed before the event is posted, so the parent receives the path even if
        // the process ends without flushing its stdio buffers.
        std::printf("%s\n", QFile::encodeName(copies).constData());
        std::fflush(stdout);
        ThrowingReceiver receiver;
        // Posted rather than sent, so the throw happens inside app.exec() while the event is
        // dispatched.
        QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
        // If nothing fatal happens within 30 seconds, the child exits normally with 0, which the
        // parent's exit check rejects.
        QTimer::singleShot(30000, &app, []() { QCoreApplication::exit(0); });
        return app.exec();
    }

    // The log and the data folders of this run go to a folder of its own.
    QTemporaryDir data;
    // `data` lives until qExec returns, so this run's folder is removed only after all the tests
    // have run.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    ShellApplication app(argc, argv);
    TestShellApplication test;
    // argc and argv are passed on, so QTest's own command-line options work on this program.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shellapplication.moc"
