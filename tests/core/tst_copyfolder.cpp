// The program's own folder for temporary copies: private, kept while the
// program runs, removed at its end, and beside a root that a neighbour
// planted when need be; and what a start removes of the folders other
// programs left: only those whose program no longer runs.
#include "core/CopyFolder.h"
#include "tests/support/TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const holdFolderMode = "--hold-copy-folder";

// Starts this test again as a program that makes its copies folder, writes
// a copy into it and waits to be ended; the folder's path, or empty.
QString startFolderHolder(QProcess& holder)
{
    holder.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(holdFolderMode)});
    if (!holder.waitForReadyRead(30000))
        return QString();
    return QString::fromLocal8Bit(holder.readLine()).trimmed();
}

int modeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Collects the warnings logged while it lives.
class WarningCapture
{
public:
    WarningCapture()
    {
        current = this;
        previous = qInstallMessageHandler(&WarningCapture::handle);
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }

    QStringList warnings;

private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (current && type == QtWarningMsg)
            current->warnings << message;
    }

    static WarningCapture* current;
    QtMessageHandler previous = nullptr;
};

WarningCapture* WarningCapture::current = nullptr;

} // namespace

class TestCopyFolder : public QObject
{
    Q_OBJECT

    QTemporaryDir sandbox;
    int sandboxes = 0;

    // A fresh system temporary folder for the test function.
    QString freshTemp()
    {
        const QString temp = sandbox.filePath(QString::number(++sandboxes));
        QDir().mkpath(temp);
        qputenv("TMPDIR", QFile::encodeName(temp));
        return temp;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(sandbox.isValid());
    }

    void folderIsPrivateAndGoesAtTheEnd()
    {
        const QString temp = freshTemp();
        QString folder;
        {
            CopyFolder copies;
            folder = copies.path();
            QVERIFY(!folder.isEmpty());
            QCOMPARE(CopyFolder::rootPath(),
                     temp + QStringLiteral("/tst_copyfolder-copies-") + QString::number(::geteuid()));
            QCOMPARE(QFileInfo(folder).absolutePath(), CopyFolder::rootPath());
            QCOMPARE(modeOf(CopyFolder::rootPath()), 0700);
            QCOMPARE(modeOf(folder), 0700);
            QCOMPARE(copies.path(), folder);
            QVERIFY(writeFile(folder + QStringLiteral("/deep/er/copy.bin"), "decrypted"));

            // Removed behind the program's back: a new folder, not a
            // recreated path that nothing would hold.
            QVERIFY(QDir(folder).removeRecursively());
            const QString again = copies.path();
            QVERIFY(!again.isEmpty());
            QVERIFY(again != folder);
            QVERIFY(QFileInfo(again).isDir());
            folder = again;
            QVERIFY(writeFile(folder + QStringLiteral("/copy.bin"), "decrypted"));
        }
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(QFileInfo(CopyFolder::rootPath()).isDir());
    }

    // The end removes the folder it holds, a link in it as a link; a
    // folder put at its name meanwhile is not the one held, and stays.
    void endRemovesOnlyTheFolderHeld()
    {
        const QString temp = freshTemp();
        const QString victim = temp + QStringLiteral("/victim");
        QVERIFY(writeFile(victim + QStringLiteral("/kept.txt"), "kept"));
        QString held;
        QString moved;
        {
            CopyFolder copies;
            held = copies.path();
            QVERIFY(!held.isEmpty());
            QVERIFY(QFile::link(victim, held + QStringLiteral("/link")));
            QVERIFY(writeFile(held + QStringLiteral("/copy.bin"), "copy"));
            CopyFolder other;
            const QString second = other.path();
            QVERIFY(!second.isEmpty());
            QVERIFY(QFile::link(victim, second + QStringLiteral("/link")));
            moved = second + QStringLiteral(".moved");
            QVERIFY(QDir().rename(second, moved));
            QVERIFY(writeFile(second + QStringLiteral("/other.txt"), "put in its place"));
        }
        QVERIFY(!QFileInfo::exists(held));
        QCOMPARE(readFile(victim + QStringLiteral("/kept.txt")), QByteArray("kept"));
        QCOMPARE(readFile(moved.chopped(6) + QStringLiteral("/other.txt")), QByteArray("put in its place"));
    }

    void startRemovesOnlyFoldersOfProgramsThatEnded()
    {
        const QString temp = freshTemp();

        // A program that was killed with its copy still on disk.
        QProcess killed;
        const QString killedFolder = startFolderHolder(killed);
        QVERIFY(!killedFolder.isEmpty());
        QVERIFY(QFileInfo::exists(killedFolder + QStringLiteral("/copy.bin")));
        ::kill(pid_t(killed.processId()), SIGKILL);
        QVERIFY(killed.waitForFinished(30000));

        // A program that still runs (another process holding its folder).
        QProcess living;
        const QString livingFolder = startFolderHolder(living);
        QVERIFY(!livingFolder.isEmpty());

        // This program's own folder, and one of this process's other users.
        CopyFolder own;
        const QString ownFolder = own.path();
        QVERIFY(writeFile(ownFolder + QStringLiteral("/copy.bin"), "own"));
        CopyFolder sibling;
        const QString siblingFolder = sibling.path();

        // What is not a program's folder: a link to a folder elsewhere, a file.
        const QString root = CopyFolder::rootPath();
        QVERIFY(writeFile(temp + QStringLiteral("/elsewhere/keep.txt"), "keep"));
        QVERIFY(QFile::link(temp + QStringLiteral("/elsewhere"), root + QStringLiteral("/run-link")));
        QVERIFY(writeFile(root + QStringLiteral("/run-file"), "file"));

        QCOMPARE(own.removeStale(), 1);
        QVERIFY(!QFileInfo::exists(killedFolder));
        QCOMPARE(readFile(livingFolder + QStringLiteral("/copy.bin")), QByteArray("decrypted"));
        QCOMPARE(readFile(ownFolder + QStringLiteral("/copy.bin")), QByteArray("own"));
        QVERIFY(QFileInfo(siblingFolder).isDir());
        QVERIFY(QFileInfo(root + QStringLiteral("/run-link")).isSymLink());
        QCOMPARE(readFile(temp + QStringLiteral("/elsewhere/keep.txt")), QByteArray("keep"));
        QCOMPARE(readFile(root + QStringLiteral("/run-file")), QByteArray("file"));

        // Once the living program has been killed as well, its folder goes.
        ::kill(pid_t(living.processId()), SIGKILL);
        QVERIFY(living.waitForFinished(30000));
        QCOMPARE(own.removeStale(), 1);
        QVERIFY(!QFileInfo::exists(livingFolder));
        QVERIFY(QFileInfo(ownFolder).isDir());
    }

    // A root that cannot be used (a neighbour may plant one) is left as it
    // is, and the program keeps its copies in a private folder beside it;
    // one warning names the root, however often copies are made and even
    // when that folder has to be made again.
    void rootThatIsNotPrivateIsNotUsed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("used");
        QTest::newRow("a file") << "file" << false;
        QTest::newRow("a link to a folder") << "link" << false;
        QTest::newRow("another user's folder") << "foreign" << false;
        QTest::newRow("a folder of this user open to others") << "open" << true;
    }

    void rootThatIsNotPrivateIsNotUsed()
    {
        QFETCH(QString, kind);
        QFETCH(bool, used);
        const QString temp = freshTemp();
        const QString root = CopyFolder::rootPath();
        const QByteArray rootName = QFile::encodeName(root);
        const uid_t otherUser = ::geteuid() == 65534 ? 65533 : 65534; // "nobody", or another
        if (kind == QLatin1String("file")) {
            QVERIFY(writeFile(root, "planted"));
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(temp + QStringLiteral("/planted")));
            QVERIFY(QFile::link(temp + QStringLiteral("/planted"), root));
        } else {
            QVERIFY(QDir().mkpath(root));
            QCOMPARE(::chmod(rootName.constData(), 0777), 0);
            if (kind == QLatin1String("foreign") && ::chown(rootName.constData(), otherUser, otherUser) != 0)
                QSKIP("giving a folder to another user takes root");
        }

        QString folder;
        WarningCapture capture;
        {
            CopyFolder copies;
            folder = copies.path();
            QVERIFY(!folder.isEmpty());
            QCOMPARE(modeOf(folder), 0700);
            QCOMPARE(copies.path(), folder);
            if (used) {
                QCOMPARE(modeOf(root), 0700);
                QCOMPARE(QFileInfo(folder).absolutePath(), root);
            } else {
                QCOMPARE(QFileInfo(folder).absolutePath(), temp);
                QVERIFY2(QFileInfo(folder).fileName().startsWith(QFileInfo(root).fileName() + QLatin1Char('-')),
                         qPrintable(folder));
                QVERIFY(writeFile(folder + QStringLiteral("/copy.bin"), "decrypted"));
                // Removed behind the program's back: another one, and no
                // second warning.
                QVERIFY(QDir(folder).removeRecursively());
                const QString again = copies.path();
                QVERIFY(!again.isEmpty());
                QVERIFY(again != folder);
                QCOMPARE(QFileInfo(again).absolutePath(), temp);
                QCOMPARE(copies.path(), again);
                folder = again;
            }
        }
        QVERIFY(!QFileInfo::exists(folder));
        if (used) {
            QCOMPARE(capture.warnings, QStringList());
            return;
        }
        QCOMPARE(capture.warnings.size(), 1);
        QVERIFY2(capture.warnings.first().startsWith(QStringLiteral("The copies folder %1 is not used: ").arg(root)),
                 qPrintable(capture.warnings.first()));

        // What was planted is as it was.
        if (kind == QLatin1String("file")) {
            QCOMPARE(readFile(root), QByteArray("planted"));
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QFileInfo(root).isSymLink());
            QVERIFY(QDir(temp + QStringLiteral("/planted")).isEmpty());
        } else {
            QCOMPARE(QFileInfo(root).ownerId(), otherUser);
            QCOMPARE(modeOf(root), 0777);
            QVERIFY(QDir(root).isEmpty());
            QDir(root).removeRecursively();
        }
    }

    // With no folder to be had at all, copies fail, and say why once.
    void noFolderAtAllIsSaidOnce()
    {
        const QString temp = freshTemp();
        // A file where the temporary folder should be (root may write anywhere).
        const QString notAFolder = temp + QStringLiteral("/not-a-folder");
        QVERIFY(writeFile(notAFolder, "x"));
        qputenv("TMPDIR", QFile::encodeName(notAFolder));
        WarningCapture capture;
        {
            CopyFolder copies;
            for (int copy = 0; copy < 3; ++copy)
                QCOMPARE(copies.path(), QString());
        }
        qputenv("TMPDIR", QFile::encodeName(temp));
        QCOMPARE(capture.warnings.size(), 1);
        QVERIFY2(capture.warnings.first().startsWith(
                     QStringLiteral("Temporary copies cannot be made under %1/").arg(notAFolder)),
                 qPrintable(capture.warnings.first()));
    }

    // Beside a root that cannot be used, a start removes the folders of its
    // user's programs that no longer run, and nothing else.
    void startRemovesFoldersBesideAPlantedRoot()
    {
        const QString temp = freshTemp();
        QVERIFY(writeFile(CopyFolder::rootPath(), "planted"));

        QProcess killed;
        const QString killedFolder = startFolderHolder(killed);
        QVERIFY(!killedFolder.isEmpty());
        QCOMPARE(QFileInfo(killedFolder).absolutePath(), temp);
        QVERIFY(QFileInfo::exists(killedFolder + QStringLiteral("/copy.bin")));
        ::kill(pid_t(killed.processId()), SIGKILL);
        QVERIFY(killed.waitForFinished(30000));

        QProcess living;
        const QString livingFolder = startFolderHolder(living);
        QVERIFY(!livingFolder.isEmpty());

        // Named like one, but another user's: never touched.
        const uid_t otherUser = ::geteuid() == 65534 ? 65533 : 65534;
        const QString foreign = CopyFolder::rootPath() + QStringLiteral("-AbCdEf");
        QVERIFY(writeFile(foreign + QStringLiteral("/theirs.txt"), "theirs"));
        const bool foreignPlanted =
            ::chown(QFile::encodeName(foreign).constData(), otherUser, otherUser) == 0;

        CopyFolder own;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^The copies folder .* is not used: ")));
        const QString ownFolder = own.path();
        QCOMPARE(own.removeStale(), foreignPlanted ? 1 : 2);
        QVERIFY(!QFileInfo::exists(killedFolder));
        QCOMPARE(readFile(livingFolder + QStringLiteral("/copy.bin")), QByteArray("decrypted"));
        QVERIFY(QFileInfo(ownFolder).isDir());
        QCOMPARE(readFile(CopyFolder::rootPath()), QByteArray("planted"));
        if (foreignPlanted)
            QCOMPARE(readFile(foreign + QStringLiteral("/theirs.txt")), QByteArray("theirs"));

        ::kill(pid_t(living.processId()), SIGKILL);
        QVERIFY(living.waitForFinished(30000));
        QCOMPARE(own.removeStale(), 1);
        QVERIFY(!QFileInfo::exists(livingFolder));
        QVERIFY(QFileInfo(ownFolder).isDir());
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], holdFolderMode) == 0) {
        // A program holding its folder with a copy in it, until it is killed.
        CopyFolder copies;
        const QString folder = copies.path();
        if (folder.isEmpty() || !writeFile(folder + QStringLiteral("/copy.bin"), "decrypted"))
            return 1;
        std::printf("%s\n", QFile::encodeName(folder).constData());
        std::fflush(stdout);
        QThread::sleep(600);
        return 0;
    }
    TestCopyFolder test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_copyfolder.moc"
