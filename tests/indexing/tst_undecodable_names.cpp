// GBK-named files and folders (raw bytes, not UTF-8) through the drive index: found by the names they are shown
// under, kept by the presence check, reported by the change monitor, always under their exact bytes.
#include "index_test_support.h"
#include "indexing/fixed_drive_index.h"
#include "indexing/folder_search.h"
#include "indexing/path_presence.h"
#include "indexing/recursive_file_monitor.h"
#include "platform/file_name_codec.h"
#include "scoped_cache_directory.h"

#include "support/fake_inotify.h"
#include "support/raw_names.h"
#include "support/test_main.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace zoravi;

namespace {

// Turns shown paths back into the bytes used on disk. Comparing bytes instead of strings proves
// that a name survived decoding and encoding without loss, even where its text is only a rendering
// of bytes that are not UTF-8.
QByteArrayList encoded(const QStringList& paths)
{
    QByteArrayList out;
    for (const QString& path : paths)
        out.append(platform::encodeFileName(path));
    return out;
}

}  // namespace

// The cases cover three separate routes to such a name: the drive index, the direct folder search
// and the change monitor. Paths are built as raw bytes and handed over as strings, and results are
// turned back into bytes before they are compared.
class TestUndecodableNames : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each case and cleanup after it, also when the case failed. The
    // reset there matters for order: assigning over a live object would construct the new one
    // before destroying the old.
    void init() { cacheDirectory = std::make_unique<test::ScopedCacheDirectory>(); }
    void cleanup() { cacheDirectory.reset(); }

    void indexFindsKeepsAndFollowsThem()
    {
        test::RawTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        const QByteArray folder = root + '/' + test::gbkPattern;
        const QByteArray floral = folder + '/' + test::gbkFlower + " floral.png";
        QVERIFY(test::makeRawFolder(folder));
        QVERIFY(test::writeRawFile(floral));
        QVERIFY(test::writeRawFile(root + "/plain floral.png"));

        // The callback refers to dir, which is declared earlier and therefore outlives the index.
        FixedDriveIndex index(nullptr, [&] { return QStringList { dir.path() }; }, 0, 900000);
        index.start();
        // The search waits for the index to become available, so that its first answer already
        // covers all the files written above.
        QTRY_VERIFY_WITH_TIMEOUT(index.isAvailable(), zoravi::test::HangGuardMs);
        test::ResultReceiver receiver;
        index.search("floral", true, receiver.callback());
        QTRY_VERIFY(receiver.answer());
        // The comparison includes the order, and the next statement relies on it: the file in the
        // GBK folder comes last.
        QCOMPARE(encoded(receiver.answer()->results), QByteArrayList({ root + "/plain floral.png", floral }));
        // Kept as a copy, because the receiver's answer is replaced once the live changes arrive,
        // and the path is needed again after its file is gone.
        const QString floralPath = receiver.answer()->results.last();
        QVERIFY(!isPathMissing(floralPath));

        // Live changes in the GBK folder arrive under their own bytes; the removed file leaves the results.
        const QByteArray fresh = folder + '/' + test::gbkFlower + " floral fresh.tif";
        QVERIFY(test::writeRawFile(fresh));
        QVERIFY(::unlink(floral.constData()) == 0);
        // No second search is started: the same receiver gets updated answers. The two changes may
        // arrive one at a time, so the condition is retried until the new file is in and the
        // removed one is out.
        QTRY_VERIFY_WITH_TIMEOUT(encoded(receiver.answer()->results)
                                     == QByteArrayList({ root + "/plain floral.png", fresh }),
                                 zoravi::test::HangGuardMs);
        QVERIFY(isPathMissing(floralPath));
        QVERIFY(!isPathMissing(receiver.answer()->results.last()));

        // The Chinese part of the name, as the gallery shows it, finds it too.
        test::ResultReceiver chinese;
        index.search(QStringLiteral("花"), true, chinese.callback());
        QTRY_VERIFY(chinese.answer());
        // Only the fresh file is left to match, as the other file with this character in its name
        // was removed above.
        QCOMPARE(encoded(chinese.answer()->results), QByteArrayList { fresh });
    }

    // The search of a shown folder outside the index, started in the GBK folder itself.
    void directorySearchFindsThem()
    {
        test::RawTemporaryDir dir;
        const QByteArray folder = QFile::encodeName(dir.path()) + '/' + test::gbkPattern;
        const QByteArray inner = folder + '/' + test::gbkFlower;
        QVERIFY(test::makeRawFolder(folder));
        QVERIFY(test::makeRawFolder(inner));
        QVERIFY(test::writeRawFile(inner + "/floral.tif"));
        QVERIFY(test::writeRawFile(folder + "/stripe.tif"));
        QVERIFY(test::writeRawFile(inner + '/' + test::gbkFlower + ".tif"));

        FolderSearch search;
        test::ResultReceiver receiver;
        // The start folder is itself undecodable, so its decoded form has to lead back to the same
        // bytes on disk. FLORAL finds floral.tif regardless of case; the two other files do not
        // contain the word.
        search.search(platform::decodeFileName(folder), "FLORAL", false, receiver.callback());
        QTRY_VERIFY_WITH_TIMEOUT(receiver.answer(), zoravi::test::HangGuardMs);
        QVERIFY(receiver.answer()->usable);
        QCOMPARE(encoded(receiver.answer()->results), QByteArrayList { inner + "/floral.tif" });

        test::ResultReceiver chinese;
        search.search(platform::decodeFileName(folder), QStringLiteral("花"), false, chinese.callback());
        QTRY_VERIFY_WITH_TIMEOUT(chinese.answer(), zoravi::test::HangGuardMs);
        // The match is on the file's own name. floral.tif lies in a folder named with the same
        // character and still stays out.
        QCOMPARE(encoded(chinese.answer()->results), QByteArrayList { inner + '/' + test::gbkFlower + ".tif" });
    }

    void monitorReportsExactBytes()
    {
        test::FakeInotify kernel(16);  // watches of the test's own, whatever other programs of the user hold
        test::RawTemporaryDir dir;
        const QByteArray folder = QFile::encodeName(dir.path()) + '/' + test::gbkPattern;
        QVERIFY(test::makeRawFolder(folder));
        RecursiveFileMonitor monitor;
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        monitor.start({ dir.path() }, {}, false);
        // The file is written only after the root is ready, since a change made before the watches
        // exist could go unnoticed.
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));

        const QByteArray file = folder + '/' + test::gbkFlower + ".psd";
        QVERIFY(test::writeRawFile(file));
        QTRY_VERIFY(!changed.isEmpty());
        // Changes may be spread over several signals, so the paths of all recorded calls are
        // gathered before looking for the file.
        QByteArrayList reported;
        for (const QList<QVariant>& call : changed)
            reported += encoded(call.at(0).toStringList());
        // Shown as hex on failure, because the raw bytes would not be readable as text.
        QVERIFY2(reported.contains(file), reported.join(' ').toHex(' ').constData());
    }

private:
    std::unique_ptr<test::ScopedCacheDirectory> cacheDirectory;
};

ZORAVI_TEST_MAIN(TestUndecodableNames)
#include "tst_undecodable_names.moc"
