// Unzipping: archiveUnzip/abortArchiveUnzip with their events, and the
// extraction thread beneath them, including hostile archives.

#include "bridge/JSInterface.h"
#include "bridge/services/ZipExtractionThread.h"
#include "tests/bridge/services/zip/ArchiveFixture.h"
#include "tests/support/FolderSwaps.h"
#include "tests/support/NeighbourUser.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/Plants.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Upper bound in milliseconds for each wait on an extraction or its events; only a hung extraction
// runs into it, and the test then fails instead of blocking.
const int waitMs = 60000;

// The archives here carry a data descriptor after each entry, as QuaZip
// writes them unless told otherwise.
const ZipFixtureOptions withDataDescriptors{false, true};

// The mode 0120777 puts the symbolic-link file type (0120000) with all permission bits into the
// entry, and the entry's data is the link target, so the archive describes a link rather than a
// file.
ZipFixtureEntry symlinkEntry(const QString& name, const QByteArray& linkTarget)
{
    ZipFixtureEntry entry{name, linkTarget};
    entry.unixMode = 0120777;
    return entry;
}

// Deterministic bytes for content checks: byte i is (13*i + seed + i/509) mod 256. For seed 0,
// bytes 0 and 1 are 0 and 13, and byte 509 is (6617 + 1) mod 256 = 218; the i/509 term shifts the
// sequence every 509 bytes, so it does not simply repeat every 256 bytes.
QByteArray pattern(int size, int seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 13 + seed + i / 509) & 0xff);
    return data;
}

// Entries files/1.txt to files/<count>.txt, each holding its own number as text; count 3 gives
// "1", "2" and "3", and count 0 gives an empty list, hence an archive with no entries.
QList<ZipFixtureEntry> numberedEntries(int count)
{
    QList<ZipFixtureEntry> entries;
    for (int i = 1; i <= count; ++i)
        entries << ZipFixtureEntry{QStringLiteral("files/%1.txt").arg(i), QByteArray::number(i)};
    return entries;
}

// An extraction has ended: finished, or failed with anything but a refusal.
bool unzipEnded(const PageAnswers& answers, int ends = 1)
{
    // Counts finishes plus every error whose code is not 603, the refusal a second archiveUnzip
    // gets while one runs. One 603 error and one finish count 1 and end a single extraction; a 603
    // alone counts 0, so waiting on it goes on.
    int count = answers.count("archiveUnzipFinish");
    for (const QVariantMap& error : answers.all("archiveUnzipError"))
        if (error.value("code").toInt() != 603)
            ++count;
    return count >= ends;
}

// Progress values in the order the events arrived, for comparing whole sequences such as {0, 1,
// 5}.
QList<int> progressSent(const PageAnswers& answers)
{
    QList<int> progress;
    for (const QVariantMap& map : answers.all("archiveUnzipProgress"))
        progress << map.value("progress").toInt();
    return progress;
}

// Modes expected below a folder, by path.
using Modes = QMap<QString, int>;

} // namespace

// Registering the map type lets QTest::addColumn<Modes> and QFETCH carry it through the data table
// of modesAndForeignFoldersWhereOthersMayWrite.
Q_DECLARE_METATYPE(Modes)

class TestUnzip : public QObject
{
    Q_OBJECT

private:
    // Holds every room; QTemporaryDir removes it with its contents when the test object is
    // destroyed.
    QTemporaryDir sandbox;
    // Numbers the rooms, so each test case and each data row gets a folder no earlier case has
    // touched.
    int counter = 0;
    // Another user of the machine, for the plants of that user's (root only).
    NeighbourUser neighbour;

    // A new empty folder of the sandbox, the room for one test case.
    QString newRoom()
    {
        // The first call gives <sandbox>/room1, the next room2, and so on.
        const QString room = sandbox.filePath(QStringLiteral("room%1").arg(++counter));
        QDir().mkpath(room);
        return room;
    }

    // Returns the archive's path, or an empty string when writing failed, which callers check with
    // isEmpty.
    QString makeArchive(const QString& folder, const QList<ZipFixtureEntry>& entries)
    {
        const QString path = folder + "/archive.zip";
        return writeZipFixture(path, entries, withDataDescriptors) ? path : QString();
    }

    // The three keys every archiveUnzip event carries; expected maps start from it and add code,
    // total, progress or extracted_path.
    QVariantMap context(const QString& uuid, const QString& archive, const QString& target)
    {
        return QVariantMap{{"uuid", uuid}, {"file_path", archive}, {"target_path", target}};
    }

    // Runs one extraction through the page method and waits for its end.
    void unzip(JSInterface& service, PageAnswers& answers, const QString& archive, const QString& target)
    {
        // Every run through this helper uses the uuid "u1"; the wait ends at a finish or at any
        // error but the 603 refusal.
        service.archiveUnzip("u1", archive, target);
        QVERIFY(QTest::qWaitFor([&] { return unzipEnded(answers); }, waitMs));
        // Nothing further arrives.
        QTest::qWait(50);
    }

private slots:
    // Runs once before all test functions; without a valid sandbox no room could be made.
    void initTestCase() { QVERIFY(sandbox.isValid()); }

    // Five entries, two of them folder entries, go into a fresh target folder; the progress total
    // counts folders too, so it is 5.
    void extractsFilesAndFolders()
    {
        const QString room = newRoom();
        const QByteArray big = pattern(300000);
        const QString archive = makeArchive(room, {{"readme.txt", "hello"},
                                                   {"docs/", ""},
                                                   {"docs/a.txt", "A"},
                                                   {"nested/deep/big.bin", big},
                                                   {"empty/", ""}});
        QVERIFY(!archive.isEmpty());
        const QString target = room + "/out";
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, target);

        // Exactly three progress events and then the finish, with no error in between.
        QCOMPARE(answers.names, (QStringList{"archiveUnzipProgress", "archiveUnzipProgress",
                                             "archiveUnzipProgress", "archiveUnzipFinish"}));
        // The first progress is sent before any entry, so it reports 0 of 5.
        QVariantMap progress = context("u1", archive, target);
        progress.insert("total", 5);
        progress.insert("progress", 0);
        QCOMPARE(answers.maps.at(0), progress);
        // 0 before the first entry, 1 after it, and the total 5 at the end; entries 2 to 4 send
        // nothing, as the rule traced in progressEveryFiftyEntries_data gives.
        QCOMPARE(progressSent(answers), (QList<int>{0, 1, 5}));
        QVariantMap finish = context("u1", archive, target);
        // The path in the finish event is the absolute target with one more slash in front;
        // absolute paths start with "/", so it begins with "//", as the next check pins.
        finish.insert("extracted_path", "/" + QDir(target).absolutePath());
        QCOMPARE(answers.maps.last(), finish);
        QVERIFY(finish.value("extracted_path").toString().startsWith("//"));

        QCOMPARE(readFile(target + "/readme.txt"), QByteArray("hello"));
        QCOMPARE(readFile(target + "/docs/a.txt"), QByteArray("A"));
        QCOMPARE(readFile(target + "/nested/deep/big.bin"), big);
        QVERIFY(QFileInfo(target + "/empty").isDir());
    }

    // Progress goes out at 0 before any entry, after entry 1, 51, 101 and so on, and once more
    // with the total at the end even when that value was just sent: 1 entry gives {0, 1, 1}, 120
    // give {0, 1, 51, 101, 120}, and an empty archive gives the start and the end, {0, 0}.
    void progressEveryFiftyEntries_data()
    {
        QTest::addColumn<int>("entries");
        QTest::addColumn<QList<int>>("progress");
        QTest::newRow("no entries") << 0 << QList<int>{0, 0};
        QTest::newRow("one entry") << 1 << QList<int>{0, 1, 1};
        QTest::newRow("fifty entries") << 50 << QList<int>{0, 1, 50};
        QTest::newRow("120 entries") << 120 << QList<int>{0, 1, 51, 101, 120};
    }

    // Runs the extraction for each row and compares the whole progress sequence, the total in
    // every progress event, and a single finish as the last event.
    void progressEveryFiftyEntries()
    {
        QFETCH(int, entries);
        QFETCH(QList<int>, progress);
        const QString room = newRoom();
        const QString archive = makeArchive(room, numberedEntries(entries));
        QVERIFY(!archive.isEmpty());
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, room + "/out");

        QCOMPARE(progressSent(answers), progress);
        for (const QVariantMap& map : answers.all("archiveUnzipProgress"))
            QCOMPARE(map.value("total").toInt(), entries);
        QCOMPARE(answers.count("archiveUnzipFinish"), 1);
        QCOMPARE(answers.names.last(), QString("archiveUnzipFinish"));
        // With no entries there is no file to read back.
        if (entries > 0)
            QCOMPARE(readFile(room + QStringLiteral("/out/files/%1.txt").arg(entries)),
                     QByteArray::number(entries));
    }

    // Before extracting, the target loses its subfolders and links, while top-level files, hidden
    // folders and the folder holding the archive stay; files of the archive overwrite those of the
    // same name.
    void preparesTheTargetFolder()
    {
        const QString room = newRoom();
        const QString target = room + "/target";
        QVERIFY(writeFile(target + "/old/sub/stale.txt", "stale"));
        QVERIFY(writeFile(target + "/keep.txt", "keep"));
        QVERIFY(writeFile(target + "/same.txt", "old"));
        QVERIFY(writeFile(target + "/.hidden/h.txt", "hidden"));
        // A linked folder: the link goes, never what it leads to.
        QVERIFY(writeFile(room + "/elsewhere/precious.txt", "precious"));
        QVERIFY(QFile::link(room + "/elsewhere", target + "/linked"));
        // The archive itself lies in a subfolder of the target: it stays.
        QVERIFY(QDir().mkpath(target + "/incoming"));
        // The archive sits inside the target folder it is extracted to, so clearing the subfolders
        // must leave incoming in place or the archive would be gone before it is read.
        QVERIFY(writeZipFixture(target + "/incoming/pkg.zip", {{"same.txt", "new"}, {"fresh/f.txt", "f"}},
                                withDataDescriptors));
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, target + "/incoming/pkg.zip", target);

        QCOMPARE(answers.count("archiveUnzipFinish"), 1);
        // The subfolder old went with everything below it.
        QVERIFY(!QFileInfo::exists(target + "/old"));
        QCOMPARE(readFile(target + "/keep.txt"), QByteArray("keep"));
        QCOMPARE(readFile(target + "/same.txt"), QByteArray("new"));
        QCOMPARE(readFile(target + "/fresh/f.txt"), QByteArray("f"));
        QCOMPARE(readFile(target + "/.hidden/h.txt"), QByteArray("hidden"));
        // The link itself is removed, not replaced by a folder, and the file it led to keeps its
        // content.
        QVERIFY(!QFileInfo(target + "/linked").isSymLink());
        QVERIFY(!QFileInfo::exists(target + "/linked"));
        QCOMPARE(readFile(room + "/elsewhere/precious.txt"), QByteArray("precious"));
        QVERIFY(QFileInfo(target + "/incoming/pkg.zip").isFile());
    }

    // Codes expected for failures found before any entry is written: 1 for a missing archive, 3
    // for an archive that cannot be read as zip, 4 for an unusable target.
    void failureBeforeExtracting_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::newRow("missing archive") << "missing" << 1;
        QTest::newRow("archive is no zip") << "nozip" << 3;
        // Opening a pipe without writer for reading would wait for ever.
        QTest::newRow("archive is a pipe") << "pipe" << 3;
        QTest::newRow("empty target path") << "emptytarget" << 4;
        QTest::newRow("target is a file") << "filetarget" << 4;
    }

    // Every row starts with a target holding sub/mine.txt; every kind but missing, nozip and pipe
    // gets a valid one-entry archive, so only the target is at fault in the last two rows.
    void failureBeforeExtracting()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        const QString room = newRoom();
        QString archive = room + "/archive.zip";
        QString target = room + "/target";
        QVERIFY(writeFile(target + "/sub/mine.txt", "mine"));
        if (kind == "nozip")
            QVERIFY(writeFile(archive, "this is not a zip archive at all"));
        else if (kind == "pipe")
            QVERIFY(::mkfifo(QFile::encodeName(archive).constData(), 0600) == 0);
        else if (kind != "missing")
            QVERIFY(writeZipFixture(archive, {{"a.txt", "a"}}, withDataDescriptors));
        // An empty target path and a target that is a plain file are both target failures, code 4.
        if (kind == "emptytarget")
            target = QString();
        if (kind == "filetarget") {
            target = room + "/plain";
            QVERIFY(writeFile(target, "plain"));
        }
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, target);

        // The error is the only event, and its map holds exactly the context and the code.
        QVariantMap error = context("u1", archive, target);
        error.insert("code", code);
        QCOMPARE(answers.names, QStringList{"archiveUnzipError"});
        QCOMPARE(answers.maps.first(), error);
        // Nothing of the target is lost to a failed extraction.
        QCOMPARE(readFile(room + "/target/sub/mine.txt"), QByteArray("mine"));
        if (kind == "filetarget")
            QCOMPARE(readFile(target), QByteArray("plain"));
    }

    // Each row damages the second entry only; the first entry is valid and gets extracted before
    // the damage is found.
    void damagedEntryIsAnError_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("encrypted entry") << "encrypted";
        QTest::newRow("checksum mismatch") << "checksum";
        // Never read beyond the size the archive declares.
        QTest::newRow("declares less than it holds") << "declares less";
        QTest::newRow("declares more than it holds") << "declares more";
    }

    // The entry victim.bin is stored uncompressed, so its 5000 bytes appear in the archive
    // verbatim and can be found and altered there; the target already holds a victim.bin with
    // "previous".
    void damagedEntryIsAnError()
    {
        QFETCH(QString, kind);
        const bool encrypted = kind == "encrypted";
        const QString room = newRoom();
        const QString target = room + "/target";
        QVERIFY(writeFile(target + "/victim.bin", "previous"));
        const QByteArray content = pattern(5000, 3);
        ZipFixtureEntry victim{"victim.bin", content};
        victim.stored = true;
        if (encrypted)
            victim.password = "secret";
        const QString archive = makeArchive(room, {{"first.txt", "first"}, victim});
        QVERIFY(!archive.isEmpty());
        // The declared size becomes 1000 or 9000 bytes against the 5000 the entry really holds.
        if (kind.startsWith("declares")) {
            QVERIFY(declareEntrySize(archive, "victim.bin", kind == "declares less" ? 1000u : 9000u));
        } else if (!encrypted) {
            QFile file(archive);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            // The local header comes before the data, so the content cannot start at offset 0.
            const int at = bytes.indexOf(content);
            QVERIFY(at > 0);
            // XOR with 0x55 always changes the byte, so the stored checksum no longer matches the
            // data.
            bytes[at + 100] = char(bytes.at(at + 100) ^ 0x55);
            QVERIFY(file.seek(0));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        }
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, target);

        // Every damage ends with code 3 as the last event and no finish.
        QCOMPARE(answers.count("archiveUnzipFinish"), 0);
        QCOMPARE(answers.last("archiveUnzipError").value("code").toInt(), 3);
        QCOMPARE(answers.names.last(), QString("archiveUnzipError"));
        // Written completely or not at all: the file of that name is as it was.
        QCOMPARE(readFile(target + "/victim.bin"), QByteArray("previous"));
        QCOMPARE(readFile(target + "/first.txt"), QByteArray("first"));
        // Only the two expected names remain, hidden ones included, so no partly written or
        // temporary file is left behind.
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"first.txt", "victim.bin"}));
    }

    // Entry names that would place a file outside the target; the absolute rows are placeholders
    // filled in by the test, since the room's path is known only there.
    void hostileEntryNamesWriteNothingOutside_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << "../escape.txt";
        QTest::newRow("parent inside the path") << "inner/../../escape.txt";
        QTest::newRow("parent with backslashes") << "..\\escape.txt";
        QTest::newRow("parent inside with backslashes") << "inner\\..\\..\\escape.txt";
        QTest::newRow("parent folder") << "../escape/";
        QTest::newRow("absolute") << "<absolute>";
        QTest::newRow("absolute with backslashes") << "<absolute-backslash>";
    }

    void hostileEntryNamesWriteNothingOutside()
    {
        QFETCH(QString, name);
        const QString room = newRoom();
        const QString target = room + "/target";
        // Turned into an absolute path inside the room, beside the target folder.
        if (name == "<absolute>")
            name = room + "/escape.txt";
        if (name == "<absolute-backslash>")
            name = QString(room + "/escape.txt").replace('/', '\\');
        // One valid entry before the hostile one and one after it, to show where the extraction
        // stops.
        const QString archive = makeArchive(room, {{"ok.txt", "ok"}, {name, "evil"}, {"later.txt", "l"}});
        QVERIFY(!archive.isEmpty());
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, target);

        // Code 4, and the room holds nothing beyond the archive and the target, whatever the name
        // climbed to.
        QCOMPARE(answers.count("archiveUnzipFinish"), 0);
        QCOMPARE(answers.last("archiveUnzipError").value("code").toInt(), 4);
        QCOMPARE(QDir(room).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"archive.zip", "target"}));
        // A name climbing higher than the room would land in the sandbox, which is checked too.
        QVERIFY(!QFileInfo::exists(sandbox.filePath("escape.txt")));
        // The extraction stopped at the hostile entry, so the entry after it never came.
        QVERIFY(!QFileInfo::exists(target + "/later.txt"));
    }

    // Links in the target pointing at a file, at a missing file and into a missing folder are each
    // replaced by a regular file; nothing is written where they point.
    void linksInTheTargetAreNotWrittenThrough()
    {
        const QString room = newRoom();
        const QString target = room + "/target";
        const QString outside = room + "/outside";
        QVERIFY(writeFile(outside + "/precious.txt", "precious"));
        QVERIFY(QDir().mkpath(target));
        QVERIFY(QFile::link(outside + "/precious.txt", target + "/file-link.txt"));
        QVERIFY(QFile::link(outside + "/none.txt", target + "/dangling.txt"));
        QVERIFY(QFile::link(outside + "/gone/none.txt", target + "/nowhere.txt"));
        const QString archive = makeArchive(room, {{"file-link.txt", "new"}, {"dangling.txt", "d"},
                                                   {"nowhere.txt", "n"}});
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, target);

        QCOMPARE(answers.count("archiveUnzipFinish"), 1);
        QVERIFY(!QFileInfo(target + "/file-link.txt").isSymLink());
        QCOMPARE(readFile(target + "/file-link.txt"), QByteArray("new"));
        QVERIFY(!QFileInfo(target + "/dangling.txt").isSymLink());
        QCOMPARE(readFile(target + "/dangling.txt"), QByteArray("d"));
        QVERIFY(!QFileInfo(target + "/nowhere.txt").isSymLink());
        QCOMPARE(readFile(target + "/nowhere.txt"), QByteArray("n"));
        QCOMPARE(readFile(outside + "/precious.txt"), QByteArray("precious"));
        // The dangling link's target was not created through it.
        QVERIFY(!QFileInfo::exists(outside + "/none.txt"));

        // A hidden linked folder stays in the target; nothing goes through it.
        QVERIFY(QFile::link(outside, target + "/.door"));
        const QString second = room + "/second.zip";
        QVERIFY(writeZipFixture(second, {{".door/x.txt", "x"}}, withDataDescriptors));
        // The same service takes a second extraction once the first has ended; clearing the
        // answers leaves only the second's events to check.
        answers.clear();
        unzip(service, answers, second, target);
        QCOMPARE(answers.last("archiveUnzipError").value("code").toInt(), 4);
        QVERIFY(!QFileInfo::exists(outside + "/x.txt"));
    }

    // A link entry is written as a regular file whose content is the link target's text.
    void symlinkEntriesBecomePlainFiles()
    {
        const QString room = newRoom();
        const QString target = room + "/target";
        const QString outside = room + "/outside";
        QVERIFY(QDir().mkpath(outside));
        const QString archive = makeArchive(room, {symlinkEntry("link", outside.toUtf8())});
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, target);
        QCOMPARE(answers.count("archiveUnzipFinish"), 1);
        QVERIFY(!QFileInfo(target + "/link").isSymLink());
        QCOMPARE(readFile(target + "/link"), outside.toUtf8());

        // An entry below a link entry has no folder to go to.
        const QString second = room + "/second.zip";
        // The link entry door becomes a plain file, so door/x.txt cannot get a folder; this ends
        // with code 4 and the folder the link named stays empty.
        QVERIFY(writeZipFixture(second, {symlinkEntry("door", outside.toUtf8()), {"door/x.txt", "x"}},
                                withDataDescriptors));
        answers.clear();
        unzip(service, answers, second, target);
        QCOMPARE(answers.last("archiveUnzipError").value("code").toInt(), 4);
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A file of the archive whose place in the target folder holds what the
    // door refuses (a FIFO, a device node, a link to one, a socket, another
    // user's file or link in a folder others may write in) ends the
    // extraction with code 4 there and stays as it was, however the target
    // folder is spelled; the entries before it were extracted.
    void refusedFilesEndTheExtraction_data()
    {
        // One row for every plant kind with each of four spellings of the same target folder.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("spelling");
        for (const QString& kind : plants::kinds()) {
            for (const char* spelling : {"absolute", "relative", "dotdot", "own link"})
                QTest::addRow("%s, %s", qPrintable(kind), spelling) << kind << QString(spelling);
        }
    }

    // Kinds that need a second user are skipped when none is available; foreign kinds are planted
    // in a folder others may write in.
    void refusedFilesEndTheExtraction()
    {
        QFETCH(QString, kind);
        QFETCH(QString, spelling);
        if (plants::needsRoot(kind) && !neighbour.isValid())
            QSKIP(qPrintable(neighbour.skipReason()));
        const QString room = newRoom();
        const QString place = room + "/plants";
        QVERIFY(plants::isForeign(kind) ? plants::makeShared(place) : QDir().mkpath(place));
        QVERIFY(QDir().mkpath(room + "/own"));
        QVERIFY(QDir().mkpath(room + "/aside"));
        // The link via leads to the plants folder and belongs to the running user, for the own
        // link spelling.
        QVERIFY(QFile::link(place, room + "/via"));
        QString why;
        // The refused object is planted where the archive's second entry node goes; its
        // description before the extraction is compared afterwards.
        QVERIFY2(plants::plant(kind, place + "/node", room + "/aside", neighbour, &why), qPrintable(why));
        const QByteArray before = plants::describe(place + "/node");
        const QString archive = makeArchive(room, {{"first.txt", "first"}, {"node", "new"}});
        QVERIFY(!archive.isEmpty());
        // The relative spelling is resolved against the current folder, which is therefore set to
        // the room for the extraction; the other three reach the same folder through own/..,
        // through an own link, or directly.
        const QString target = spelling == "relative" ? QString("plants")
            : spelling == "dotdot"                    ? room + "/own/../plants"
            : spelling == "own link"                  ? room + "/via"
                                                      : place;

        const QString previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(room));
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, target);
        // Restored so the following test cases see the previous current folder.
        QDir::setCurrent(previousDir);

        QCOMPARE(answers.count("archiveUnzipFinish"), 0);
        QCOMPARE(answers.last("archiveUnzipError").value("code").toInt(), 4);
        // The planted object is described the same after the run, first.txt before it was
        // extracted, and nothing else appeared, system entries included.
        QCOMPARE(plants::describe(place + "/node"), before);
        QCOMPARE(readFile(place + "/first.txt"), QByteArray("first"));
        QCOMPARE(QDir(place).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 (QStringList{"first.txt", "node"}));
    }

    // A target reached through another user's link in a folder others may
    // write in, at its end or on its way, is refused with code 4 before
    // anything is removed or made: the victim's folder behind the link
    // keeps its subfolders and gets no new one.
    void targetThroughAnotherUsersLinkIsRefused_data()
    {
        // A path below the shared folder: the neighbour's link itself, or a new folder reached
        // through the link at one or two levels.
        QTest::addColumn<QString>("target"); // below the shared folder
        QTest::newRow("their link at the target") << "lesson";
        QTest::newRow("their link on the way") << "L/newsub";
        QTest::newRow("their link on the way, deeper") << "L/sub/newsub";
    }

    void targetThroughAnotherUsersLinkIsRefused()
    {
        QFETCH(QString, target);
        if (!neighbour.isValid())
            QSKIP(qPrintable(neighbour.skipReason()));
        const QString room = newRoom();
        const QString victim = room + "/victim";
        QVERIFY(writeFile(victim + "/sub/kept.txt", "the victim's"));
        QVERIFY(writeFile(victim + "/other/kept.txt", "the victim's"));
        const QString shared = room + "/shared";
        QVERIFY(plants::makeShared(shared));
        // Both links lead to the victim's folder and are handed to the neighbour, inside a folder
        // others may write in.
        for (const char* name : {"lesson", "L"}) {
            QVERIFY(QFile::link(victim, shared + "/" + name));
            QVERIFY(neighbour.own(shared + "/" + name));
        }
        const QString archive = makeArchive(room, {{"a.txt", "a"}, {"dir/b.txt", "b"}});
        QVERIFY(!archive.isEmpty());
        JSInterface service(nullptr);
        PageAnswers answers(service);
        // The refusal must log this warning; QTest fails the case when an ignored message never
        // comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Unzip into '.*' refused: .* belongs to another user"));
        unzip(service, answers, archive, shared + "/" + target);

        QVariantMap error = context("u1", archive, shared + "/" + target);
        error.insert("code", 4);
        QCOMPARE(answers.names, QStringList{"archiveUnzipError"});
        QCOMPARE(answers.maps.first(), error);
        // The victim keeps exactly its two subfolders, gets neither newsub nor dir, and both of
        // its files are unchanged.
        QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"other", "sub"}));
        QCOMPARE(filesHolding(victim, "the victim's").size(), 2);
    }

    // Into a folder others may write in (the program run as root into the
    // temporary folder itself): another user's folders and links there stay
    // whole, the user's own subfolders go, and what is made there is the
    // user's alone; in the user's own folder the umask decides, as before.
    void modesAndForeignFoldersWhereOthersMayWrite_data()
    {
        // Permission bits expected per path, with the umask at 022: items made in the shared
        // folder itself are private (0600, 0700), and below a private new folder the umask
        // applies, 0777 becoming 0755 and 0666 becoming 0644.
        QTest::addColumn<QString>("target"); // below the room
        QTest::addColumn<Modes>("modes"); // below the room
        QTest::newRow("the shared folder itself")
            << "shared" << Modes{{"shared/a.txt", 0600}, {"shared/dir", 0700},
                                              {"shared/empty", 0700}, {"shared/dir/b.txt", 0644}};
        QTest::newRow("a new folder in the shared folder")
            << "shared/lesson" << Modes{{"shared/lesson", 0700}, {"shared/lesson/a.txt", 0644},
                                                     {"shared/lesson/dir", 0755}};
        QTest::newRow("a new folder in an own folder")
            << "own/lesson" << Modes{{"own/lesson", 0755}, {"own/lesson/a.txt", 0644},
                                                  {"own/lesson/dir", 0755}, {"own/lesson/dir/b.txt", 0644}};
    }

    void modesAndForeignFoldersWhereOthersMayWrite()
    {
        QFETCH(QString, target);
        QFETCH(Modes, modes);
        const QString room = newRoom();
        const QString shared = room + "/shared";
        QVERIFY(plants::makeShared(shared));
        QVERIFY(QDir().mkpath(room + "/own"));
        QVERIFY(writeFile(shared + "/mine/old.txt", "mine"));
        // Objects of another user exist only when a second user is available; otherwise the rows
        // check modes and the user's own subfolder alone.
        const bool foreign = neighbour.isValid();
        if (foreign) {
            QVERIFY(writeFile(shared + "/theirs/inner.txt", "theirs"));
            QVERIFY(writeFile(room + "/elsewhere/kept.txt", "kept"));
            QVERIFY(QFile::link(room + "/elsewhere", shared + "/their-link"));
            for (const char* name : {"theirs", "theirs/inner.txt", "their-link"})
                QVERIFY(neighbour.own(shared + "/" + name));
        }
        const QString archive = makeArchive(room, {{"a.txt", "a"}, {"dir/b.txt", "b"}, {"empty/", ""}});
        QVERIFY(!archive.isEmpty());
        JSInterface service(nullptr);
        PageAnswers answers(service);
        // A fixed umask makes the expected modes independent of the environment; the previous one
        // is put back right after.
        const mode_t previous = ::umask(022);
        unzip(service, answers, archive, room + "/" + target);
        ::umask(previous);

        QCOMPARE(answers.count("archiveUnzipFinish"), 1);
        for (auto it = modes.constBegin(); it != modes.constEnd(); ++it) {
            struct stat info;
            // lstat so a link is inspected rather than what it leads to; masking with 07777 keeps
            // the permission, setuid, setgid and sticky bits and drops the file type.
            QVERIFY2(::lstat(QFile::encodeName(room + "/" + it.key()).constData(), &info) == 0, qPrintable(it.key()));
            QCOMPARE(int(info.st_mode & 07777), it.value());
        }
        // The user's own subfolder mine is cleared only when the shared folder itself is the
        // target; for a new folder below it, mine lies outside the target and stays.
        QCOMPARE(QFileInfo::exists(shared + "/mine"), target != "shared");
        if (foreign) {
            QCOMPARE(readFile(shared + "/theirs/inner.txt"), QByteArray("theirs"));
            QCOMPARE(QFile::symLinkTarget(shared + "/their-link"), room + "/elsewhere");
            QCOMPARE(readFile(room + "/elsewhere/kept.txt"), QByteArray("kept"));
        }
    }

    // A neighbour swaps the folders inside the target (a folder of theirs)
    // for links to the victim's folder and back, already while the
    // extraction starts: the clearing of subfolders takes at most the
    // links, never a file of the victim's.
    void clearingWhileFoldersAreSwapped_data()
    {
        // Eight rows run the same race, each with different timing.
        QTest::addColumn<int>("round");
        for (int round = 1; round <= 8; ++round)
            QTest::addRow("round %d", round) << round;
    }

    void clearingWhileFoldersAreSwapped()
    {
        QFETCH(int, round);
        if (!neighbour.isValid())
            QSKIP(qPrintable(neighbour.skipReason()));
        const QString room = newRoom();
        const QString victim = room + "/victim";
        for (const char* name : {"a.txt", "b.txt", "sub/c.txt"})
            QVERIFY(writeFile(victim + "/" + name, "the victim's"));
        const QString archive = makeArchive(room, {{"new.txt", "new"}});
        QVERIFY(!archive.isEmpty());
        // The swapping runs from before the extraction starts until it has ended.
        FolderSwaps swaps(neighbour, room + "/arena", victim, 100, 1000000, 10000);
        QString why;
        QVERIFY2(swaps.start(&why), qPrintable(why));
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, room + "/arena");
        swaps.stop();
        // Finishing or failing are both accepted; the round number names the row in a failure
        // message, and the only other demand is that all three of the victim's files are still
        // there.
        QVERIFY2(unzipEnded(answers), qPrintable(QString::number(round)));
        QCOMPARE(filesHolding(victim, "the victim's").size(), 3);
    }

    // Backslashes in entry names separate folders, both in file entries and in folder entries
    // ending with one.
    void backslashesSeparateFolders()
    {
        const QString room = newRoom();
        const QString archive = makeArchive(room, {{"win\\sub\\f.txt", "f"}, {"win\\other\\", ""}});
        JSInterface service(nullptr);
        PageAnswers answers(service);
        unzip(service, answers, archive, room + "/out");
        QCOMPARE(answers.count("archiveUnzipFinish"), 1);
        QCOMPARE(readFile(room + "/out/win/sub/f.txt"), QByteArray("f"));
        QVERIFY(QFileInfo(room + "/out/win/other").isDir());
    }

    // Holds the first extraction after its first entry, asks for a second one and aborts, checking
    // the refusal, the abort and the order of the final events.
    void secondUnzipIsRefusedAndAbortStopsTheFirst()
    {
        const QString room = newRoom();
        const QString archive = makeArchive(room, numberedEntries(200));
        const QString target = room + "/target";
        JSInterface service(nullptr);
        PageAnswers answers(service);
        auto* thread = service.findChild<ZipExtractionThread*>();
        QVERIFY(thread);
        // Holds the extraction after its first entry until the test goes on.
        QSemaphore reached;
        QSemaphore resume;
        // A direct connection runs the slot in the extraction thread, so at progress 1 that thread
        // signals it got there and then blocks until resume is released.
        connect(thread, &ZipExtractionThread::zipProgress, thread, [&](int, int progress) {
            if (progress == 1) {
                reached.release();
                resume.acquire();
            }
        }, Qt::DirectConnection);

        service.archiveUnzip("first", archive, target);
        QVERIFY(reached.tryAcquire(1, waitMs));

        // Asked while the first is held, the second gets the 603 refusal carrying its own uuid and
        // paths.
        service.archiveUnzip("second", room + "/other.zip", room + "/other");
        QVariantMap refusal = context("second", room + "/other.zip", room + "/other");
        refusal.insert("code", 603);
        QCOMPARE(answers.last("archiveUnzipError"), refusal);

        // The abort event carries the uuid given here but the first extraction's archive and
        // target; the first then ends with code 5.
        service.abortArchiveUnzip("stop");
        resume.release();
        QVERIFY(QTest::qWaitFor([&] { return unzipEnded(answers); }, waitMs));
        QTest::qWait(50);

        QCOMPARE(answers.all("archiveUnzipAbort"), QList<QVariantMap>{context("stop", archive, target)});
        QVariantMap aborted = context("first", archive, target);
        aborted.insert("code", 5);
        QCOMPARE(answers.last("archiveUnzipError"), aborted);
        QCOMPARE(answers.names.mid(answers.names.size() - 2),
                 (QStringList{"archiveUnzipAbort", "archiveUnzipError"}));
        QCOMPARE(answers.count("archiveUnzipFinish"), 0);
        // Entries already extracted stay; the rest never came.
        QCOMPARE(readFile(target + "/files/1.txt"), QByteArray("1"));
        QVERIFY(!QFileInfo::exists(target + "/files/200.txt"));
        QVERIFY(!QFileInfo::exists(room + "/other"));
    }

    // The thread's run is over but its queued events have not reached the service; the service
    // still counts the extraction as running until its finish arrives.
    void lateEventsKeepTheirExtraction()
    {
        const QString room = newRoom();
        const QString archive = makeArchive(room, numberedEntries(3));
        JSInterface service(nullptr);
        PageAnswers answers(service);
        auto* thread = service.findChild<ZipExtractionThread*>();
        QVERIFY(thread);

        service.archiveUnzip("first", archive, room + "/one");
        // The thread is done, its events are still on their way.
        QVERIFY(thread->wait(waitMs));
        service.archiveUnzip("second", archive, room + "/two");
        // The only event so far is the second request's refusal.
        QCOMPARE(answers.names, QStringList{"archiveUnzipError"});
        QCOMPARE(answers.maps.first().value("code").toInt(), 603);

        // Once delivered, the finish and every progress event belong to first, not to the refused
        // second.
        QVERIFY(QTest::qWaitFor([&] { return answers.count("archiveUnzipFinish") == 1; }, waitMs));
        QCOMPARE(answers.last("archiveUnzipFinish").value("uuid").toString(), QString("first"));
        for (const QVariantMap& progress : answers.all("archiveUnzipProgress"))
            QCOMPARE(progress.value("uuid").toString(), QString("first"));

        answers.clear();
        // After the first's finish, a new extraction is accepted and ends with its own uuid.
        service.archiveUnzip("third", archive, room + "/two");
        QVERIFY(QTest::qWaitFor([&] { return unzipEnded(answers); }, waitMs));
        QCOMPARE(answers.last("archiveUnzipFinish").value("uuid").toString(), QString("third"));
    }

    void abortWithNothingRunningSendsNothing()
    {
        const QString room = newRoom();
        const QString archive = makeArchive(room, numberedEntries(2));
        JSInterface service(nullptr);
        PageAnswers answers(service);
        // With nothing running, an abort sends no event and leaves the next extraction unaffected.
        service.abortArchiveUnzip("ab");
        QTest::qWait(50);
        QVERIFY(answers.names.isEmpty());

        unzip(service, answers, archive, room + "/out");
        QCOMPARE(answers.count("archiveUnzipFinish"), 1);
        QCOMPARE(answers.count("archiveUnzipAbort"), 0);
    }

    // Calling the thread object directly in the test thread: an abort set before unzipArchive ends
    // the run at its first check with one abort signal and the ExtractionAborted error, no
    // progress, and no target folder made.
    void abortBeforeTheFirstCheckTouchesNothing()
    {
        const QString room = newRoom();
        const QString archive = makeArchive(room, numberedEntries(2));
        ZipExtractionThread thread;
        QSignalSpy aborts(&thread, &ZipExtractionThread::onAbort);
        QSignalSpy errors(&thread, &ZipExtractionThread::zipError);
        QSignalSpy progress(&thread, &ZipExtractionThread::zipProgress);
        thread.abort();
        thread.unzipArchive(archive, room + "/out");

        QCOMPARE(aborts.count(), 1);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().value<ZipExtractionThread::ExtractionError>(),
                 ZipExtractionThread::ExtractionAborted);
        QCOMPARE(progress.count(), 0);
        QVERIFY(!QFileInfo::exists(room + "/out"));
    }

    // An abort also stops within a long entry: the entry's file is not
    // written, the entries after it never come.
    void abortStopsWithinAnEntry()
    {
        const QString room = newRoom();
        const QString archive = room + "/zeros.zip";
        // The entry holds 1500 << 20 = 1572864000 zero bytes, so extracting it lasts long enough
        // for an abort to land inside it.
        QVERIFY(writeZerosArchive(archive, "large.bin", qint64(1500) << 20));
        const QString target = room + "/target";
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.archiveUnzip("u1", archive, target);
        // The first progress comes before the first entry; the entry then
        // takes seconds.
        QVERIFY(QTest::qWaitFor([&] { return answers.count("archiveUnzipProgress") > 0; }, waitMs));
        // Gives the extraction time to get into the large entry before the abort.
        QTest::qWait(300);
        service.abortArchiveUnzip("stop");
        QVERIFY(QTest::qWaitFor([&] { return unzipEnded(answers); }, waitMs));

        QCOMPARE(answers.count("archiveUnzipFinish"), 0);
        QCOMPARE(answers.all("archiveUnzipAbort"), QList<QVariantMap>{context("stop", archive, target)});
        QCOMPARE(answers.last("archiveUnzipError").value("code").toInt(), 5);
        // The target is left empty, hidden and system entries included: the partly extracted file
        // is not kept.
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // The test passes when the process survives deleting the service while its extraction runs and
    // the archive still exists.
    void destroyingTheServiceStopsTheExtraction()
    {
        const QString room = newRoom();
        const QString archive = makeArchive(room, numberedEntries(400));
        auto* service = new JSInterface(nullptr);
        service->archiveUnzip("u1", archive, room + "/out");
        // Destroying a running thread object would end the process.
        delete service;
        QVERIFY(QFileInfo::exists(archive));
    }
};

// Provides the application object and event loop through which the extraction's queued events
// reach the page answers.
QTEST_MAIN(TestUnzip)
#include "tst_unzip.moc"
