// The release package extractor on real archives: written byte by byte for the hostile cases and by libarchive's
// own writer for an ordinary one.
#include "support/scoped_locale.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/zip_writer.h"
#include "update/zip_extractor.h"
#include "update_fixtures.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

using namespace zoravi;
using test::ZipEntry;

// Lets QTest::addColumn() and QFETCH carry these types. The macro has to stand outside any
// namespace and before the first use, with the full type name.
Q_DECLARE_METATYPE(QList<zoravi::test::ZipEntry>)
Q_DECLARE_METATYPE(zoravi::update::ExtractLimits)

namespace {

// Hidden and System make dot files, broken links and special files show up too, so nothing an
// extractor leaves behind is missed. Links are listed but not entered.
QStringList listTree(const QString& root)
{
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    // The iterator promises no order, so the list is sorted to make two listings comparable.
    paths.sort();
    return paths;
}

// Uses lstat, so a link reports its own mode and not that of its target. The mask drops the file
// type but keeps setuid, setgid and sticky. A missing path gives 0, which looks like a file
// without any rights.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

QByteArray tone(int size, int seed)
{
    // Continuous-tone-like bytes: compressible, never constant.
    QByteArray bytes(size, Qt::Uninitialized);
    // The same size and seed always give the same bytes. With seed 1, byte 0 is 0 + 31 + 0 = 31
    // and byte 7 is 1 + 31 + 2 = 34; the mask wraps larger sums.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i / 7 + seed * 31 + (i % 251) / 3) & 0xff);
    return bytes;
}

ZipEntry file(const QByteArray& name, const QByteArray& data, bool deflate = false)
{
    ZipEntry entry;
    entry.name = name;
    entry.data = data;
    entry.deflate = deflate;
    return entry;
}

// The caller must end the name with a slash. The mode is the Unix folder type 040000 with rights
// 0755; a folder type on a name without the slash is one of the refused cases.
ZipEntry folder(const QByteArray& name)
{
    ZipEntry entry;
    entry.name = name;
    entry.unixMode = 040755;
    return entry;
}

}  // namespace

// m_outside is a member because its path is written into an archive by
// refusesHostileArchives_data() and looked at by refusesHostileArchives(), which are separate
// calls. The other folders live for one test run only.
class ZipExtractorTest : public QObject {
    Q_OBJECT

private slots:
    void unpacksGoodPackageWithPlainModes_data();
    void unpacksGoodPackageWithPlainModes();
    void executeBitOnlyAfterDigestMatches();
    void unpacksArchiveWrittenByLibarchive();
    void refusesHostileArchives_data();
    void refusesHostileArchives();
    void refusesLinkWrittenByLibarchive();
    void refusesExistingDestination();
    void cancelRemovesDestination();

private:
    // Where the archive's absolute name points: a folder of this test's own, so that what escapes is seen here.
    QTemporaryDir m_outside;
};

// The package holds a Chinese file name, and libarchive converts names by the current locale, so
// unpacking must also work in the plain C locale, which knows only ASCII.
void ZipExtractorTest::unpacksGoodPackageWithPlainModes_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::newRow("UTF-8 locale") << QByteArray("C.UTF-8");
    QTest::newRow("POSIX locale, as without LANG") << QByteArray("C");
}

void ZipExtractorTest::unpacksGoodPackageWithPlainModes()
{
    QFETCH(QByteArray, locale);
    const test::ScopedLocale scopedLocale(locale.constData());
    // A system without this locale fails here, rather than running the row under another one.
    QVERIFY(scopedLocale.valid());
    QTemporaryDir dir;
    // The program is packed deflated and the library stored, so both ways of reading contents are
    // covered.
    const QByteArray program = tone(200000, 1);
    const QByteArray library = tone(70000, 2);
    const QString archive = dir.filePath("package.zip");
    ZipEntry readme = file("读我.txt", "说明");
    // The same kind of name without this flag is refused, as a row of the hostile cases shows.
    readme.flags = 0x0800;  // UTF-8 name
    // There are no entries for native/build/account-login/ and native/lib/, so the extractor has
    // to create missing parent folders itself.
    QVERIFY(test::writeZip(archive, { folder("native/"), folder("native/build/"),
                                      file("native/build/account-login/KorvexZoravi-app", program, true),
                                      file("native/lib/libcore.so.1", library),
                                      file("native/lib/empty.txt", QByteArray()), readme }));
    const QString expanded = dir.filePath("expanded");
    const update::ExtractOutcome outcome = update::extractZip(archive, expanded);
    QVERIFY2(outcome.ok, qPrintable(outcome.reason));

    QFile exe(expanded + "/native/build/account-login/KorvexZoravi-app");
    QVERIFY(exe.open(QIODevice::ReadOnly));
    QCOMPARE(exe.readAll(), program);
    QFile lib(expanded + "/native/lib/libcore.so.1");
    QVERIFY(lib.open(QIODevice::ReadOnly));
    QCOMPARE(lib.readAll(), library);
    QCOMPARE(QFileInfo(expanded + "/native/lib/empty.txt").size(), 0);
    QVERIFY(QFileInfo(expanded + "/读我.txt").isFile());

    // The umask can only be read by setting it, so it is changed for a moment and put back at
    // once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const QString& path : listTree(expanded)) {
        const bool isFolder = QFileInfo(path).isDir();
        // With a umask of 022 folders get 0755 and files 0644; with 077 it would be 0700 and 0600.
        // Even the program has no execute bit at this stage.
        QCOMPARE(modeOf(path), (isFolder ? 0755 : 0644) & ~mask);
    }
    // listTree() does not list the root itself, so the destination folder is checked separately.
    QCOMPARE(modeOf(expanded), 0755 & ~mask);
}

void ZipExtractorTest::executeBitOnlyAfterDigestMatches()
{
    QTemporaryDir dir;
    const QByteArray program = tone(5000, 3);
    const QString archive = dir.filePath("package.zip");
    QVERIFY(test::writeZip(archive, { file("bin/KorvexZoravi-app", program, true), file("bin/helper", "#!/bin/sh\n") }));
    const QString expanded = dir.filePath("expanded");
    QVERIFY(update::extractZip(archive, expanded).ok);
    const QString exe = expanded + "/bin/KorvexZoravi-app";

    // One byte more in the digested data gives a different digest. The answer must be Mismatch,
    // and the file must remain without an execute bit.
    QCOMPARE(update::grantExecutableIfVerified(exe, test::sha256Hex(program + "x")), update::ExecutableCheck::Mismatch);
    QCOMPARE(modeOf(exe) & 0111, 0);
    QCOMPARE(update::grantExecutableIfVerified(expanded + "/bin/none", test::sha256Hex(program)),
             update::ExecutableCheck::Missing);
    QCOMPARE(update::grantExecutableIfVerified(exe, test::sha256Hex(program)), update::ExecutableCheck::Granted);
    // Only the owner's bit is required here; the test leaves open whether group and others get
    // theirs.
    QCOMPARE(modeOf(exe) & 0100, 0100);
    // The helper begins like a script, yet stays without the bit: the grant covers the one checked
    // file and not its neighbours.
    QCOMPARE(modeOf(expanded + "/bin/helper") & 0111, 0);

    // A link to the verified program is not the program.
    QVERIFY(QFile::link(exe, expanded + "/bin/alias"));
    // Reading through the link would give the right digest, so the refusal has to come from
    // looking at the link itself.
    QCOMPARE(update::grantExecutableIfVerified(expanded + "/bin/alias", test::sha256Hex(program)),
             update::ExecutableCheck::Missing);
}

void ZipExtractorTest::unpacksArchiveWrittenByLibarchive()
{
    // libarchive's writer streams entries with data descriptors, as packaging tools commonly do.
    QTemporaryDir dir;
    const QString archivePath = dir.filePath("package.zip");
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    QVERIFY(archive_write_open_filename(writer, QFile::encodeName(archivePath).constData()) == ARCHIVE_OK);
    // A large file, a small one in a nested folder and one of a single byte, none with a folder
    // entry before it.
    const QList<QPair<QByteArray, QByteArray>> files = { { "a/one.bin", tone(100000, 4) }, { "a/b/two.txt", "two" },
                                                         { "three", tone(1, 5) } };
    for (const auto& [name, data] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.constData());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 04755);  // setuid and exec bits the extractor must not take over
        archive_entry_set_size(entry, data.size());
        QCOMPARE(archive_write_header(writer, entry), ARCHIVE_OK);
        QCOMPARE(archive_write_data(writer, data.constData(), size_t(data.size())), la_ssize_t(data.size()));
        archive_entry_free(entry);
    }
    // Closing writes the central directory at the end of the ZIP file, so it must succeed before
    // the archive is read.
    QCOMPARE(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);

    const QString expanded = dir.filePath("expanded");
    const update::ExtractOutcome outcome = update::extractZip(archivePath, expanded);
    QVERIFY2(outcome.ok, qPrintable(outcome.reason));
    for (const auto& [name, data] : files) {
        QFile f(expanded + "/" + QString::fromUtf8(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), data);
        // The mask covers setuid, setgid, sticky and the three execute bits. Had the packed mode
        // 04755 been taken over, 04111 would remain here instead of 0.
        QCOMPARE(modeOf(f.fileName()) & 07111, 0);
    }
}

void ZipExtractorTest::refusesHostileArchives_data()
{
    QTest::addColumn<QList<ZipEntry>>("entries");
    QTest::addColumn<update::ExtractLimits>("limits");

    const update::ExtractLimits defaults;
    const QByteArray data = tone(3000, 6);
    // Puts a good file in front of the bad entry, so a refusal that comes only after writing has
    // begun must also clean up what was written. named() does the same for bad names.
    const auto with = [&](ZipEntry entry, auto change) {
        change(entry);
        return QList<ZipEntry>{ file("ok.txt", "fine"), entry };
    };
    const auto named = [&](const QByteArray& name) { return QList<ZipEntry>{ file("ok.txt", "fine"), file(name, data) }; };

    // From the destination staging/job/expanded this leads to staging/job, and the next row ends
    // there too. Both places are inside the tree that the test compares.
    QTest::newRow("parent element") << named("../escaped") << defaults;
    QTest::newRow("parent inside path") << named("a/../../escaped") << defaults;
    QTest::newRow("absolute") << named(QFile::encodeName(m_outside.filePath("escaped"))) << defaults;
    QTest::newRow("dot element first") << named("./x") << defaults;
    QTest::newRow("dot element inside") << named("a/./x") << defaults;
    // Windows strips dots and blanks from the end of a name, so "x." would turn into "x" and could
    // collide with another file.
    QTest::newRow("trailing dot") << named("x.") << defaults;
    QTest::newRow("trailing blank") << named("x ") << defaults;
    QTest::newRow("folder ending in dot") << named("a./x") << defaults;
    // A backslash is an ordinary character in a Linux file name but a separator on Windows, where
    // this name would climb out of the destination.
    QTest::newRow("backslash separator") << named("a\\..\\..\\escaped") << defaults;
    QTest::newRow("colon") << named("c:escaped") << defaults;
    QTest::newRow("control character") << named("a\nb") << defaults;
    QTest::newRow("empty element") << named("a//b") << defaults;
    // The bytes are valid UTF-8, but without flag 0x0800 the archive does not say so, and the name
    // could be read differently elsewhere.
    QTest::newRow("non-ASCII without UTF-8 flag") << named("\xe8\xaf\xbb.txt") << defaults;
    QTest::newRow("duplicate") << QList<ZipEntry>{ file("a/x", "1"), file("a/x", "2") } << defaults;
    QTest::newRow("file and folder of one name") << QList<ZipEntry>{ file("a", "1"), folder("a/") } << defaults;
    // The name "a" would have to be a file and a folder at once.
    QTest::newRow("file used as folder") << QList<ZipEntry>{ file("a", "1"), file("a/b", "2") } << defaults;
    // 0120000 is the Unix link type, and a ZIP file keeps the link's target as the entry's
    // contents.
    QTest::newRow("symbolic link") << with(file("link", "/etc/passwd"), [](ZipEntry& e) { e.unixMode = 0120777; })
                                   << defaults;
    // 010000 is the Unix type of a named pipe; the remaining 0644 are its rights.
    QTest::newRow("fifo") << with(file("pipe", ""), [](ZipEntry& e) { e.unixMode = 010644; }) << defaults;
    QTest::newRow("folder type without slash") << with(file("dir", ""), [](ZipEntry& e) { e.unixMode = 040755; })
                                               << defaults;
    QTest::newRow("folder with content") << with(folder("dir/"), [&](ZipEntry& e) { e.data = data; }) << defaults;
    QTest::newRow("encrypted") << with(file("secret", data), [](ZipEntry& e) { e.flags = 1; }) << defaults;
    // 0x41 is bit 0, encrypted, together with bit 6, strong encryption.
    QTest::newRow("strong encryption") << with(file("secret", data), [](ZipEntry& e) { e.flags = 0x41; })
                                       << defaults;
    QTest::newRow("bzip2 method") << with(file("packed", data), [](ZipEntry& e) { e.method = 12; }) << defaults;
    QTest::newRow("AES method") << with(file("packed", data), [](ZipEntry& e) { e.method = 99; }) << defaults;
    // A ZIP file names each entry twice, in the central directory and in the local header. When
    // the two differ, a check of one says nothing about a reader that uses the other.
    QTest::newRow("local name differs") << with(file("harmless", data), [](ZipEntry& e) { e.localName = "../escaped"; })
                                        << defaults;
    QTest::newRow("local name differs in case") << with(file("name", data), [](ZipEntry& e) { e.localName = "NAME"; })
                                                << defaults;
    // The entry claims 2000 bytes but inflates to 3000. The next rows claim 3001 for deflated data
    // and 2999 for stored data.
    QTest::newRow("deflated size understated")
        << with(file("big", data, true), [&](ZipEntry& e) { e.size = quint32(data.size() - 1000); }) << defaults;
    QTest::newRow("deflated size overstated")
        << with(file("big", data, true), [&](ZipEntry& e) { e.size = quint32(data.size() + 1); }) << defaults;
    QTest::newRow("stored size understated")
        << with(file("big", data), [&](ZipEntry& e) { e.size = quint32(data.size() - 1); }) << defaults;
    // The central directory tells the true 3000 bytes, and only the local header says 10.
    QTest::newRow("local size lies") << with(file("big", data, true), [&](ZipEntry& e) { e.localSize = 10; })
                                     << defaults;
    QTest::newRow("stored bad CRC") << with(file("data", data), [](ZipEntry& e) { e.crc = 0x12345678; }) << defaults;
    QTest::newRow("deflated bad CRC") << with(file("data", data, true), [](ZipEntry& e) { e.crc = 0x12345678; })
                                      << defaults;

    // 513 entries must exceed the default limit. One is then removed, and the remaining 512 are
    // tried against a limit of 511.
    QList<ZipEntry> many;
    for (int i = 0; i < 513; ++i)
        many << file("f" + QByteArray::number(i), "x");
    QTest::newRow("513 entries") << many << defaults;
    many.removeLast();
    update::ExtractLimits fewer;
    fewer.maxEntries = 511;
    QTest::newRow("over an entry limit") << many << fewer;
    QTest::newRow("no entries") << QList<ZipEntry>{} << defaults;

    update::ExtractLimits small;
    // The entry has 3000 bytes, one more than allowed. The row keeps its own copy of the limits,
    // so changing them below does not affect it.
    small.maxEntryBytes = 2999;
    QTest::newRow("entry over the size cap") << named("big") << small;
    small.maxEntryBytes = 3000;
    // Each entry now fits its own cap, but "fine" adds 4 bytes to the 3000, and 3004 is one over
    // the total.
    small.maxTotalBytes = 3003;
    QTest::newRow("total over the size cap") << named("big") << small;
}

void ZipExtractorTest::refusesHostileArchives()
{
    QFETCH(QList<ZipEntry>, entries);
    QFETCH(update::ExtractLimits, limits);

    QTemporaryDir dir;
    // Two folder levels above the destination keep entries that climb with ".." inside the
    // temporary folder, where the listing can see them.
    QVERIFY(QDir(dir.path()).mkpath("staging/job"));
    QVERIFY(test::writeFile(dir.filePath("staging/job/package.zip"), test::zipArchive(entries)));
    const QStringList before = listTree(dir.path());

    const QString expanded = dir.filePath("staging/job/expanded");
    const update::ExtractOutcome outcome = update::extractZip(dir.filePath("staging/job/package.zip"), expanded,
                                                              nullptr, limits);
    QVERIFY(!outcome.ok);
    QVERIFY(!outcome.reason.isEmpty());
    // Any reason passes the test, so this output is where to see whether a row was refused for the
    // cause it is named after.
    qInfo("%s", qPrintable(outcome.reason));
    // The listing must be unchanged as a whole: the destination is gone again, and nothing was
    // added beside it.
    QCOMPARE(listTree(dir.path()), before);
    // Without this an empty listing would prove nothing, since the folder might never have been
    // made.
    QVERIFY(m_outside.isValid());
    QCOMPARE(listTree(m_outside.path()), QStringList());
}

void ZipExtractorTest::refusesLinkWrittenByLibarchive()
{
    QTemporaryDir dir;
    const QString archivePath = dir.filePath("package.zip");
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    QVERIFY(archive_write_open_filename(writer, QFile::encodeName(archivePath).constData()) == ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    // Name and location are ordinary, so the link type is all there is to refuse.
    archive_entry_set_pathname(entry, "native/lib/libcore.so");
    archive_entry_set_filetype(entry, AE_IFLNK);
    archive_entry_set_perm(entry, 0777);
    archive_entry_set_symlink(entry, "/etc/shadow");
    QCOMPARE(archive_write_header(writer, entry), ARCHIVE_OK);
    archive_entry_free(entry);
    QCOMPARE(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);

    const update::ExtractOutcome outcome = update::extractZip(archivePath, dir.filePath("expanded"));
    QVERIFY(!outcome.ok);
    QVERIFY(!QFileInfo::exists(dir.filePath("expanded")));
}

void ZipExtractorTest::refusesExistingDestination()
{
    QTemporaryDir dir;
    QVERIFY(test::writeZip(dir.filePath("package.zip"), { file("x", "new") }));
    QVERIFY(test::writeFile(dir.filePath("expanded/x"), "old"));
    // The extractor neither merges into an existing folder nor replaces it, and the old contents
    // must survive the refusal.
    QVERIFY(!update::extractZip(dir.filePath("package.zip"), dir.filePath("expanded")).ok);
    QFile kept(dir.filePath("expanded/x"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("old"));
    // A link in the destination's place is not followed either.
    QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("linked")));
    // The link's target does not exist, so a plain existence check, which follows links, would
    // call the destination free.
    QVERIFY(!update::extractZip(dir.filePath("package.zip"), dir.filePath("linked")).ok);
    QVERIFY(!QFileInfo::exists(dir.filePath("elsewhere")));
}

void ZipExtractorTest::cancelRemovesDestination()
{
    QTemporaryDir dir;
    QVERIFY(test::writeZip(dir.filePath("package.zip"), { file("a/x", tone(300000, 7), true) }));
    // The flag is set before the call, so the result does not depend on timing and no second
    // thread is needed.
    std::atomic_bool cancel{ true };
    const update::ExtractOutcome outcome = update::extractZip(dir.filePath("package.zip"), dir.filePath("expanded"),
                                                              &cancel);
    QVERIFY(!outcome.ok);
    QVERIFY(!QFileInfo::exists(dir.filePath("expanded")));
}

ZORAVI_TEST_GUILESS_MAIN(ZipExtractorTest)
#include "tst_zip_extractor.moc"
