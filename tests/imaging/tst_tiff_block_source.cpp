// The TIFF block source and the large-TIFF preview path: read guards, file-change detection, the factories'
// reports, the parallel path, concurrent reads, the preview from a source, and the direct mapping of contiguous
// RGB files (also when another program truncates the file under it).
#include "debug_event_collector.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_layout.h"
#include "imaging/tiff_parallel_render.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <numeric>
#include <thread>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// Fields not set here keep TiffFixture's defaults. With 8 rows a strip, a height of 20 gives
// strips of 8, 8 and 4 rows; the strip tests below count on the shorter last one.
TiffFixture rgbFixture(int width, int height)
{
    TiffFixture f;
    f.width = width;
    f.height = height;
    f.rowsPerStrip = 8;
    return f;
}

// Turns the RGB fixture into a four-sample one with the same strips. Passing false for the profile
// makes the kind of file that openTiffBlockSource refuses and openCmykTiffSource takes.
TiffFixture cmykFixture(int width, int height, bool profile = true)
{
    TiffFixture f = rgbFixture(width, height);
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.samplesPerPixel = 4;
    if (profile)
        f.iccProfile = ghostscriptProfile("default_cmyk.icc");
    return f;
}

// Records what renderSourcePreview asks for.
class RecordingSource final : public RasterSource {
public:
    explicit RecordingSource(QSize size) : m_size(size) {}
    QSize size() const override { return m_size; }
    // Returns an image of the requested size with its pixels uninitialised, so callers may compare
    // its size but not its content.
    QImage read(const QRect& region, const QSize& outputSize, const std::shared_ptr<std::atomic<bool>>&) const override
    {
        lastRegion = region;
        lastOutput = outputSize;
        return QImage(outputSize, QImage::Format_RGB888);
    }
    // Mutable because read() is const in the interface and still has to note its arguments.
    mutable QRect lastRegion;
    mutable QSize lastOutput;

private:
    QSize m_size;
};

// Rewrites the strip tables of a little-endian classic TIFF written by writeSparseTiff or libtiff, in place.
bool rewriteStripTables(const QString& path, const TiffBlocks& from, const TiffBlocks& to)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    // Writes each value as four little-endian bytes, so 0x1234 becomes 34 12 00 00. A table the
    // file stores in another width would not match, and the function then returns false.
    auto encode = [](const QList<quint64>& values) {
        QByteArray data;
        for (quint64 v : values)
            for (int i = 0; i < 4; ++i)
                data.append(char((v >> (8 * i)) & 0xff));
        return data;
    };
    for (const auto& [old, replacement] : { std::pair { encode(from.offsets), encode(to.offsets) },
                                             std::pair { encode(from.byteCounts), encode(to.byteCounts) } }) {
        // The table is found by its bytes, not through the directory; three strips give a 12-byte
        // pattern. The last match is taken, so an equal run of bytes earlier in the file is left
        // alone.
        const qsizetype at = bytes.lastIndexOf(old);
        if (at < 0)
            return false;
        // Both lists must have the same length. The replacement then covers exactly the old bytes,
        // and no other offset in the file moves.
        bytes.replace(at, old.size(), replacement);
    }
    // readAll() left the position at the end, so without the seek the new content would be
    // appended. The QFile closes on return, which flushes it before the caller opens the path
    // again.
    return file.seek(0) && file.write(bytes) == bytes.size();
}

}  // namespace

// Qt Test runs the private slots as separate tests. Those that need files make their own temporary
// directory, so none depends on what another left behind.
class TiffBlockSourceTest : public QObject {
    Q_OBJECT

private slots:
    void readGuards()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("big.tif");
        QCOMPARE(writeSparseTiff(path, rgbFixture(4100, 2100)), QString());
        QSize size;
        // Starts as true, so the check for false below shows that the factory wrote the value.
        bool cmyk = true;
        auto source = openTiffBlockSource(path, &size, &cmyk);
        QVERIFY(source);
        QCOMPARE(size, QSize(4100, 2100));
        QVERIFY(!cmyk);
        QCOMPARE(source->size(), QSize(4100, 2100));
        QCOMPARE(source->format(), QImage::Format_RGB888);

        // The region ends exactly at the image's last column and row: 4000 + 100 = 4100 and 2000 +
        // 100 = 2100. The next read is one column wider and is refused.
        QCOMPARE(source->read(QRect(4000, 2000, 100, 100), QSize(50, 50), nullptr).size(), QSize(50, 50));
        QVERIFY(source->read(QRect(4000, 2000, 101, 100), QSize(50, 50), nullptr).isNull());
        QVERIFY(source->read(QRect(-1, 0, 100, 100), QSize(50, 50), nullptr).isNull());
        // The output may not be larger than the region in either direction: 101 columns from 100
        // are refused here, and 101 rows from 100 on the next line.
        QVERIFY(source->read(QRect(0, 0, 100, 100), QSize(101, 50), nullptr).isNull());
        QVERIFY(source->read(QRect(0, 0, 100, 100), QSize(50, 101), nullptr).isNull());
        QVERIFY(source->read(QRect(0, 0, 100, 100), QSize(0, 50), nullptr).isNull());
        QVERIFY(source->read(QRect(10, 10, 0, 5), QSize(1, 1), nullptr).isNull());
        // At most 32 MiB of output at four bytes a pixel.
        QCOMPARE(source->read(QRect(0, 0, 4096, 2048), QSize(4096, 2048), nullptr).size(), QSize(4096, 2048));
        // 4096 x 2048 x 4 is 33,554,432 bytes, exactly 32 MiB, and one more row adds 16,384. The
        // region still lies inside the 2100 rows of the image, so it is the output size that gets
        // this read refused.
        QVERIFY(source->read(QRect(0, 0, 4096, 2049), QSize(4096, 2049), nullptr).isNull());

        // The flag is set before the read begins, so the result does not depend on timing.
        auto cancel = std::make_shared<std::atomic<bool>>(true);
        QVERIFY(source->read(QRect(0, 0, 100, 100), QSize(50, 50), cancel).isNull());
        // Starts as a non-null image, so a null one afterwards can only have come from the read.
        QImage fromStoppedThread(1, 1, QImage::Format_RGB888);
        std::unique_ptr<QThread> thread(QThread::create([&] {
            // Waits until the request has arrived, so the read starts on a thread that is already
            // interrupted, however the two threads are scheduled.
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(1);
            fromStoppedThread = source->read(QRect(0, 0, 100, 100), QSize(50, 50), nullptr);
        }));
        thread->start();
        // Has to follow start(), because Qt ignores an interruption request on a thread that is
        // not running.
        thread->requestInterruption();
        // The wait also orders the two threads: fromStoppedThread may be looked at here once the
        // worker has finished writing it.
        QVERIFY(thread->wait(zoravi::test::HangGuardMs));
        QVERIFY(fromStoppedThread.isNull());
    }

    void aChangedFileIsNoLongerRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.tif");
        QCOMPARE(writeTiff(path, rgbFixture(64, 40)), QString());
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        QVERIFY(!source->read(QRect(0, 0, 64, 40), QSize(32, 20), nullptr).isNull());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // A minute ahead is far more than the time resolution of any common file system, so the
        // new time surely differs from the one the source saw when it opened the file.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        file.close();
        QVERIFY(source->read(QRect(0, 0, 64, 40), QSize(32, 20), nullptr).isNull());
        // Rewritten with the same size and content: still a different file to the source.
        auto reopened = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(reopened);
        QCOMPARE(writeTiff(path, rgbFixture(64, 40)), QString());
        QFile again(path);
        QVERIFY(again.open(QIODevice::ReadWrite));
        // The reopened source saw a time about 60 seconds ahead; 120 seconds differs from that as
        // well. Size and content match, so they cannot give the change away.
        QVERIFY(again.setFileTime(QDateTime::currentDateTime().addSecs(120), QFileDevice::FileModificationTime));
        again.close();
        QVERIFY(reopened->read(QRect(0, 0, 64, 40), QSize(32, 20), nullptr).isNull());
    }

    void factoriesReportSizeAndCmyk()
    {
        QTemporaryDir dir;
        TiffFixture sixteen = rgbFixture(30, 20);
        sixteen.bitsPerSample = 16;
        QCOMPARE(writeTiff(dir.filePath("16.tif"), sixteen), QString());
        QCOMPARE(writeTiff(dir.filePath("plain.tif"), cmykFixture(30, 20, false)), QString());
        QCOMPARE(writeTiff(dir.filePath("profiled.tif"), cmykFixture(30, 20)), QString());
        QFile junk(dir.filePath("junk.tif"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not a tiff at all");
        junk.close();

        QSize size;
        // The two flags start at the opposite of what the 16-bit RGB file should report, so a
        // factory that left them alone would fail the checks.
        bool cmyk = true;
        bool deep = false;
        QVERIFY(openTiffBlockSource(dir.filePath("16.tif"), &size, &cmyk, &deep));
        QVERIFY(deep);
        QCOMPARE(size, QSize(30, 20));
        QVERIFY(!cmyk);
        QVERIFY(!openCmykTiffSource(dir.filePath("16.tif")));

        // The file is refused, but cmyk is still reported. A caller can tell from it that
        // openCmykTiffSource is the one to try next.
        QVERIFY(!openTiffBlockSource(dir.filePath("plain.tif"), &size, &cmyk));
        QVERIFY(cmyk);
        auto plain = openCmykTiffSource(dir.filePath("plain.tif"));
        QVERIFY(plain);
        const QImage white = plain->read(QRect(0, 0, 30, 20), QSize(30, 20), nullptr);
        QVERIFY(!white.isNull());

        QVERIFY(openTiffBlockSource(dir.filePath("profiled.tif"), &size, &cmyk));
        QVERIFY(cmyk);
        QVERIFY(!openCmykTiffSource(dir.filePath("profiled.tif")));

        // A valid size goes in and cmyk is still true from the profiled file, so the checks below
        // show that a failed open resets both.
        size = QSize(5, 5);
        QVERIFY(!openTiffBlockSource(junk.fileName(), &size, &cmyk));
        QCOMPARE(size, QSize(-1, -1));
        QVERIFY(!cmyk);
        // The output pointers may be null, also when opening fails.
        QVERIFY(!openTiffBlockSource(dir.filePath("missing.tif"), nullptr, nullptr));
    }

    void largeCmykRegionsRenderInParallel()
    {
        // Set, so that a one-processor machine takes the same path.
        tiff_detail::setAvailableRenderThreadsForTesting(4);
        // A failing check returns from the test early; the guard still runs then and keeps the
        // setting from leaking into later tests.
        const auto restore = qScopeGuard([] { tiff_detail::setAvailableRenderThreadsForTesting(0); });
        QTemporaryDir dir;
        const QString path = dir.filePath("c.tif");
        QCOMPARE(writeTiff(path, cmykFixture(400, 300)), QString());
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        {
            DebugEventCollector events;
            // 256 x 128 is 32,768 source pixels, scaled down to three output rows; three parallel
            // render events are expected for them.
            QVERIFY(!source->read(QRect(0, 0, 256, 128), QSize(64, 3), nullptr).isNull());
            events.waitFor(3);
            QCOMPARE(events.matching("tiff_block_source:render-parallel").size(), 3);
            QVERIFY(events.matching("tiff_block_source:render").isEmpty());
        }
        {
            // A new collector, so that the events of the block above are not counted here.
            DebugEventCollector events;
            // 255 x 300 is 76,500 pixels, more than twice the region above, yet it takes the other
            // path. The total number of pixels is therefore not what selects parallel rendering.
            QVERIFY(!source->read(QRect(0, 0, 255, 300), QSize(64, 3), nullptr).isNull());
            // Wait for the render events themselves.
            QTRY_COMPARE_WITH_TIMEOUT(events.matching("tiff_block_source:render").size(), 3, zoravi::test::HangGuardMs);
        }
    }

    void concurrentReadsAgree()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("t.tif");
        TiffFixture f = cmykFixture(300, 200);
        f.compression = COMPRESSION_LZW;
        f.tileSize = QSize(64, 64);
        QCOMPARE(writeTiff(path, f), QString());
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        // None of these regions lines up with the 64 x 64 tiles of the file, and the last one
        // overlaps the other three, so several threads need the same tiles at the same time.
        const QList<QRect> tiles { QRect(0, 0, 100, 100), QRect(100, 0, 100, 100), QRect(200, 100, 100, 100),
                                   QRect(50, 50, 200, 150) };
        QList<QImage> expected;
        // These reads run one after another before any thread starts and give the images that the
        // concurrent ones must match.
        for (const QRect& tile : tiles)
            expected.append(source->read(tile, tile.size() / 2, nullptr));
        // Sized before the threads start: 4 regions times 4 gives 16 slots, and each thread
        // assigns only its own. Growing the list meanwhile would move elements that other threads
        // are writing.
        QList<QImage> results(tiles.size() * 4);
        std::vector<std::thread> threads;
        // The region is picked by i modulo 4, so threads 0, 4, 8 and 12 read the same one.
        for (qsizetype i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] { results[i] = source->read(tiles[i % tiles.size()], tiles[i % tiles.size()].size() / 2, nullptr); });
        for (std::thread& thread : threads)
            thread.join();
        for (qsizetype i = 0; i < results.size(); ++i)
            QVERIFY(results[i] == expected[i % tiles.size()]);
    }

    void previewFromASource()
    {
        QVERIFY(renderSourcePreview(nullptr, QSize(2560, 2560)).isNull());
        auto small = std::make_shared<RecordingSource>(QSize(2000, 1000));
        QVERIFY(renderSourcePreview(small, QSize(0, 2560)).isNull());
        // The image already fits the box and is not enlarged.
        QCOMPARE(renderSourcePreview(small, QSize(2560, 2560)).size(), QSize(2000, 1000));
        QCOMPARE(small->lastRegion, QRect(0, 0, 2000, 1000));
        auto wide = std::make_shared<RecordingSource>(QSize(40000, 10000));
        // The width sets the scale: 40000 / 2560 is 15.625, and 10000 / 15.625 is 640.
        QCOMPARE(renderSourcePreview(wide, QSize(2560, 2560)).size(), QSize(2560, 640));
        QCOMPARE(wide->lastRegion, QRect(0, 0, 40000, 10000));
    }

    void tiffPreviewPaths()
    {
        QTemporaryDir dir;
        QImage preview;
        QImage full;
        std::shared_ptr<const FullImageMemory> owner;
        QVERIFY(!tiffPreview(dir.filePath("x.tif"), QSize(20000, 15001), QSize(2560, 2560), &preview, &full, &owner));
        QVERIFY(!tiffPreview(dir.filePath("x.tif"), QSize(100, 100), QSize(2560, 2560), nullptr, &full, &owner));

        // Profiled CMYK: the streaming decoder leaves it to the block source.
        QCOMPARE(writeTiff(dir.filePath("cmyk.tif"), cmykFixture(3000, 40)), QString());
        QVERIFY(tiffPreview(dir.filePath("cmyk.tif"), QSize(3000, 40), QSize(2560, 2560), &preview, &full, &owner));
        // 40 x 2560 / 3000 is 34.13, rounded to 34 rows.
        QCOMPARE(preview.size(), QSize(2560, 34));
        QVERIFY(full.isNull() && !owner);

        // Compressed RGB: previewed, never mapped.
        TiffFixture lzw = rgbFixture(3000, 40);
        lzw.compression = COMPRESSION_LZW;
        QCOMPARE(writeTiff(dir.filePath("lzw.tif"), lzw), QString());
        // Cleared because the CMYK preview above has the same 2560 x 34 size and would otherwise
        // satisfy the size check.
        preview = QImage();
        QVERIFY(tiffPreview(dir.filePath("lzw.tif"), QSize(3000, 40), QSize(2560, 2560), &preview, &full, &owner));
        QCOMPARE(preview.size(), QSize(2560, 34));
        QVERIFY(full.isNull() && !owner);
    }

    void mapsContiguousRgbFiles()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("raw.tif");
        TiffFixture f = rgbFixture(3000, 45);
        // Gives the file a resolution, so that comparing the full image with the preview further
        // down covers a value taken from the file.
        f.resolutionUnit = RESUNIT_INCH;
        f.xResolution = 300;
        f.yResolution = 300;
        QCOMPARE(writeTiff(path, f), QString());
        QImage preview;
        QImage full;
        std::shared_ptr<const FullImageMemory> owner;
        QVERIFY(tiffPreview(path, QSize(3000, 45), QSize(2560, 2560), &preview, &full, &owner));
        QCOMPARE(preview.size(), QSize(2560, 38));
        QVERIFY(owner);
        QCOMPARE(full.size(), QSize(3000, 45));
        QCOMPARE(full.format(), QImage::Format_RGB888);
        // 3000 pixels of 3 bytes, the row length in the file itself, with no padding between rows.
        QCOMPARE(full.bytesPerLine(), 9000);
        QCOMPARE(full.dotsPerMeterX(), preview.dotsPerMeterX());
        std::vector<uchar> row(9000);
        // Row 44 is the last one and lies in the short sixth strip (rows 40 to 44), so an error in
        // any strip before it would shift these bytes.
        fillTestPattern(0, 44, row.data(), 9000);
        QVERIFY(memcmp(full.constScanLine(44), row.data(), 9000) == 0);

        // Another program truncates the file: the pixels that are gone read as black, the process lives on.
        QVERIFY(QFile::resize(path, 4096));
        qint64 sum = 0;
        for (int y = 0; y < full.height(); ++y)
            sum += std::accumulate(full.constScanLine(y), full.constScanLine(y) + 9000, qint64(0));
        // At most 4096 bytes of the file are left and some of them are header, so even if the rest
        // were all 255 the sum stays below 1,044,480. The 405,000 pixel bytes can only meet this
        // if the lost ones read as zero.
        QVERIFY(sum < qint64(4096) * 255);
        // The image goes first, since its pixels lie in the memory that owner keeps alive.
        full = QImage();
        owner.reset();
    }

    void refusesToMapIrregularStrips()
    {
        QTemporaryDir dir;
        const TiffFixture f = rgbFixture(100, 20);  // strips of 8, 8 and 4 rows
        const QString reference = dir.filePath("reference.tif");
        QCOMPARE(writeSparseTiff(reference, f), QString());
        const TiffBlocks blocks = readTiffBlocks(reference);
        QCOMPARE(blocks.offsets.size(), 3);
        QImage preview(10, 2, QImage::Format_RGB888);

        QImage full;
        std::shared_ptr<const FullImageMemory> owner;
        mapContiguousRgbTiff(reference, QSize(100, 20), preview, &full, &owner);
        QVERIFY(!full.isNull() && owner);
        mapContiguousRgbTiff(reference, QSize(100, 21), preview, &full, &owner);  // wrong size: outputs untouched
        QVERIFY(!full.isNull() && owner);

        TiffBlocks swapped = blocks;
        // Strips 0 and 1 both hold 8 rows of 300 bytes, so their byte counts stay right after the
        // swap and the order alone is wrong.
        std::swap(swapped.offsets[0], swapped.offsets[1]);
        TiffBlocks gap = blocks;
        // Moves the last strip by one pixel, which leaves 3 bytes between it and the strip before.
        gap.offsets[2] += 3;
        TiffBlocks shortLast = blocks;
        // The last strip should hold 4 x 300 = 1200 bytes; the table now says 1197.
        shortLast.byteCounts[2] -= 3;
        for (const auto& [name, tables] : { std::pair { "out of order", swapped }, std::pair { "gap", gap },
                                           std::pair { "short last strip", shortLast } }) {
            const QString path = dir.filePath(QString::fromLatin1(name) + ".tif");
            QVERIFY(QFile::copy(reference, path));
            QVERIFY(rewriteStripTables(path, blocks, tables));
            // New empty outputs for every file, so null afterwards means that the call wrote
            // nothing.
            QImage untouched;
            std::shared_ptr<const FullImageMemory> none;
            mapContiguousRgbTiff(path, QSize(100, 20), preview, &untouched, &none);
            QVERIFY2(untouched.isNull() && !none, name);
        }
        const QString cut = dir.filePath("cut.tif");
        QVERIFY(QFile::copy(reference, cut));
        // Ends the file one byte before the end of the last strip, so the strip table names a byte
        // that is not there.
        QVERIFY(QFile::resize(cut, qint64(blocks.offsets[2] + blocks.byteCounts[2] - 1)));
        QImage untouched;
        std::shared_ptr<const FullImageMemory> none;
        mapContiguousRgbTiff(cut, QSize(100, 20), preview, &untouched, &none);
        QVERIFY(untouched.isNull() && !none);

        TiffFixture tiled = f;
        tiled.tileSize = QSize(16, 16);
        QCOMPARE(writeTiff(dir.filePath("tiled.tif"), tiled), QString());
        // The outputs are reused; the check above has just shown that both are still null.
        mapContiguousRgbTiff(dir.filePath("tiled.tif"), QSize(100, 20), preview, &untouched, &none);
        QVERIFY(untouched.isNull() && !none);
    }
};

ZORAVI_TEST_MAIN(TiffBlockSourceTest)
#include "tst_tiff_block_source.moc"
