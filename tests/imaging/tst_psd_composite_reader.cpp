// The reduced-size PSD composite reader on continuous-tone documents: exact at full size, at a reduced size equal
// within a small tolerance to a full decode scaled down and to ImageMagick's composite (the path it replaces), for
// raw and run-length data, 8 and 16 bits, grey, RGB and CMYK; layouts it leaves to ImageMagick and damaged data.
#include "imaging/magick_runner.h"
#include "imaging/psd_composite_reader.h"
#include "imaging/psd_preview.h"
#include "support/psd_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// Smooth gradients and waves with a little grain, different per channel: photo-like, no flat swatches.
quint16 continuousTone(int x, int y, int channel)
{
    // The channel shifts the phase of both waves, so swapped or mixed-up channels show as large
    // differences. For the 700 x 530 picture the sum stays between about 8,600 and 55,800, so the
    // clamp flattens nothing there.
    const double wave = std::sin(x * 0.011 + channel * 1.3) * std::cos(y * 0.015 - channel * 0.7);
    const double ramp = double(x + y) / 1400.0;
    // Unsigned products wrap without harm, and the grain depends only on position and channel. The
    // same call therefore gives the same sample again, which lets fullSizeIsExact recompute what
    // was written.
    const quint32 grain = (quint32(x) * 73856093u ^ quint32(y) * 19349663u ^ quint32(channel) * 83492791u) % 1200;
    return quint16(std::clamp(32768.0 + 19000 * wave + 9000 * (ramp - 0.5) + grain - 600.0, 0.0, 65535.0));
}

// Differences in 8-bit levels, 0 to 255; the mean runs over all four channels of all pixels.
struct Difference {
    double mean = 0;
    int max = 0;
};

Difference compare(const QImage& a, const QImage& b)
{
    Difference difference;
    // Pictures of different size count as wholly different, so a wrong size fails the tolerance
    // and no pixel outside the smaller picture is read.
    if (a.size() != b.size())
        return { 255, 255 };
    qint64 total = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            // Alpha counts too. Between two opaque pictures it adds nothing, so an error of one
            // level in red, green and blue gives a mean of 0.75, not 1.
            for (int d : { qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q), qAlpha(p) - qAlpha(q) }) {
                total += std::abs(d);
                difference.max = std::max(difference.max, std::abs(d));
            }
        }
    }
    // Two null images pass the size check and arrive here with no pixels. Zero divided by zero is
    // NaN, and NaN <= 1.0 is false, so the callers' tolerance check still fails.
    difference.mean = double(total) / (qint64(a.width()) * a.height() * 4);
    return difference;
}

PsdReducedComposite readFile(const QString& path, const QSize& bound)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return readPsdComposite(&file, bound);
}

// Today's composite: ImageMagick resizing the whole composite, with the document's profile for CMYK.
QImage magickComposite(const QString& path, const QSize& target, bool profile, const QString& folder)
{
    // The PSD: prefix fixes the decoder whatever the file is called, and [0] picks the merged
    // composite, which ImageMagick puts before the layers.
    QStringList arguments { QStringLiteral("PSD:") + path + QStringLiteral("[0]"), QStringLiteral("-resize"),
                            QStringLiteral("%1x%2!").arg(target.width()).arg(target.height()) };
    if (profile)
        arguments << magickSrgbConversion(folder);
    arguments << QStringLiteral("-depth") << QStringLiteral("8") << QStringLiteral("RGBA:-");
    QByteArray pixels;
    // The byte count must match exactly before the buffer is wrapped, because QImage trusts the
    // given size: 112 x 85 pixels need 38,080 bytes.
    if (!runMagick(magickExecutable(), arguments, &pixels) || pixels.size() != qsizetype(target.width()) * target.height() * 4)
        return {};
    // The wrapping QImage only points into pixels, which ends with this function; copy gives the
    // result its own memory. RGBA rows are whole multiples of four bytes, so no row padding is
    // expected.
    return QImage(reinterpret_cast<const uchar*>(pixels.constData()), target.width(), target.height(),
                  QImage::Format_RGBA8888)
        .copy();
}

}  // namespace

// Each test writes a fixture with writePsdSamples and reads it back through readPsdComposite.
// Pictures are checked against a full decode, ImageMagick or the sample formula; refused and
// damaged input is recognised by a null image.
class PsdCompositeReaderTest : public QObject {
    Q_OBJECT

private slots:
    void reducedEqualsFullDecodeScaled_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("runLength");
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("profile");
        QTest::newRow("RGB 8 raw") << 3 << 8 << false << 1 << false;
        QTest::newRow("RGB 8 RLE") << 3 << 8 << true << 1 << false;
        QTest::newRow("RGB 16 RLE") << 3 << 16 << true << 1 << false;
        QTest::newRow("RGB 16 raw PSB") << 3 << 16 << false << 2 << false;
        QTest::newRow("RGB 8 RLE PSB") << 3 << 8 << true << 2 << false;
        QTest::newRow("grey 8 RLE") << 1 << 8 << true << 1 << false;
        QTest::newRow("CMYK 8 raw") << 4 << 8 << false << 1 << false;
        QTest::newRow("CMYK 16 RLE") << 4 << 16 << true << 1 << false;
        QTest::newRow("CMYK 8 RLE profile") << 4 << 8 << true << 1 << true;
        QTest::newRow("CMYK 16 raw profile") << 4 << 16 << false << 1 << true;
    }
    // The full decode serves as the yardstick for the reduced one, so both come from the same file
    // and differ only in the bound. ImageMagick then gives a second opinion that shares no code
    // with the reader.
    void reducedEqualsFullDecodeScaled()
    {
        QFETCH(int, mode);
        QFETCH(int, depth);
        QFETCH(bool, runLength);
        QFETCH(int, version);
        QFETCH(bool, profile);
        PsdFixture f;
        f.width = 700;
        f.height = 530;
        f.mode = mode;
        f.channels = mode == 1 ? 1 : mode == 3 ? 3 : 4;
        f.depth = depth;
        f.runLength = runLength;
        f.version = version;
        if (profile) {
            const QByteArray icc = ghostscriptProfile("default_cmyk.icc");
            if (icc.isEmpty())
                QSKIP("Ghostscript's CMYK profile is not installed");
            f.resources = { PsdResource { 1039, "", icc } };
        }
        QTemporaryDir dir;
        const QString path = dir.filePath("tone.psd");
        QCOMPARE(writePsdSamples(path, f, continuousTone), QString());

        // The bound is larger than the document and must not enlarge it: the size stays 700 x 530.
        const PsdReducedComposite full = readFile(path, QSize(4000, 4000));
        QCOMPARE(full.image.size(), QSize(700, 530));
        QCOMPARE(full.sourceSize, QSize(700, 530));
        const PsdReducedComposite reduced = readFile(path, QSize(112, 110));
        // Width is the tighter side: 112 / 700 = 0.16, and 530 x 0.16 = 84.8 gives 85 rows.
        QCOMPARE(reduced.image.size(), QSize(112, 85));
        QCOMPARE(reduced.sourceSize, QSize(700, 530));
        // The exact target size is forced, since 112 x 85 is not quite the document's ratio and
        // keeping the ratio could end a row short.
        const QImage scaled = full.image.scaled(reduced.image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const Difference fromFull = compare(reduced.image, scaled);
        QVERIFY2(fromFull.mean <= 1.0 && fromFull.max <= 8,
                 qPrintable(QStringLiteral("mean %1, max %2").arg(fromFull.mean).arg(fromFull.max)));

        if (magickExecutable().isEmpty())
            return;
        // One bound shrinks the picture about six times, the other only 1.4 times, where each
        // target pixel covers few source pixels and a wrong weight shows more.
        for (const QSize bound : { QSize(112, 110), QSize(500, 500) }) {
            // The reference takes its size from psdTargetSize, so the reader has to agree with
            // that function or compare reports 255.
            const QImage reference = magickComposite(path, psdTargetSize(full.sourceSize, bound), profile, dir.path());
            QVERIFY(!reference.isNull());
            const Difference fromMagick = compare(readFile(path, bound).image, reference);
            QVERIFY2(fromMagick.mean <= 1.0 && fromMagick.max <= 8,
                     qPrintable(QStringLiteral("%1: mean %2, max %3").arg(bound.width()).arg(fromMagick.mean).arg(fromMagick.max)));
        }
        // The preview takes this reader's picture.
        const Preview preview = psdCompositePreview(path, QSize(112, 110));
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.image, reduced.image);
    }

    // At full size every pixel is the stored sample, 16-bit samples rounded to 8 bits, CMYK by the plain formula.
    void fullSizeIsExact()
    {
        PsdFixture f;
        f.width = 37;
        f.height = 23;
        f.depth = 16;
        f.runLength = true;
        QTemporaryDir dir;
        QCOMPARE(writePsdSamples(dir.filePath("rgb.psd"), f, continuousTone), QString());
        const QImage rgb = readFile(dir.filePath("rgb.psd"), QSize(37, 23)).image;
        // The same fixture goes on as 8-bit CMYK; its size and run-length setting stay as they
        // were.
        f.mode = 4;
        f.channels = 4;
        f.depth = 8;
        QCOMPARE(writePsdSamples(dir.filePath("cmyk.psd"), f, continuousTone), QString());
        const QImage cmyk = readFile(dir.filePath("cmyk.psd"), QSize(37, 23)).image;
        QCOMPARE(rgb.size(), QSize(37, 23));
        QCOMPARE(cmyk.size(), QSize(37, 23));
        // Rounds to the nearest level, as 65535 = 255 x 257: 32767 gives 127, 32768 gives 128, and
        // 65535 gives 255 without overflow.
        const auto eight = [](quint16 sample) { return int((sample + 128) / 257); };
        for (int y = 0; y < 23; ++y) {
            for (int x = 0; x < 37; ++x) {
                QCOMPARE(rgb.pixel(x, y), qRgba(eight(continuousTone(x, y, 0)), eight(continuousTone(x, y, 1)),
                                                eight(continuousTone(x, y, 2)), 255));
                // The 8-bit fixture is expected to hold the high byte of the sample, so this
                // shifts and does not round as eight does.
                const auto stored = [&](int c) { return continuousTone(x, y, c) >> 8; };
                // CMYK is stored as 255 minus the ink, so a stored value is already the light let
                // through. Colour 128 with black 200 gives 128 x 200 / 255 = 100.
                const auto channel = [&](int c) { return int(std::lround(stored(c) * stored(3) / 255.0)); };
                const QRgb got = cmyk.pixel(x, y);
                QVERIFY(std::abs(qRed(got) - channel(0)) <= 1 && std::abs(qGreen(got) - channel(1)) <= 1
                        && std::abs(qBlue(got) - channel(2)) <= 1);
            }
        }
    }

    // Layouts whose meaning ImageMagick decides stay with it; damaged data never yields a picture.
    void leftToImageMagick_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("depth");
        QTest::addColumn<QByteArray>("versionInfo");
        QTest::newRow("RGB with alpha") << 3 << 4 << 8 << QByteArray();
        QTest::newRow("Lab") << 9 << 3 << 8 << QByteArray();
        QTest::newRow("32-bit") << 3 << 3 << 32 << QByteArray();
        QTest::newRow("1-bit") << 0 << 1 << 1 << QByteArray();
        // The length is given because the data starts with zero bytes, where a plain C string
        // would end. The last byte, 0, says that the file has no real merged image.
        QTest::newRow("no merged image") << 3 << 3 << 8 << QByteArray("\0\0\0\1\0", 5);
    }
    void leftToImageMagick()
    {
        QFETCH(int, mode);
        QFETCH(int, channels);
        QFETCH(int, depth);
        QFETCH(QByteArray, versionInfo);
        PsdFixture f;
        f.mode = mode;
        f.channels = channels;
        // The fixture is written with 8 or 16 bits only; the 1-bit and 32-bit rows get their depth
        // patched into the header below.
        f.depth = depth == 16 ? 16 : 8;
        if (!versionInfo.isEmpty())
            f.resources = { PsdResource { 1057, "", versionInfo } };
        QTemporaryDir dir;
        const QString path = dir.filePath("a.psd");
        QCOMPARE(writePsdSamples(path, f, continuousTone), QString());
        if (depth != f.depth) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Depth follows signature, version, reserved bytes, channels, height and width: 4 + 2
            // + 6 + 2 + 4 + 4 = 22. It is a big-endian pair, so 32 is written as 0, 32. The file
            // closes at the end of this block, before the reader opens it.
            file.seek(22);
            file.write(QByteArray(1, '\0') + char(depth));
        }
        const PsdReducedComposite composite = readFile(path, QSize(112, 110));
        QVERIFY(composite.image.isNull());
    }

    void damagedData()
    {
        PsdFixture f;
        f.width = 300;
        f.height = 200;
        f.runLength = true;
        QTemporaryDir dir;
        const QString path = dir.filePath("a.psd");
        QCOMPARE(writePsdSamples(path, f, continuousTone), QString());
        QByteArray bytes;
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            bytes = file.readAll();
        }
        // The data comes by value, so the buffer reads a copy that lives as long as the call.
        const auto read = [](QByteArray data, const QSize& bound) {
            QBuffer buffer(&data);
            buffer.open(QIODevice::ReadOnly);
            return readPsdComposite(&buffer, bound).image;
        };
        // The untouched bytes must decode, otherwise the null images below would prove nothing
        // about the damage.
        QVERIFY(!read(bytes, QSize(112, 110)).isNull());
        const qsizetype table = 26 + 4 + 4 + 4 + 2;  // header, empty sections, compression
        QVERIFY(read(bytes.left(bytes.size() - 100), QSize(4000, 4000)).isNull());  // rows cut short
        // A PSD table has two bytes for each row, so 200 rows take 400 bytes per channel; ten
        // bytes hold five entries.
        QVERIFY(read(bytes.left(table + 10), QSize(112, 110)).isNull());            // table cut short
        QByteArray longRow = bytes;
        // The high byte alone makes the count at least 32,512 bytes, for a row of 300 samples.
        longRow[table] = char(0x7f);  // the first row claims far more bytes than a row can take
        QVERIFY(read(longRow, QSize(4000, 4000)).isNull());
        QByteArray shortRow = bytes;
        shortRow[table] = 0;
        // Two run-length bytes can stand for 128 samples at most.
        shortRow[table + 1] = 2;  // two bytes cannot fill a row of 300
        QVERIFY(read(shortRow, QSize(4000, 4000)).isNull());
        QByteArray wide = bytes;
        // Bytes 18 to 21 hold the width, high byte first, so 300 becomes 2,130,706,732.
        wide[18] = char(0x7f);  // width beyond the format's limit
        QVERIFY(read(wide, QSize(112, 110)).isNull());
        QVERIFY(read(QByteArray("8BPS"), QSize(112, 110)).isNull());
    }
};

ZORAVI_TEST_MAIN(PsdCompositeReaderTest)
#include "tst_psd_composite_reader.moc"
