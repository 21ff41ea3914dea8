// Compressed TIFF files rendered through the shared band cache on several threads: full-size tiles equal to the
// whole image read serially wherever strip and tile boundaries fall, reduced levels and previews (ink averaged
// before the colour transform) within the colour bound of convert-then-average on continuous-tone content, and
// cancellation of a running render. Full-size pixels kept as converted cells of the tile grid: a held cell, one
// converted ahead and a crop of several are equal to a fresh exact read, under a budget that evicts too. The thread
// count is set by the test.
#include "imaging/cmyk_color_transform.h"
#include "imaging/deep_color_transform.h"
#include "imaging/exact_cmyk_pipeline.h"
#include "imaging/raster_pyramid.h"
#include "imaging/tiff_band_renderer.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_parallel_render.h"
#include "platform/guarded_file_mapping.h"
#include "support/continuous_tone.h"
#include "support/hang_guard.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QColorSpace>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::tiff_detail;
using namespace zoravi::test;

namespace {

TiffFixture continuousFixture(int width, int height, int samples)
{
    TiffFixture f;
    f.width = width;
    f.height = height;
    f.samplesPerPixel = samples;
    if (samples == 4) {
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.iccProfile = ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    }
    f.compression = COMPRESSION_LZW;
    return f;
}

QString writeContinuous(const QString& path, const TiffFixture& f)
{
    return writeTiff(path, f, [&f](int, int y, uint8_t* row, qsizetype) {
        if (f.bitsPerSample != 16) {
            fillContinuousTone(y, row, f.width, f.samplesPerPixel);
            return;
        }
        // 16 bits: the same picture with a grain below what 8 bits hold.
        const qsizetype samples = qsizetype(f.width) * f.samplesPerPixel;
        std::vector<uint8_t> tone(size_t(samples), 0);
        fillContinuousTone(y, tone.data(), f.width, f.samplesPerPixel);
        for (qsizetype i = 0; i < samples; ++i) {
            const quint16 value = quint16(tone[size_t(i)] * 256 + quint32(i * 37 + y * 101) % 256);
            std::memcpy(row + 2 * i, &value, 2);
        }
    });
}

// The layout the renderer under test is given, read through its own handle that closes at once.
bool layoutOfFile(const QString& path, TiffLayout* layout)
{
    const TiffHandle tiff = openTiff(path);
    return tiff && readTiffLayout(tiff.get(), layout, false);
}

// The whole region through one serial reader, converting every pixel before averaging: the exact path.
QImage exactRender(const QString& path, const QRect& region, const QSize& output)
{
    TiffHandle tiff = openTiff(path);
    TiffLayout layout;
    if (!tiff || !readTiffLayout(tiff.get(), &layout, false))
        return {};
    TiffBlockReader reader(std::move(tiff), layout, path);
    return renderRegion(reader, layout, region, output, nullptr);
}

// The region at half size as averaging the stored 16-bit samples of every 2 x 2 box and converting the average:
// libtiff's own strip decode, the transform made from the file's profile (or the plain CMYK formula without one).
QImage averagedDeepHalf(const QString& path, const TiffFixture& f, const QRect& region)
{
    TiffHandle tiff = openTiff(path);
    if (!tiff || f.bitsPerSample != 16 || region.width() % 2 || region.height() % 2)
        return {};
    const int channels = f.samplesPerPixel;
    const qsizetype rowSamples = qsizetype(f.width) * channels;
    std::vector<quint16> samples(size_t(rowSamples) * size_t(f.height));
    const tmsize_t stripBytes = TIFFStripSize(tiff.get());
    for (quint32 strip = 0; strip < TIFFNumberOfStrips(tiff.get()); ++strip) {
        const qsizetype offset = qsizetype(strip) * f.rowsPerStrip * rowSamples;
        if (TIFFReadEncodedStrip(tiff.get(), strip, samples.data() + offset,
                                 std::min<tmsize_t>(stripBytes, tmsize_t(2 * (qsizetype(samples.size()) - offset))))
            < 0)
            return {};
    }
    const auto transform = f.photometric == PHOTOMETRIC_SEPARATED && f.iccProfile.isEmpty()
        ? nullptr
        : DeepColorTransform::create(f.iccProfile, channels);
    QImage image(region.size() / 2, QImage::Format_RGB888);
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    std::vector<quint16> averaged(size_t(image.width()) * size_t(channels));
    for (int r = 0; r < image.height(); ++r) {
        for (int j = 0; j < image.width(); ++j) {
            for (int c = 0; c < channels; ++c) {
                quint32 sum = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        const qsizetype y = region.top() + 2 * r + dy;
                        const qsizetype x = region.left() + 2 * j + dx;
                        sum += samples[size_t(y * rowSamples + x * channels + c)];
                    }
                }
                averaged[size_t(j * channels + c)] = quint16((sum + 2) / 4);
            }
        }
        uchar* out = image.scanLine(r);
        if (transform) {
            transform->convert(averaged.data(), out, image.width());
            continue;
        }
        for (int j = 0; j < image.width(); ++j) {
            std::array<int, 4> ink {};
            for (int c = 0; c < 4; ++c)
                ink[size_t(c)] = int(std::lround(averaged[size_t(j * 4 + c)] / 257.0));
            for (int c = 0; c < 3; ++c)
                out[3 * j + c] = uchar((255 - ink[size_t(c)]) * (255 - ink[3]) / 255);
        }
    }
    return image;
}

// The image as libtiff decodes it a whole strip at a time: the stored CMYK rows, and the rows converted by a fresh
// transform.
struct WholeStripDecode {
    std::vector<quint32> cmyk;
    QImage rgb;
};

WholeStripDecode decodeWholeStrips(const QString& path, const TiffFixture& f)
{
    WholeStripDecode result;
    TiffHandle tiff = openTiff(path);
    const auto transform = CmykColorTransform::create(f.iccProfile);
    if (!tiff || !transform)
        return {};
    result.cmyk.resize(size_t(f.width) * size_t(f.height));
    result.rgb = QImage(f.width, f.height, QImage::Format_RGB888);
    result.rgb.setColorSpace(QColorSpace(QColorSpace::SRgb));
    const int stripRows = f.rowsPerStrip;
    for (int first = 0; first < f.height; first += stripRows) {
        const int rows = std::min(stripRows, f.height - first);
        quint32* strip = result.cmyk.data() + size_t(first) * size_t(f.width);
        if (TIFFReadEncodedStrip(tiff.get(), quint32(first / stripRows), strip, -1) != tmsize_t(rows) * f.width * 4)
            return {};
        for (int r = 0; r < rows; ++r)
            transform->convert(strip + size_t(r) * size_t(f.width), result.rgb.scanLine(first + r), f.width);
    }
    return result;
}

// A 900 x 256 CMYK picture in two 128-row LZW strips, its pixels as libtiff decodes them, and one parallel worker
// reading it.
struct OneStripWorker {
    TiffFixture f = continuousFixture(900, 256, 4);
    WholeStripDecode reference;
    TiffLayout layout;
    std::vector<std::unique_ptr<ParallelRenderWorker>> workers;

    bool open(const QString& path)
    {
        f.rowsPerStrip = 128;
        if (!writeContinuous(path, f).isEmpty())
            return false;
        reference = decodeWholeStrips(path, f);
        if (reference.rgb.isNull() || !layoutOfFile(path, &layout))
            return false;
        workers = createParallelWorkers(path, layout, 1);
        return workers.size() == 1;
    }

    // The worker's rows ys equal libtiff's.
    bool rowsMatch(std::initializer_list<int> ys) const
    {
        std::vector<quint32> row(size_t(f.width));
        for (int y : ys) {
            if (!workers.front()->reader->readRow(y, 0, f.width, reinterpret_cast<uchar*>(row.data()))
                || !std::equal(row.begin(), row.end(), reference.cmyk.data() + size_t(y) * size_t(f.width))) {
                qWarning("row %d differs", y);
                return false;
            }
        }
        return true;
    }
};

class TiffBandRenderTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private slots:
    void init() { setAvailableRenderThreadsForTesting(3); }
    void cleanup() { setAvailableRenderThreadsForTesting(0); }

    void fullSizeTilesEqualTheWholeImage_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("compression");
        QTest::addColumn<int>("rowsPerStrip");
        QTest::addColumn<QSize>("tileSize");
        QTest::addColumn<int>("predictor");
        QTest::addColumn<int>("bits");
        QTest::newRow("CMYK LZW strips of 7 rows") << 4 << int(COMPRESSION_LZW) << 7 << QSize() << 0 << 8;
        QTest::newRow("CMYK Deflate strips of 16 rows") << 4 << int(COMPRESSION_ADOBE_DEFLATE) << 16 << QSize() << 0 << 8;
        QTest::newRow("CMYK LZW tiles 64 x 48") << 4 << int(COMPRESSION_LZW) << 0 << QSize(64, 48) << 0 << 8;
        QTest::newRow("CMYK Deflate tiles 32 x 32") << 4 << int(COMPRESSION_ADOBE_DEFLATE) << 0 << QSize(32, 32) << 0 << 8;
        QTest::newRow("RGB LZW strips of 5 rows") << 3 << int(COMPRESSION_LZW) << 5 << QSize() << 0 << 8;
        QTest::newRow("RGB Deflate tiles 48 x 16") << 3 << int(COMPRESSION_ADOBE_DEFLATE) << 0 << QSize(48, 16) << 0 << 8;
        // Strips decoded in part (wide enough that tiles on the left stop early): one row each, only whole rows with
        // a predictor, and PackBits.
        QTest::newRow("CMYK LZW strips of 1 row") << 4 << int(COMPRESSION_LZW) << 1 << QSize() << 0 << 8;
        QTest::newRow("CMYK LZW predictor strips of 1 row") << 4 << int(COMPRESSION_LZW) << 1 << QSize() << 2 << 8;
        QTest::newRow("CMYK Deflate predictor strips of 3 rows")
            << 4 << int(COMPRESSION_ADOBE_DEFLATE) << 3 << QSize() << 2 << 8;
        QTest::newRow("CMYK PackBits strips of 2 rows") << 4 << int(COMPRESSION_PACKBITS) << 2 << QSize() << 0 << 8;
        // Strips decoded row by row by workers that read the file (the last one shorter), tiles walking down them:
        // a strip decoded part of the way, carried on by the next tile, and let go of at its end.
        QTest::newRow("CMYK LZW strips of 128 rows") << 4 << int(COMPRESSION_LZW) << 128 << QSize() << 0 << 8;
        for (int rows : { 1, 7, 128 })
            QTest::addRow("16-bit CMYK LZW strips of %d rows", rows) << 4 << int(COMPRESSION_LZW) << rows << QSize() << 0 << 16;
    }

    void fullSizeTilesEqualTheWholeImage()
    {
        QFETCH(int, samples);
        QFETCH(int, compression);
        QFETCH(int, rowsPerStrip);
        QFETCH(QSize, tileSize);
        QFETCH(int, predictor);
        QFETCH(int, bits);
        const bool partial = rowsPerStrip > 0 && rowsPerStrip <= 3;
        TiffFixture f = continuousFixture(partial ? 2100 : 701, 333, samples);
        f.bitsPerSample = bits;
        f.compression = compression;
        f.rowsPerStrip = rowsPerStrip;
        f.tileSize = tileSize;
        f.predictor = predictor;
        const QString path = m_dir.filePath(QStringLiteral("%1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(writeContinuous(path, f), QString());
        const QRect whole(0, 0, f.width, f.height);
        const QImage reference = exactRender(path, whole, whole.size());
        QVERIFY(!reference.isNull());

        const auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        // Tiles whose edges fall inside strips and tiles, read twice: cold, then from the shared cache.
        for (int pass = 0; pass < 2; ++pass) {
            for (int y = 0; y < f.height; y += 61) {
                for (int x = 0; x < f.width; x += 173) {
                    const QRect tile = QRect(x, y, 173, 61) & whole;
                    const QImage image = source->read(tile, tile.size(), nullptr);
                    QVERIFY2(image == reference.copy(tile),
                             qPrintable(QStringLiteral("pass %1 tile %2,%3").arg(pass).arg(x).arg(y)));
                }
            }
        }
        // One read across the whole image: every worker's slice of rows meets the others inside a block.
        QCOMPARE(source->read(whole, whole.size(), nullptr), reference);
        if (samples == 3) {
            // Without ink to average, reduced reads stay convert-then-average.
            const QRect part(10, 20, 601, 300);
            const QSize half(300, 150);
            QCOMPARE(source->read(part, half, nullptr), exactRender(path, part, half));
        }
    }

    void tallStripsEqualWholeStripDecodes_data()
    {
        QTest::addColumn<int>("compression");
        QTest::addColumn<int>("predictor");
        QTest::newRow("LZW") << int(COMPRESSION_LZW) << 0;
        QTest::newRow("Deflate with predictor") << int(COMPRESSION_ADOBE_DEFLATE) << 2;
        QTest::newRow("PackBits") << int(COMPRESSION_PACKBITS) << 0;
    }

    // 128-row strips (as libvips writes them) are decoded row by row: tiles read alone or split over workers, with
    // their strips decoded only part of the way first and further later, and reduced reads on one worker or three,
    // give the pixels libtiff decodes a whole strip at a time.
    void tallStripsEqualWholeStripDecodes()
    {
        QFETCH(int, compression);
        QFETCH(int, predictor);
        TiffFixture f = continuousFixture(1500, 300, 4);
        f.compression = compression;
        f.predictor = predictor;
        f.rowsPerStrip = 128;
        const QString path = m_dir.filePath(QStringLiteral("tall-%1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(writeContinuous(path, f), QString());

        QCOMPARE(TIFFNumberOfStrips(openTiff(path).get()), 3u);
        const QImage reference = decodeWholeStrips(path, f).rgb;
        QVERIFY(!reference.isNull());

        const QRect whole(0, 0, f.width, f.height);
        const QRect part(100, 50, 1200, 240);
        const QSize reduced(400, 80);
        QImage reducedByOne;
        for (int threads : { 1, 3 }) {
            setAvailableRenderThreadsForTesting(threads);
            const auto source = openTiffBlockSource(path, nullptr, nullptr);
            QVERIFY(source);
            // Left to right: each tile needs its strips decoded further than the last one did.
            for (const QRect& tile : { QRect(0, 0, 512, 256), QRect(512, 0, 512, 256), QRect(1024, 0, 476, 256),
                                       QRect(300, 100, 700, 200), QRect(0, 256, 1500, 44) }) {
                QVERIFY2(source->read(tile, tile.size(), nullptr) == reference.copy(tile),
                         qPrintable(QStringLiteral("%1 threads, tile at %2,%3").arg(threads).arg(tile.x()).arg(tile.y())));
            }
            QVERIFY(source->read(whole, whole.size(), nullptr) == reference);
            const QImage shrunk = source->read(part, reduced, nullptr);
            QCOMPARE(shrunk.size(), reduced);
            if (threads == 1)
                reducedByOne = shrunk;
            else
                QVERIFY(shrunk == reducedByOne);
        }
    }

    void columnWindowsEqualWholeStripDecodes_data()
    {
        QTest::addColumn<int>("rowsPerStrip");
        QTest::addColumn<int>("compression");
        QTest::addColumn<int>("predictor");
        QTest::addColumn<qint64>("blockLimit");  // 0: the machine's
        for (int rows : { 1, 16, 128 }) {
            QTest::addRow("%d-row strips, LZW", rows) << rows << int(COMPRESSION_LZW) << 0 << qint64(0);
            QTest::addRow("%d-row strips, Deflate with predictor", rows)
                << rows << int(COMPRESSION_ADOBE_DEFLATE) << 2 << qint64(0);
            QTest::addRow("%d-row strips, PackBits", rows) << rows << int(COMPRESSION_PACKBITS) << 0 << qint64(0);
        }
        QTest::newRow("128-row strips read in parts, LZW") << 128 << int(COMPRESSION_LZW) << 0 << qint64(1 << 20);
    }

    // Tall strips keep only a window of columns around the tiles read: tiles inside it, beside it, at the right
    // edge, misaligned and to the left of it (the window grows and is decoded again), and reduced reads, give the
    // pixels of libtiff's whole-strip decode; a reader asked for columns outside a window it holds decodes them.
    void columnWindowsEqualWholeStripDecodes()
    {
        QFETCH(int, rowsPerStrip);
        QFETCH(int, compression);
        QFETCH(int, predictor);
        QFETCH(qint64, blockLimit);
        setDecodedBlockLimitForTesting(blockLimit);
        const auto resetLimit = qScopeGuard([] { setDecodedBlockLimitForTesting(0); });
        TiffFixture f = continuousFixture(9000, 160, 4);
        f.rowsPerStrip = rowsPerStrip;
        f.compression = compression;
        f.predictor = predictor;
        const QString path = m_dir.filePath(QStringLiteral("window %1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(writeContinuous(path, f), QString());
        const WholeStripDecode reference = decodeWholeStrips(path, f);
        QVERIFY(!reference.rgb.isNull());
        TiffLayout layout;
        QVERIFY(layoutOfFile(path, &layout));
        const bool windows = rowsPerStrip >= 16;
        QCOMPARE(TiffBlockReader::keepsColumnWindows(layout), windows);
        QCOMPARE(layout.stripRows != 0, blockLimit != 0);

        const QRect whole(0, 0, f.width, f.height);
        // The reduced references, made once: a single reader, whatever the render threads.
        const QRect level(1024, 0, 1024, 160);
        const QRect right(7168, 0, 1024, 160);
        const QSize half(512, 80);
        const QImage exact = exactRender(path, level, half);
        const QImage exactRight = exactRender(path, right, half);
        for (int threads : { 1, 3 }) {
            setAvailableRenderThreadsForTesting(threads);
            TiffBandRenderer renderer(path, layout);
            const auto read = [&](const QRect& tile) {
                return renderer.render(tile, tile.size(), TiffBandRenderer::Reduction::Exact, nullptr);
            };
            const QRect first(4096, 0, 512, 128);
            QCOMPARE(read(first), reference.rgb.copy(first));
            if (windows) {
                const TiffBlockCache::Block held = renderer.blockCache().find(0);
                QVERIFY(held);
                QVERIFY2(held->left > 0 && held->left + held->width < quint32(f.width),
                         qPrintable(QStringLiteral("%1 + %2").arg(held->left).arg(held->width)));
            }
            for (const QRect& tile : { QRect(4608, 0, 512, 128), QRect(8704, 0, 296, 160), QRect(100, 37, 700, 100),
                                       QRect(5000, 100, 1500, 60), QRect(0, 0, 512, 16) }) {
                QVERIFY2(read(tile) == reference.rgb.copy(tile),
                         qPrintable(QStringLiteral("%1 threads, tile at %2,%3").arg(threads).arg(tile.x()).arg(tile.y())));
            }
            // Reduced reads on a fresh renderer, then one whose strips are held narrower than the read.
            TiffBandRenderer fresh(path, layout);
            QCOMPARE(fresh.render(level, half, TiffBandRenderer::Reduction::Exact, nullptr), exact);
            QCOMPARE(fresh.render(right, half, TiffBandRenderer::Reduction::Exact, nullptr), exactRight);
            QCOMPARE(fresh.render(level, half, TiffBandRenderer::Reduction::Exact, nullptr), exact);
        }

        // One reader: a window decoded, spans inside it, then spans reaching out of it.
        TiffHandle tiff = openTiff(path);
        QVERIFY(tiff);
        TiffBlockReader reader(std::move(tiff), layout, path);
        const int stripRows = std::min(rowsPerStrip, f.height);
        QVERIFY(reader.decodeBlock(0, -1, 600, 1100));
        std::vector<quint32> row(size_t(f.width));
        const auto expected = [&](int y, int x, int count) {
            const quint32* start = reference.cmyk.data() + size_t(y) * size_t(f.width) + size_t(x);
            return std::vector<quint32>(start, start + count);
        };
        for (const auto& [y, x, count] : { std::tuple { 0, 600, 500 }, std::tuple { stripRows - 1, 700, 13 },
                                           std::tuple { stripRows - 1, 599, 2 }, std::tuple { 0, 0, f.width },
                                           std::tuple { stripRows - 1, 8000, 1000 } }) {
            QVERIFY(reader.readRow(y, x, count, reinterpret_cast<uchar*>(row.data())));
            QVERIFY2(std::vector<quint32>(row.begin(), row.begin() + count) == expected(y, x, count),
                     qPrintable(QStringLiteral("row %1 from %2").arg(y).arg(x)));
        }
    }

    void reducedLevelsStayWithinTheColourBound()
    {
        const TiffFixture f = continuousFixture(1600, 1200, 4);
        const QString path = m_dir.filePath(QStringLiteral("levels.tif"));
        QCOMPARE(writeContinuous(path, f), QString());
        const QRect whole(0, 0, f.width, f.height);
        const auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);

        // The preview first, as the program makes it: averaged in one step over its own boxes (ink averaged, then
        // converted); against converting every pixel and averaging the same boxes only the colour choice shows.
        const QSize previewSize = whole.size().scaled(QSize(640, 640), Qt::KeepAspectRatio);
        const QImage preview = source->read(whole, previewSize, nullptr);
        const QImage oneStep = exactRender(path, whole, previewSize);
        const ColourDifference previewDifference = ciede2000(preview, oneStep);
        qInfo("preview %dx%d: mean %.3f, p99 %.3f, max %.3f", previewSize.width(), previewSize.height(),
              previewDifference.mean, previewDifference.p99, previewDifference.max);
        QVERIFY(previewDifference.mean >= 0);
        QVERIFY(previewDifference.mean <= 0.5);
        QVERIFY(previewDifference.p99 <= 2.0);
        // The level tiles below come from the levels made after the preview.
        waitForReducedLevels(source);

        for (int level = 1; level <= 4; ++level) {
            const QSize size = RasterPyramid::levelSize(whole.size(), level);
            // A level as the canvas asks for it: tiles of 512 output pixels on the level's grid.
            QImage ours(size, QImage::Format_RGB888);
            const int span = 512 << level;
            for (int y = 0; y < f.height; y += span) {
                for (int x = 0; x < f.width; x += span) {
                    const QRect tile = QRect(x, y, span, span) & whole;
                    const QSize output((tile.width() - 1 + (1 << level)) >> level,
                                       (tile.height() - 1 + (1 << level)) >> level);
                    const QImage image = source->read(tile, output, nullptr);
                    QCOMPARE(image.size(), output);
                    for (int r = 0; r < output.height(); ++r)
                        std::memcpy(ours.scanLine((y >> level) + r) + 3 * (x >> level), image.constScanLine(r),
                                    size_t(output.width()) * 3);
                }
            }
            const ColourDifference d = ciede2000(ours, exactRender(path, whole, size));
            qInfo("level %d %dx%d: mean %.3f, p99 %.3f, max %.3f", level, size.width(), size.height(), d.mean, d.p99,
                  d.max);
            QVERIFY(d.mean >= 0);
            QVERIFY2(d.mean <= 0.5, qPrintable(QString::number(d.mean)));
            QVERIFY2(d.p99 <= 2.0, qPrintable(QString::number(d.p99)));
        }
        // Full size stays exact after the pyramid exists.
        const QRect tile(700, 500, 300, 200);
        QCOMPARE(source->read(tile, tile.size(), nullptr), exactRender(path, tile, tile.size()));
    }

    void deepLevelTilesAverageTheirSamples_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<bool>("profile");
        QTest::newRow("CMYK with a profile") << 4 << true;
        QTest::newRow("CMYK without a profile") << 4 << false;
        QTest::newRow("RGB") << 3 << false;
    }

    // Zoomed-out tiles of a 16-bit image average the stored samples of every box and convert the average once;
    // against converting every pixel first they stay within the colour bound of the 8-bit levels.
    void deepLevelTilesAverageTheirSamples()
    {
        QFETCH(int, samples);
        QFETCH(bool, profile);
        TiffFixture f = continuousFixture(1100, 700, samples);
        f.bitsPerSample = 16;
        f.rowsPerStrip = 128;
        if (!profile)
            f.iccProfile.clear();
        QVERIFY(qint64(f.width) * f.height > exactDeepReductionPixels);
        const QString path = m_dir.filePath(QStringLiteral("deep levels %1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(writeContinuous(path, f), QString());
        const auto source =
            samples == 4 && !profile ? openCmykTiffSource(path) : openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);

        const QRect whole(0, 0, f.width, f.height);
        const QSize size = RasterPyramid::levelSize(whole.size(), 1);
        QImage ours(size, QImage::Format_RGB888);
        for (int y = 0; y < f.height; y += 1024) {
            for (int x = 0; x < f.width; x += 1024) {
                const QRect tile = QRect(x, y, 1024, 1024) & whole;
                const QImage image = source->read(tile, tile.size() / 2, nullptr);
                QCOMPARE(image.size(), tile.size() / 2);
                QCOMPARE(image, averagedDeepHalf(path, f, tile));
                for (int r = 0; r < image.height(); ++r)
                    std::memcpy(ours.scanLine(y / 2 + r) + 3 * (x / 2), image.constScanLine(r),
                                size_t(image.width()) * 3);
            }
        }
        TiffLayout layout;
        const TiffHandle tiff = openTiff(path);
        QVERIFY(tiff && readTiffLayout(tiff.get(), &layout, true));
        TiffBlockReader reader(openTiff(path), layout, path);
        const QImage convertedFirst = renderRegion(reader, layout, whole, size, nullptr);
        QVERIFY(!convertedFirst.isNull());
        const ColourDifference d = ciede2000(ours, convertedFirst);
        qInfo("level 1 %dx%d against converting every pixel first: mean %.3f, p99 %.3f, max %.3f", size.width(),
              size.height(), d.mean, d.p99, d.max);
        QVERIFY(d.mean >= 0);
        QVERIFY2(d.mean <= 0.5, qPrintable(QString::number(d.mean)));
        QVERIFY2(d.p99 <= 2.0, qPrintable(QString::number(d.p99)));
    }

    void pyramidBudgetFollowsMemory()
    {
        constexpr quint64 mib = 1024 * 1024;
        const qint64 least = RasterPyramid::minBudgetBytes;
        const qint64 most = RasterPyramid::maxBudgetBytes;
        for (const auto& [resident, budget] : { std::pair<quint64, qint64> { 0, least }, { 200 * mib, least },
                                                { 1024 * mib, 256 * qint64(mib) }, { 2000 * mib, 500 * qint64(mib) },
                                                { 8192 * mib, most } })
            QCOMPARE(RasterPyramid::budgetFor(resident), budget);
        // Level 1 of a 20,000 x 15,000 image with the levels above it fits once a quarter of the resident budget
        // reaches 300 MB.
        const QSize huge(20000, 15000);
        QCOMPARE(RasterPyramid::baseLevelFor(huge, RasterPyramid::budgetFor(0)), 2);
        QCOMPARE(RasterPyramid::baseLevelFor(huge, RasterPyramid::budgetFor(1200 * mib)), 1);
    }

    void levelOneIsKeptFromThePreviewWhenTheBudgetAllows_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("roomForLevelOne");
        QTest::newRow("8 bits, room for level 1") << 8 << true;
        QTest::newRow("8 bits, no room for level 1") << 8 << false;
        QTest::newRow("16 bits, room for level 1") << 16 << true;
    }

    // Once the levels made after the first preview are there, zoomed-out tiles of a level the pyramid holds come
    // from memory: the file is not read again (its pixels are wiped under the source, its size and time kept).
    // Without room they read the file.
    void levelOneIsKeptFromThePreviewWhenTheBudgetAllows()
    {
        QFETCH(int, bits);
        QFETCH(bool, roomForLevelOne);
        // Large enough that the preview streams through the file and leaves no decoded strips behind.
        TiffFixture f = continuousFixture(2600, 1700, 4);
        f.bitsPerSample = bits;
        f.rowsPerStrip = 128;
        const QString path = m_dir.filePath(QStringLiteral("kept %1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(writeContinuous(path, f), QString());
        const QRect whole(0, 0, f.width, f.height);
        qint64 levelsAboveOne = 0;
        for (int level = 2; level <= 8; ++level) {
            const QSize size = RasterPyramid::levelSize(whole.size(), level);
            levelsAboveOne += qint64(size.width()) * size.height() * 3;
        }
        const QSize levelOne = RasterPyramid::levelSize(whole.size(), 1);
        const qint64 withLevelOne = levelsAboveOne + qint64(levelOne.width()) * levelOne.height() * 3;
        setPyramidBudgetForTesting(roomForLevelOne ? withLevelOne : withLevelOne - 1);
        const auto resetBudget = qScopeGuard([] { setPyramidBudgetForTesting(0); });

        const QRect tile(1024, 0, 1024, 1024);
        const QImage expected = openTiffBlockSource(path, nullptr, nullptr)->read(tile, QSize(512, 512), nullptr);
        QVERIFY(!expected.isNull());
        const auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        QVERIFY(!renderSourcePreview(source, QSize(640, 640)).isNull());
        waitForReducedLevels(source);

        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        const qint64 size = file.size();
        QVERIFY(file.seek(4096));
        QCOMPARE(file.write(QByteArray(int(size - 2 * 4096), '\0')), size - 2 * 4096);
        file.close();
        const timespec times[2] = { before.st_atim, before.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);

        const QImage read = source->read(tile, QSize(512, 512), nullptr);
        if (roomForLevelOne)
            QCOMPARE(read, expected);
        else
            QVERIFY(read != expected);
    }

    // The first preview is handed back before any pixel of the reduced levels is read; the levels follow on a
    // thread of their own. Dropping the source (another file opened) cancels a build that has not ended.
    void thePreviewComesBeforeItsLevels_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::newRow("source kept") << false;
        QTest::newRow("source dropped") << true;
    }

    void thePreviewComesBeforeItsLevels()
    {
        QFETCH(bool, dropped);
        TiffFixture f = continuousFixture(2600, 1700, 4);
        f.rowsPerStrip = 128;
        const QString path = m_dir.filePath(QStringLiteral("first %1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(writeContinuous(path, f), QString());

        struct Events {
            std::mutex mutex;
            std::condition_variable changed;
            std::vector<ReducedLevelsEvent> seen;
            bool previewBack = false;
            bool previewBackAtStart = false;
            bool cancelledAtStart = false;
        };
        const auto events = std::make_shared<Events>();
        // A build that starts waits in the hook for what the test awaits, however long the preview took: for the
        // preview to be back, and for a dropped source to cancel it.
        setReducedLevelsHookForTesting([events, path, dropped](ReducedLevelsEvent event, const QString& built,
                                                               const std::shared_ptr<std::atomic<bool>>& cancel) {
            if (built != path)
                return;
            std::unique_lock lock(events->mutex);
            events->seen.push_back(event);
            events->changed.notify_all();
            if (event != ReducedLevelsEvent::Starting)
                return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangGuardMs);
            events->changed.wait_until(lock, deadline, [&] { return events->previewBack; });
            events->previewBackAtStart = events->previewBack;
            if (dropped) {
                while (!cancel->load() && std::chrono::steady_clock::now() < deadline)
                    events->changed.wait_for(lock, std::chrono::milliseconds(10));
                events->cancelledAtStart = cancel->load();
            }
        });
        const auto removeHook = qScopeGuard([] { setReducedLevelsHookForTesting({}); });

        auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        const QImage preview = renderSourcePreview(source, QSize(640, 640));
        QVERIFY(!preview.isNull());
        {
            const std::lock_guard lock(events->mutex);
            events->previewBack = true;
            events->changed.notify_all();
        }
        const auto ended = [&] {
            const std::lock_guard lock(events->mutex);
            return events->seen.size() == 2;
        };
        if (dropped) {
            QTRY_VERIFY([&] {
                const std::lock_guard lock(events->mutex);
                return !events->seen.empty();
            }());
            source.reset();
            QTRY_VERIFY(ended());
        } else {
            waitForReducedLevels(source);
            QVERIFY(ended());
        }
        const std::lock_guard lock(events->mutex);
        QVERIFY(events->previewBackAtStart);
        QCOMPARE(events->seen.front(), ReducedLevelsEvent::Starting);
        QCOMPARE(events->seen.back(), dropped ? ReducedLevelsEvent::Dropped : ReducedLevelsEvent::Built);
        QCOMPARE(events->cancelledAtStart, dropped);
    }

    void convertedCellsEqualAFreshRead_data()
    {
        QTest::addColumn<int>("rowsPerStrip");
        QTest::addColumn<QSize>("tileSize");
        QTest::newRow("CMYK LZW strips of 7 rows") << 7 << QSize();
        QTest::newRow("CMYK LZW tiles 64 x 48") << 0 << QSize(64, 48);
    }

    void convertedCellsEqualAFreshRead()
    {
        QFETCH(int, rowsPerStrip);
        QFETCH(QSize, tileSize);
        // Three columns and three rows of cells, the last ones clipped by the image.
        TiffFixture f = continuousFixture(1300, 1100, 4);
        f.rowsPerStrip = rowsPerStrip;
        f.tileSize = tileSize;
        const QString path = m_dir.filePath(QStringLiteral("cells-%1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(writeContinuous(path, f), QString());
        const QRect whole(0, 0, f.width, f.height);
        const QImage reference = exactRender(path, whole, whole.size());
        QVERIFY(!reference.isNull());
        TiffLayout layout;
        QVERIFY(layoutOfFile(path, &layout));
        using Cell = TiffConvertedCells::Cell;
        TiffBandRenderer renderer(path, layout);
        const TiffConvertedCells& cells = renderer.convertedCells();
        const auto read = [&](const QRect& region) {
            return renderer.render(region, region.size(), TiffBandRenderer::Reduction::Exact, nullptr);
        };

        // A canvas tile: converted once and kept; read again it is the same pixels, with the output's metadata.
        const QRect tile(512, 512, 512, 512);
        const QImage first = read(tile);
        QCOMPARE(first, reference.copy(tile));
        QVERIFY(cells.contains({ 1, 1 }));
        const QImage again = read(tile);
        QCOMPARE(again, reference.copy(tile));
        QCOMPARE(again.colorSpace(), first.colorSpace());
        QCOMPARE(again.dotsPerMeterX(), first.dotsPerMeterX());

        // The cells beside it are converted ahead once reading rests; they too equal a fresh read.
        renderer.waitForPrefetch();
        QVERIFY(cells.contains({ 1, 2 }));
        QVERIFY(cells.contains({ 1, 0 }));
        QVERIFY(cells.contains({ 0, 1 }) || cells.contains({ 2, 1 }));
        const QRect clipped(1024, 512, 276, 512);
        QCOMPARE(read(clipped), reference.copy(clipped));

        // Every cell as a tile; then reads across cells, from held cells (composed) and with cells missing (not
        // kept: they are not tiles).
        for (int y = 0; y < f.height; y += 512) {
            for (int x = 0; x < f.width; x += 512) {
                const QRect cell = QRect(x, y, 512, 512) & whole;
                QVERIFY2(read(cell) == reference.copy(cell), qPrintable(QStringLiteral("cell %1,%2").arg(x).arg(y)));
            }
        }
        renderer.waitForPrefetch();
        for (const QRect& region : { QRect(300, 200, 700, 600), whole, QRect(1023, 1023, 2, 2) })
            QCOMPARE(read(region), reference.copy(region));
        QVERIFY(cells.contains(Cell { 2, 2 }));
    }

    // Canvas tiles read one by one to the right along one-row strips: the tile beside the first is already decoded
    // (one tile ahead), and a strip decoded too short is decoded at least twice as far, not to the next tile only.
    void tilesToTheRightDecodeTheirStripsAFewTimes()
    {
        setAvailableRenderThreadsForTesting(1);  // no conversion ahead: only the reads decode
        TiffFixture f = continuousFixture(3000, 40, 4);
        f.rowsPerStrip = 1;
        const QString path = m_dir.filePath(QStringLiteral("row-of-tiles.tif"));
        QCOMPARE(writeContinuous(path, f), QString());
        const QRect whole(0, 0, f.width, f.height);
        const QImage reference = exactRender(path, whole, whole.size());
        QVERIFY(!reference.isNull());
        TiffLayout layout;
        QVERIFY(layoutOfFile(path, &layout));
        TiffBandRenderer renderer(path, layout);
        std::vector<qint64> held;  // bytes of the last strip held after each tile
        for (int x = 0; x < f.width; x += 512) {
            const QRect tile = QRect(x, 0, 512, f.height) & whole;
            QVERIFY2(renderer.render(tile, tile.size(), TiffBandRenderer::Reduction::Exact, nullptr)
                         == reference.copy(tile),
                     qPrintable(QStringLiteral("tile at %1").arg(x)));
            held.push_back(renderer.blockCache().bytesHeld(quint32(f.height - 1)));
        }
        QCOMPARE(held.size(), size_t(6));
        QVERIFY(held.front() > 0 && held.front() < qint64(f.width) * 4);
        QCOMPARE(held[1], held[0]);
        QCOMPARE(held.back(), qint64(f.width) * 4);
        const auto decodes = 1 + std::inner_product(held.begin() + 1, held.end(), held.begin(), 0, std::plus<>(),
                                                     [](qint64 now, qint64 before) { return now != before ? 1 : 0; });
        QVERIFY2(decodes <= 3, qPrintable(QString::number(decodes)));
    }

    // The same along one 128-row strip kept as a window: it grows at least twice as wide whenever a tile falls
    // outside it, so a row of tiles decodes the strip a few times, not once per tile or two.
    void tilesToTheRightWidenTheirWindowsAFewTimes()
    {
        setAvailableRenderThreadsForTesting(1);
        TiffFixture f = continuousFixture(9000, 128, 4);
        f.rowsPerStrip = 128;
        const QString path = m_dir.filePath(QStringLiteral("row-of-tiles-tall.tif"));
        QCOMPARE(writeContinuous(path, f), QString());
        TiffLayout layout;
        QVERIFY(layoutOfFile(path, &layout));
        TiffBandRenderer renderer(path, layout);
        const QRect whole(0, 0, f.width, f.height);
        std::vector<quint32> widths;  // columns of the strip held after each tile
        for (int x = 0; x < f.width; x += 512) {
            const QRect tile = QRect(x, 0, 512, f.height) & whole;
            QVERIFY(!renderer.render(tile, tile.size(), TiffBandRenderer::Reduction::Exact, nullptr).isNull());
            const TiffBlockCache::Block held = renderer.blockCache().find(0);
            QVERIFY(held);
            QVERIFY(held->left <= quint32(x) && held->left + held->width >= quint32(tile.right() + 1));
            widths.push_back(held->width);
        }
        QVERIFY(widths.front() < quint32(f.width));
        QCOMPARE(widths.back(), quint32(f.width));
        const auto decodes = 1 + std::inner_product(widths.begin() + 1, widths.end(), widths.begin(), 0, std::plus<>(),
                                                     [](quint32 now, quint32 before) { return now != before ? 1 : 0; });
        QVERIFY2(decodes <= 4, qPrintable(QString::number(decodes)));
    }

    void reducedTilesOfWideStripsKeepTheirBand_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<qint64>("cacheBytes");
        // The two whole strips the tile crosses take more than half of the cache; the windows it keeps of them fit.
        QTest::newRow("8 bits") << 8 << qint64(16) * 1024 * 1024;
        QTest::newRow("16 bits") << 16 << qint64(24) * 1024 * 1024;
    }

    // A zoomed-out tile of tall strips keeps the window of its band decoded, so the tile beside it decodes nothing.
    void reducedTilesOfWideStripsKeepTheirBand()
    {
        QFETCH(int, bits);
        QFETCH(qint64, cacheBytes);
        TiffFixture f = continuousFixture(9000, 256, 4);
        f.bitsPerSample = bits;
        f.rowsPerStrip = 128;
        const QString path = m_dir.filePath(QStringLiteral("wide-%1.tif").arg(bits));
        QCOMPARE(writeContinuous(path, f), QString());
        TiffLayout layout;
        QVERIFY(layoutOfFile(path, &layout));
        QVERIFY(TiffBlockReader::keepsColumnWindows(layout));
        TiffBandRenderer renderer(path, layout, cacheBytes);
        QCOMPARE(renderer.cacheCapacityBytes(), cacheBytes);
        QVERIFY(2 * layout.blockBytes > cacheBytes / 2);

        const QRect tile(2048, 0, 1024, 256);
        const QSize half(512, 128);
        QCOMPARE(renderer.render(tile, half, TiffBandRenderer::Reduction::Exact, nullptr),
                 exactRender(path, tile, half));
        const TiffBlockCache::Block first = renderer.blockCache().find(0);
        const TiffBlockCache::Block second = renderer.blockCache().find(1);
        QVERIFY(first && second);
        const QRect beside = tile.translated(1024, 0);
        QCOMPARE(renderer.render(beside, half, TiffBandRenderer::Reduction::Exact, nullptr),
                 exactRender(path, beside, half));
        QCOMPARE(renderer.blockCache().find(0), first);
        QCOMPARE(renderer.blockCache().find(1), second);
    }

    void convertedCellsStayWithinASmallBudget()
    {
        TiffFixture f = continuousFixture(2048, 600, 4);
        f.rowsPerStrip = 16;
        const QString path = m_dir.filePath(QStringLiteral("budget.tif"));
        QCOMPARE(writeContinuous(path, f), QString());
        const QRect whole(0, 0, f.width, f.height);
        const QImage reference = exactRender(path, whole, whole.size());
        TiffLayout layout;
        QVERIFY(layoutOfFile(path, &layout));
        // Room for two full cells.
        const qint64 cellBytes = 512 * 512 * 3;
        TiffBandRenderer renderer(path, layout, TiffBandRenderer::minCacheBytes, 2 * cellBytes);
        const TiffConvertedCells& cells = renderer.convertedCells();
        QCOMPARE(cells.capacityBytes(), 2 * cellBytes);
        const auto read = [&](const QRect& region) {
            return renderer.render(region, region.size(), TiffBandRenderer::Reduction::Exact, nullptr);
        };
        for (int x = 0; x < f.width; x += 512) {
            const QRect tile(x, 0, 512, 512);
            QCOMPARE(read(tile), reference.copy(tile));
            renderer.waitForPrefetch();
        }
        // The oldest cells made room for the newest; evicted ones read again exactly.
        QVERIFY(cells.contains({ 0, 3 }));
        QVERIFY(!cells.contains({ 0, 0 }));
        QCOMPARE(read(QRect(0, 0, 512, 512)), reference.copy(0, 0, 512, 512));
        // Two cells would be all of the room: such a read renders straight and keeps nothing.
        renderer.waitForPrefetch();
        const QRect wide(0, 512, 1024, 88);
        const bool heldBefore = cells.contains({ 1, 0 });
        QCOMPARE(read(wide), reference.copy(wide));
        QCOMPARE(cells.contains({ 1, 0 }), heldBefore);
    }

    // A read elsewhere, the end of the renderer, or a cancelled read of the very cell being converted ahead does
    // not wait for that work: the conversion ahead is held at its first check until it is told to stop, so only a
    // renderer that stops it gets past.
    void aReadStopsTheConversionAhead()
    {
        TiffFixture f = continuousFixture(4096, 1536, 4);
        f.rowsPerStrip = 8;
        const QString path = m_dir.filePath(QStringLiteral("ahead.tif"));
        QCOMPARE(writeContinuous(path, f), QString());
        TiffLayout layout;
        QVERIFY(layoutOfFile(path, &layout));
        const QRect first(2048, 512, 512, 512);    // the cell beside it, to the right, is converted ahead first
        const QRect beside = first.translated(512, 0);
        const QRect elsewhere(0, 1024, 512, 512);
        const QImage expected = exactRender(path, elsewhere, elsewhere.size());
        const auto read = [](TiffBandRenderer& renderer, const QRect& region) {
            return renderer.render(region, region.size(), TiffBandRenderer::Reduction::Exact, nullptr);
        };
        for (const char* next : { "elsewhere", "destroy", "cancelled" }) {
            const QByteArray what(next);
            auto readCancel = std::make_shared<std::atomic<bool>>(true);
            std::atomic<int> held { 0 };
            // Flags other than the reads' own (null or readCancel) are the conversion ahead's.
            setCancelCheckHookForTesting([&held, readCancel](const CancelFlag& flag) {
                if (!flag || flag == readCancel)
                    return;
                ++held;
                while (!flag->load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            const auto noHook = qScopeGuard([] { setCancelCheckHookForTesting({}); });
            auto renderer = std::make_unique<TiffBandRenderer>(path, layout);
            QVERIFY(!read(*renderer, first).isNull());
            QVERIFY(QTest::qWaitFor([&held] { return held.load() > 0; }, zoravi::test::HangGuardMs));
            QVERIFY(!renderer->convertedCells().contains({ 1, 5 }));
            if (what == "cancelled") {
                QVERIFY(renderer->render(beside, beside.size(), TiffBandRenderer::Reduction::Exact, readCancel).isNull());
                QVERIFY(!renderer->convertedCells().contains({ 1, 5 }));
                setCancelCheckHookForTesting({});
                QCOMPARE(read(*renderer, beside), exactRender(path, beside, beside.size()));
            } else if (what == "destroy") {
                renderer.reset();
            } else {
                QCOMPARE(read(*renderer, elsewhere), expected);
                QVERIFY(!renderer->convertedCells().contains({ 1, 5 }));
            }
        }
    }

    // A block that cannot be decoded fails the read that needs it, also for the workers waiting on it to render
    // their rows; reads that do not touch it are exact, before and after.
    void aDamagedBlockFailsOnlyTheReadsThatNeedIt_data()
    {
        QTest::addColumn<int>("rowsPerStrip");
        QTest::addColumn<QSize>("tileSize");
        QTest::newRow("strips of 1 row") << 1 << QSize();
        QTest::newRow("strips of 9 rows") << 9 << QSize();
        QTest::newRow("tiles 64 x 48") << 0 << QSize(64, 48);
    }

    void aDamagedBlockFailsOnlyTheReadsThatNeedIt()
    {
        QFETCH(int, rowsPerStrip);
        QFETCH(QSize, tileSize);
        TiffFixture f = continuousFixture(900, 600, 4);
        f.rowsPerStrip = rowsPerStrip;
        f.tileSize = tileSize;
        const QString path = m_dir.filePath(QStringLiteral("damaged-%1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(writeContinuous(path, f), QString());
        const QRect above(0, 0, 900, 192);
        const QImage expected = exactRender(path, above, above.size());
        QVERIFY(!expected.isNull());

        // Codes past the LZW table: the block at row 300, column 100 decodes to nothing.
        const TiffBlocks blocks = readTiffBlocks(path);
        const int index = tileSize.isValid() ? 300 / tileSize.height() * ((900 + tileSize.width() - 1) / tileSize.width())
                + 100 / tileSize.width()
                                             : 300 / rowsPerStrip;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(qint64(blocks.offsets[index])));
        file.write(QByteArray(qsizetype(blocks.byteCounts[index]), char(0xff)));
        file.close();

        const auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        for (const QRect& region : { QRect(0, 0, 900, 600), QRect(0, 256, 512, 256), QRect(64, 290, 100, 20) })
            QVERIFY2(source->read(region, region.size(), nullptr).isNull(),
                     qPrintable(QStringLiteral("%1,%2 %3x%4").arg(region.x()).arg(region.y()).arg(region.width())
                                    .arg(region.height())));
        QCOMPARE(source->read(above, above.size(), nullptr), expected);
        QVERIFY(source->read(QRect(0, 256, 512, 256), QSize(512, 256), nullptr).isNull());
        const QRect below(0, 512, 900, 88);
        QCOMPARE(source->read(below, below.size(), nullptr), exactRender(path, below, below.size()));
    }

    // Handles over one shared mapping of the file decode what handles reading the file decode: strips decoded
    // whole and row by row, tiles, with and without a predictor.
    void mappedHandlesDecodeAsReadingOnes_data()
    {
        QTest::addColumn<int>("compression");
        QTest::addColumn<int>("predictor");
        QTest::addColumn<int>("rowsPerStrip");
        QTest::addColumn<QSize>("tileSize");
        for (const auto& [name, compression, predictor] :
             { std::tuple { "LZW", int(COMPRESSION_LZW), 0 }, std::tuple { "Deflate predictor", int(COMPRESSION_ADOBE_DEFLATE), 2 },
               std::tuple { "PackBits", int(COMPRESSION_PACKBITS), 0 } }) {
            for (int rows : { 1, 16, 128 })
                QTest::addRow("%s strips of %d rows", name, rows) << compression << predictor << rows << QSize();
            QTest::addRow("%s tiles 64 x 48", name) << compression << predictor << 0 << QSize(64, 48);
        }
    }

    void mappedHandlesDecodeAsReadingOnes()
    {
        QFETCH(int, compression);
        QFETCH(int, predictor);
        QFETCH(int, rowsPerStrip);
        QFETCH(QSize, tileSize);
        TiffFixture f = continuousFixture(700, 300, 4);
        f.compression = compression;
        f.predictor = predictor;
        f.rowsPerStrip = rowsPerStrip;
        f.tileSize = tileSize;
        const QString path = m_dir.filePath(QStringLiteral("mapped %1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(writeContinuous(path, f), QString());
        TiffLayout layout;
        QVERIFY(layoutOfFile(path, &layout));
        const std::shared_ptr<const platform::GuardedFileMapping> mapping =
            platform::GuardedFileMapping::map(path, QFileInfo(path).size());
        QVERIFY(mapping);
        const auto mapped = createParallelWorkers(path, layout, 1, mapping);
        const auto reading = createParallelWorkers(path, layout, 1);
        QCOMPARE(mapped.size(), size_t(1));
        QCOMPARE(reading.size(), size_t(1));
        std::vector<quint32> fromMapping(size_t(f.width));
        std::vector<quint32> fromFile(size_t(f.width));
        // Every row, then a few again out of order (blocks decoded afresh by a reader whose cache lost them).
        std::vector<int> rows(size_t(f.height));
        std::iota(rows.begin(), rows.end(), 0);
        rows.insert(rows.end(), { 5, 299, 0, 150 });
        for (int y : rows) {
            if (y == 5) {
                mapped.front()->reader->setSharedCache(std::make_shared<TiffBlockCache>(0, layout.blockBytes));
                reading.front()->reader->setSharedCache(std::make_shared<TiffBlockCache>(0, layout.blockBytes));
            }
            QVERIFY(mapped.front()->reader->readRow(y, 0, f.width, reinterpret_cast<uchar*>(fromMapping.data())));
            QVERIFY(reading.front()->reader->readRow(y, 0, f.width, reinterpret_cast<uchar*>(fromFile.data())));
            QVERIFY2(fromMapping == fromFile, qPrintable(QStringLiteral("row %1").arg(y)));
        }
        QVERIFY(!mapping->damaged());
    }

    // A reader lets go of a strip's stored bytes by opening the file again once the strip is decoded to its end. When
    // the path names another picture by then (saved over under the same name), it keeps decoding the file it had:
    // the other picture's wider rows would not fit the rows it decodes into.
    void aReaderLettingGoOfAStripKeepsToItsFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("saved over.tif"));
        OneStripWorker one;
        QVERIFY(one.open(path));
        TiffBlockReader& reader = *one.workers.front()->reader;
        QVERIFY(TiffBlockReader::keepsColumnWindows(one.layout));
        QVERIFY(reader.decodeBlock(0));

        TiffFixture wider = continuousFixture(1800, 256, 4);
        wider.rowsPerStrip = 128;
        const QString other = m_dir.filePath(QStringLiteral("saved over, new.tif"));
        QCOMPARE(writeContinuous(other, wider), QString());
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(other, path));
        reader.releaseReadBuffer();
        QVERIFY(one.rowsMatch({ 130, 255, 3 }));
    }

    // A strip decoded row by row gives way to a cancellation within a row (the conversion ahead decodes whole strips,
    // and a read coming in waits for it to stop), not at the strip's end; the strip decoded again afterwards, its
    // decoder stopped part of the way down, gives libtiff's pixels.
    void aStripDecodeStopsWhenCancelled()
    {
        OneStripWorker one;
        QVERIFY(one.open(m_dir.filePath(QStringLiteral("stopped.tif"))));
        TiffBlockReader& reader = *one.workers.front()->reader;

        const auto cancel = std::make_shared<std::atomic<bool>>(false);
        int checks = 0;
        setCancelCheckHookForTesting([&checks, cancel](const CancelFlag& flag) {
            if (flag == cancel && ++checks == 5)
                cancel->store(true);
        });
        const auto noHook = qScopeGuard([] { setCancelCheckHookForTesting({}); });
        QVERIFY(!reader.decodeBlock(1, -1, 0, 0, cancel));
        QCOMPARE(checks, 5);
        setCancelCheckHookForTesting({});
        QVERIFY(one.rowsMatch({ 200, 130, 255, 3 }));
    }

    // A file cut short after a renderer mapped it: the pages past the new end read as zeros, and PackBits decodes
    // zeros as pixels (a zero control byte copies the next byte), two bytes of input for one of output. A tile of the
    // top rows of a tall strip cut a little way in then decodes its rows from what is left of the strip, zeros mostly:
    // the read must fail rather than show them. Reads of what is left still work.
    void aFileCutShortUnderTheRendererFailsItsReads()
    {
        TiffFixture f = continuousFixture(1024, 1024, 4);
        f.compression = COMPRESSION_PACKBITS;
        f.rowsPerStrip = 256;
        const QString path = m_dir.filePath(QStringLiteral("cut.tif"));
        QCOMPARE(writeContinuous(path, f), QString());
        TiffLayout layout;
        QVERIFY(layoutOfFile(path, &layout));
        QVERIFY(TiffBlockReader::keepsColumnWindows(layout));
        const QRect top(0, 0, 512, 256);
        const QRect cutStrip(0, 512, 512, 128);
        const QImage expectedTop = exactRender(path, top, top.size());
        QVERIFY(!expectedTop.isNull());
        QVERIFY(!exactRender(path, cutStrip, cutStrip.size()).isNull());

        TiffBandRenderer renderer(path, layout);
        QCOMPARE(renderer.render(top, top.size(), TiffBandRenderer::Reduction::Exact, nullptr), expectedTop);
        renderer.waitForPrefetch();
        // Half a strip of rows needs a quarter of its bytes decoded, or half of them read as zeros.
        const TiffBlocks blocks = readTiffBlocks(path);
        QVERIFY(blocks.byteCounts[2] > 4 * 65536);
        QVERIFY(QFile::resize(path, qint64(blocks.offsets[2]) + 65536));
        QVERIFY(renderer.render(cutStrip, cutStrip.size(), TiffBandRenderer::Reduction::Exact, nullptr).isNull());
        QVERIFY(renderer.render(QRect(0, 800, 256, 100), QSize(128, 50), TiffBandRenderer::Reduction::Exact, nullptr)
                    .isNull());
    }

    // The renderer asks for the transform's tables as it is made: the first tile's pixels, many at once, are then
    // converted from them rather than through Little CMS. An image too small to reach the transform's own threshold
    // leaves them unbuilt.
    void theTablesAreBuiltBeforeTheFirstRead()
    {
        for (const auto& [side, tabulated] : { std::pair { 256, true }, std::pair { 64, false } }) {
            TiffFixture f = continuousFixture(side, side, 4);
            const QString path = m_dir.filePath(QStringLiteral("tables %1.tif").arg(side));
            QCOMPARE(writeContinuous(path, f), QString());
            TiffLayout layout;
            QVERIFY(layoutOfFile(path, &layout));
            QVERIFY(layout.transform);
            QVERIFY(!layout.transform->tabulated());
            TiffBandRenderer renderer(path, layout);
            ExactCmykPipeline::waitForBackgroundBuilds();
            QCOMPARE(layout.transform->tabulated(), tabulated);
        }
    }

    void cancellationEndsARunningRender_data()
    {
        QTest::addColumn<bool>("preview");
        QTest::newRow("full-size region") << false;
        QTest::newRow("first preview building the pyramid") << true;
    }

    // The read is cancelled from inside, at a check well before its end: every thread stops at its next check,
    // so that only a few checks follow and none of them finds the flag clear.
    void cancellationEndsARunningRender()
    {
        QFETCH(bool, preview);
        const QString path = m_dir.filePath(QStringLiteral("cancel.tif"));
        if (!QFile::exists(path)) {
            TiffFixture f = continuousFixture(2800, 2800, 4);
            f.rowsPerStrip = 4;
            QCOMPARE(writeContinuous(path, f), QString());
        }
        const auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        const QRect whole(0, 0, 2800, 2800);
        const QSize output = preview ? QSize(640, 640) : whole.size();
        constexpr int cancelAt = 200;  // of the render's 2,800 source rows and 700 strips, each checked
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::atomic<int> checks { 0 };
        std::atomic<int> checksAfter { 0 };
        setCancelCheckHookForTesting([&, cancel](const CancelFlag& flag) {
            if (flag != cancel)
                return;
            const int check = ++checks;
            if (check == cancelAt)
                cancel->store(true);
            else if (check > cancelAt)
                ++checksAfter;
        });
        const auto noHook = qScopeGuard([] { setCancelCheckHookForTesting({}); });
        const QImage result = source->read(whole, output, cancel);
        setCancelCheckHookForTesting({});
        QVERIFY(result.isNull());
        QVERIFY(cancel->load());
        // One more check per thread, and the ones on the way out.
        QVERIFY2(checksAfter.load() <= 4 * maxParallelWorkers, qPrintable(QString::number(checksAfter.load())));
        // The source still renders after a cancelled read.
        const QRect tile(1000, 1000, 256, 256);
        QCOMPARE(source->read(tile, tile.size(), nullptr), exactRender(path, tile, tile.size()));
    }
};

}  // namespace

ZORAVI_TEST_GUILESS_MAIN(TiffBandRenderTest)
#include "tst_tiff_band_render.moc"
