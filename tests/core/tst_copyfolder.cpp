// The program's own folder for temporary copies: private, kept while the
// program runs, removed at its end; and what a start removes of the folders
// other programs left: only those whose program no longer runs.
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

int modeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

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

    void startRemovesOnlyFoldersOfProgramsThatEnded()
    {
        const QString temp = freshTemp();

        // A program that was killed with its copy still on disk.
        QProcess killed;
        killed.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(holdFolderMode)});
        QVERIFY(killed.waitForReadyRead(30000));
        const QString killedFolder = QString::fromLocal8Bit(killed.readLine()).trimmed();
        QVERIFY(QFileInfo::exists(killedFolder + QStringLiteral("/copy.bin")));
        ::kill(pid_t(killed.processId()), SIGKILL);
        QVERIFY(killed.waitForFinished(30000));

        // A program that still runs (another process holding its folder).
        QProcess living;
        living.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(holdFolderMode)});
        QVERIFY(living.waitForReadyRead(30000));
        const QString livingFolder = QString::fromLocal8Bit(living.readLine()).trimmed();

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
        if (kind == QLatin1String("file")) {
            QVERIFY(writeFile(root, "planted"));
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(temp + QStringLiteral("/planted")));
            QVERIFY(QFile::link(temp + QStringLiteral("/planted"), root));
        } else {
            QVERIFY(QDir().mkpath(root));
            QCOMPARE(::chmod(rootName.constData(), 0777), 0);
            if (kind == QLatin1String("foreign") && ::chown(rootName.constData(), ::geteuid() + 1, ::getegid()) != 0)
                QSKIP("this user cannot give a folder to another user");
        }

        CopyFolder copies;
        if (!used)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Temporary copies cannot be made under ")
                                                                  + QRegularExpression::escape(root) + QStringLiteral(": ")));
        const QString folder = copies.path();
        QCOMPARE(!folder.isEmpty(), used);
        if (used) {
            QCOMPARE(modeOf(root), 0700);
            QCOMPARE(QFileInfo(folder).absolutePath(), root);
        } else {
            QVERIFY(QDir(temp + QStringLiteral("/planted")).isEmpty());
            QCOMPARE(copies.removeStale(), 0);
        }
        if (kind == QLatin1String("foreign"))
            QDir(root).removeRecursively();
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
