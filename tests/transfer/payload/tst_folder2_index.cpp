/*
 * Builds folder indexes from small trees on disk and compares the returned descriptor, the cache
 * files and the stream read back from them with the source. Each test gets a fresh temporary
 * folder with the settings path inside it, so the cache folder starts out empty and the same task
 * id can be used again. An id that already has an index is refused, so a test that builds twice
 * takes a second id. A failed build is recognised by its error text, and the tests that fail
 * during the walk also check that no cache file stays behind.
 */
#include "folder2_fixture.h"
#include "stream_fixture.h"
#include "support/build_paths.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include "platform/running_sha256.h"
#include "transfer/payload/folder2_index.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace zoravi;
using zoravi::test::folderTaskId;

namespace {

// Missing files are left out, so the positions (.entries 0, .index 1, .dirs 2, .json 3) hold only
// when all four exist. The user is fixed at 1, as in the direct buildIndex calls below.
QStringList cacheFiles(const QString& id = folderTaskId)
{
    QStringList present;
    for (const char* suffix : {".entries", ".index", ".dirs", ".json"}) {
        const QString path = transfer::folder2::cacheFolder(1) + QLatin1Char('/') + id + QLatin1String(suffix);
        if (QFile::exists(path))
            present << path;
    }
    return present;
}

// Sets a folder's modification time well into the past, so that any change now moves it.
void ageFolder(const QString& path)
{
    struct utimbuf times {};
    times.actime = times.modtime = 1500000000;
    ::utime(QFile::encodeName(path).constData(), &times);
}

}  // namespace

class Folder2IndexTest : public QObject {
    Q_OBJECT

private slots:
    // The cache folder lies under the folder of the settings file, so the variable has to be set
    // before a test builds or asks for cacheFolder.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_settings = std::make_unique<test::ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", m_dir->filePath(QStringLiteral("settings/transfer.ini")).toUtf8());
    }

    // Reverse order of init: the override is dropped before the folder it points into is deleted.
    void cleanup()
    {
        m_settings.reset();
        m_dir.reset();
    }

    void buildsTheFileAndCachesOfATree()
    {
        const QString folder = m_dir->filePath(QStringLiteral("图案库"));
        test::makeSampleTree(folder);
        const transfer::File file = test::buildFolder(folder);
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        QCOMPARE(file.id, folderTaskId);
        // The payload's name is the folder's name plus a suffix, while path stays the source
        // folder itself.
        QCOMPARE(file.name, QStringLiteral("图案库.zoravi-folder-v2"));
        QCOMPARE(file.path, folder);
        QCOMPARE(file.manifest, transfer::folder2::cacheFolder(1) + QLatin1Char('/') + folderTaskId + ".json");
        QCOMPARE(cacheFiles().size(), 4);

        const QJsonObject manifest = QJsonDocument::fromJson(test::readBytes(file.manifest)).object();
        QCOMPARE(manifest.value("sha256").toString(), file.sha256);
        QCOMPARE(manifest.value("size").toInteger(), file.size);
        QCOMPARE(manifest.value("source").toString(), folder);
        const qint64 count = manifest.value("count").toInteger();
        QCOMPARE(count, 20);  // 4 folders and 16 files
        // The index holds a fixed 24 bytes per entry, here 20 * 24 = 480. Position 1 is the .index
        // file because the check above found all four caches.
        QCOMPARE(QFileInfo(cacheFiles().at(1)).size(), count * 24);

        // The stream the reader makes from these caches, checked by a script that walks the folder itself.
        const QByteArray stream = test::readFolderStream(file);
        QCOMPARE(qint64(stream.size()), file.size);
        const QString streamPath = m_dir->filePath(QStringLiteral("stream.bin"));
        QVERIFY(test::writeBytes(streamPath, stream));
        QProcess check;
        check.start(QStringLiteral("python3"),
                    {zoravi::test::testSourceFile("folder2_check.py"), folder, streamPath, file.sha256});
        QVERIFY(check.waitForFinished(zoravi::test::HangGuardMs));
        // Whatever the script writes to stderr is appended, so a Python traceback breaks the match
        // and appears in the failure text.
        QCOMPARE(QString::fromUtf8(check.readAllStandardOutput()).trimmed() + check.readAllStandardError(),
                 QStringLiteral("ok"));
    }

    void emptyFolderAndEmptyFile()
    {
        const QString folder = m_dir->filePath(QStringLiteral("empty"));
        QDir().mkpath(folder);
        transfer::File file = test::buildFolder(folder);
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        const QByteArray prefix = test::readFolderStream(file);
        QCOMPARE(qint64(prefix.size()), file.size);
        QVERIFY(prefix.startsWith("ZVFOLD2\n"));
        // The JSON starts at byte 12, after the 8-byte mark and a 4-byte length. With no entries
        // nothing follows it, so the whole rest can be parsed as one document.
        QCOMPARE(QJsonDocument::fromJson(prefix.mid(12)).object(),
                 (QJsonObject{{"bodySize", 0}, {"count", 0}, {"root", "empty"}, {"version", 2}}));
        const QStringList caches = cacheFiles();
        // Without entries both files are still created, with zero bytes, so a reader can expect
        // them to be there.
        QCOMPARE(QFileInfo(caches.at(0)).size(), 0);
        QCOMPARE(QFileInfo(caches.at(1)).size(), 0);
        const QByteArray dirs = test::readBytes(caches.at(2));
        // The .dirs file starts with a big-endian 32-bit length and then JSON. The length covers
        // the whole rest, so there is a single record: the folder itself, under the empty path,
        // although count is 0.
        QCOMPARE(qFromBigEndian<quint32>(dirs.constData()), quint32(dirs.size() - 4));
        QCOMPARE(QJsonDocument::fromJson(dirs.mid(4)).object().value("p").toString(), QString());

        const QString withFile = m_dir->filePath(QStringLiteral("one"));
        QDir().mkpath(withFile);
        // Characters that JSON writers may escape or not: the record is still the compact JSON of the entry.
        const QString name = QStringLiteral("zero \x7f\u2028é'&");
        QVERIFY(test::writeBytes(withFile + "/" + name, QByteArray()));
        // folderTaskId already has an index in this test, so the build needs another id or it
        // would be refused.
        file = test::buildFolder(withFile, QStringLiteral("1123456789abcdef0123456789abcdef"));
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        const QByteArray stream = test::readFolderStream(file);
        const QByteArray record = transfer::folder2::encodeRecord({{"p", name}, {"d", false}, {"s", 0}});
        // An empty file still has its record and its digest, here the digest of zero bytes
        // directly behind the record.
        QVERIFY(stream.endsWith(record + platform::RunningSha256::hash(QByteArray())));
    }

    // An empty expected text marks the row whose file name is not valid UTF-8. For that row
    // refusals compares only the start of the message, up to the parent folder "a/".
    void refusals_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("expected");
        QTest::newRow("link deep inside") << "link" << "目录包含不可读取项或链接：a/b/to-outside";
        QTest::newRow("pipe") << "fifo" << "目录包含不可读取项或链接：a/pipe";
        QTest::newRow("not UTF-8") << "bytes" << QString();
        QTest::newRow("cancelled") << "cancel" << "已取消文件夹准备";
    }

    // A readable file lies in the tree beside the bad item, so these rows also show that one such
    // item refuses the whole folder instead of being skipped.
    void refusals()
    {
        QFETCH(QString, setup);
        QFETCH(QString, expected);
        const QString folder = m_dir->filePath(QStringLiteral("src"));
        QVERIFY(QDir().mkpath(folder + "/a/b"));
        QVERIFY(test::writeBytes(folder + "/a/b/ok.tif", test::continuousTone(5000)));
        auto cancel = test::newCancelFlag();
        if (setup == "link")
            QVERIFY(QFile::link(m_dir->path(), folder + "/a/b/to-outside"));
        else if (setup == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(folder + "/a/pipe").constData(), 0600), 0);
        else if (setup == "bytes")
            QVERIFY(::close(::creat((QFile::encodeName(folder) + "/a/\xff\xfe.tif").constData(), 0600)) == 0);
        else if (setup == "cancel")
            cancel->store(true);
        const transfer::File file = transfer::folder2::buildIndex(folder, folderTaskId, 1, cancel, {});
        if (expected.isEmpty())
            QVERIFY(file.error.startsWith(QStringLiteral("目录路径过深或文件名不受支持：a/")));
        else
            QCOMPARE(file.error, expected);
        // A failed build must not look half usable: digest, manifest, size and name stay unset,
        // and no cache file remains for a later build under this id to trip over.
        QVERIFY(file.sha256.isEmpty() && file.manifest.isEmpty() && file.size == 0 && file.name.isEmpty());
        QVERIFY(cacheFiles().isEmpty());
    }

    void refusalsBeforeTheWalk()
    {
        const QString folder = m_dir->filePath(QStringLiteral("src"));
        QVERIFY(QDir().mkpath(folder));
        // The defaults are valid, so each call below changes one input and the refusal can be put
        // down to that input.
        const auto build = [](const QString& path, const QString& id = folderTaskId, qint64 user = 1) {
            return transfer::folder2::buildIndex(path, id, user, test::newCancelFlag(), {}).error;
        };
        const QString refused = QStringLiteral("所选文件夹不存在、名称不受支持或属于链接");
        QCOMPARE(build(folder, QStringLiteral("not-an-id")), refused);
        QCOMPARE(build(folder, folderTaskId, 0), refused);
        QCOMPARE(build(m_dir->filePath(QStringLiteral("missing"))), refused);
        QVERIFY(QFile::link(folder, m_dir->filePath(QStringLiteral("alias"))));
        QCOMPARE(build(m_dir->filePath(QStringLiteral("alias"))), refused);

        // The transfer state folder, a folder in it and a folder holding it.
        const QString cache = transfer::folder2::cacheFolder(1);
        // The folders must exist first, or the calls below would be refused as missing. A source
        // that holds the caches would contain the very files that the build writes.
        QVERIFY(QDir().mkpath(cache + "/inner"));
        const QString inCache = QStringLiteral("不能发送包含软件传输缓存的目录");
        QCOMPARE(build(cache), inCache);
        QCOMPARE(build(cache + "/inner"), inCache);
        QCOMPARE(build(m_dir->filePath(QStringLiteral("settings"))), inCache);

        // The refusals above used the same id and left no index, so this build works. The next one
        // finds its index and is refused instead of overwriting it.
        QVERIFY(build(folder).isEmpty());
        QCOMPARE(build(folder), QStringLiteral("目录索引已存在，请重新添加"));
    }

    void longNameKeepsTheWholeRoot()
    {
        // 250 UTF-16 units, two of them a character outside the basic plane at the cut.
        const QString name = QString(222, QLatin1Char('n')) + QString::fromUcs4(U"\U0001F33A") + QString(26, 'x');
        QCOMPARE(name.size(), 250);
        const QString folder = m_dir->filePath(name);
        QVERIFY(QDir().mkpath(folder));
        const transfer::File file = test::buildFolder(folder);
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        // The limit of 240 units less the 17 of the suffix leaves 223, and the last of those is
        // the first half of the pair. Dropping it leaves 222 letters; only the payload's name is
        // cut, while the root in the stream keeps its 250 units.
        QCOMPARE(file.name, QString(222, QLatin1Char('n')) + transfer::folder2SourceSuffix);
        const QByteArray stream = test::readFolderStream(file);
        QCOMPARE(QJsonDocument::fromJson(stream.mid(12)).object().value("root").toString(), name);
    }

    void fileCreatedWhileListed()
    {
        // Another program drops a file into a folder while the build lists it: the build must notice.
        const QString folder = m_dir->filePath(QStringLiteral("src"));
        const QString busy = folder + QStringLiteral("/busy");
        QVERIFY(QDir().mkpath(busy));
        for (int i = 0; i < 3; ++i)
            QVERIFY(test::writeBytes(busy + QStringLiteral("/f%1").arg(i), "x"));
        // Without the old time, the new file could arrive within the same clock tick as the
        // folder's last change, and the two times would be equal.
        ageFolder(busy);

        // Another program writes into the folder once the build has it open for listing.
        transfer::folder2::setListingHook([&](const QString& local) {
            // The hook receives the path relative to the source folder, so only the listing of
            // this one adds the file.
            if (local == QStringLiteral("busy"))
                test::writeBytes(busy + QStringLiteral("/arrived.tif"), "new");
        });
        // The hook outlives the call and holds a local string by reference. The guard clears it on
        // every way out, a failed check included, before that string is destroyed.
        const auto noHook = qScopeGuard([] { transfer::folder2::setListingHook({}); });
        const transfer::File file = transfer::folder2::buildIndex(folder, folderTaskId, 1, test::newCancelFlag(), {});
        QCOMPARE(file.error, QStringLiteral("读取过程中目录已改变，请重新添加：busy"));
        QVERIFY(cacheFiles().isEmpty());
    }

    void deepTreeUnderTheDefaultDescriptorLimit()
    {
        struct rlimit limit {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        // Only the soft limit changes; the hard one is kept so that the old value can be set
        // again. At 256 levels, a walk that held four descriptors per level would already reach
        // 1024.
        const struct rlimit usual {1024, limit.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &usual), 0);

        // 256 levels below the folder are the most a payload carries; one more is refused by name.
        const QString folder = m_dir->filePath(QStringLiteral("deep"));
        QString relative;
        QDir dir(folder);
        QVERIFY(dir.mkpath(QStringLiteral(".")));
        for (int level = 1; level <= 256; ++level) {
            // Grows along with the tree to 511 characters at level 256, and is needed at the end
            // to name the refused folder.
            relative += (relative.isEmpty() ? "" : "/") + QStringLiteral("d");
            QVERIFY(dir.mkdir(QStringLiteral("d")) && dir.cd(QStringLiteral("d")));
        }
        transfer::File file = test::buildFolder(folder);
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        const QByteArray stream = test::readFolderStream(file);
        // Records follow the header here, so it has to be cut to the length stored at byte 8;
        // parsing the rest of the stream as one document would fail.
        const QByteArray header = stream.mid(12, qFromBigEndian<quint32>(stream.constData() + 8));
        QCOMPARE(QJsonDocument::fromJson(header).object().value("count").toInteger(), 256);

        // The loop left dir in the deepest folder, so this adds level 257.
        QVERIFY(dir.mkdir(QStringLiteral("d")));
        file = transfer::folder2::buildIndex(folder, QStringLiteral("1123456789abcdef0123456789abcdef"), 1,
                                             test::newCancelFlag(), {});
        QCOMPARE(file.error, QStringLiteral("目录路径过深或文件名不受支持：%1").arg(relative + "/d"));
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<test::ScopedEnv> m_settings;
};

ZORAVI_TEST_GUILESS_MAIN(Folder2IndexTest)
#include "tst_folder2_index.moc"
