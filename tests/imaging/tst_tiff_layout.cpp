// Which TIFF layouts the block reader accepts: the accept/refuse table, the size, block and profile limits, the
// resolution, and the tag-data pre-scan that stands in for libtiff's missing cumulative allocation limit.
#include "imaging/tiff_layout.h"
#include "support/icc_profiles.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "tiff_fixture_rows.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

using namespace zoravi::tiff_detail;
using namespace zoravi::test;

namespace {

// The default 24 x 20 image has strips of 8, 8 and 4 rows, so tables with a short last strip are
// covered without further setup.
TiffFixture rgb(int width = 24, int height = 20)
{
    TiffFixture f;
    f.width = width;
    f.height = height;
    f.rowsPerStrip = 8;
    return f;
}

// Carries a profile because readTiffLayout refuses CMYK without one unless the caller allows it.
// Tests about missing or wrong profiles clear or replace it.
TiffFixture cmyk(int width = 24, int height = 20)
{
    TiffFixture f = rgb(width, height);
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.samplesPerPixel = 4;
    f.iccProfile = ghostscriptProfile("default_cmyk.icc");
    return f;
}

// Uncompressed strips that name a predictor, which only compressed data may have. libtiff will not write a
// Predictor tag on an uncompressed image; the file is made compressed, then relabelled.
bool writeRawStripsWithAPredictor(const QString& path)
{
    TiffFixture f = rgb();
    f.compression = COMPRESSION_LZW;
    f.predictor = 2;
    // Relabelling changes the tag and leaves LZW bytes in the strips. That is enough for tests
    // that read the layout and decode no pixels.
    return writeTiff(path, f).isEmpty() && patchTiffTag(path, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
}

// Keeps opening and accepting apart, so a test can show that a file was opened and then turned
// down because of its layout.
struct Outcome {
    bool opened = false;
    bool accepted = false;
    TiffLayout layout;
};

// The handle is closed on return, so tests look at the layout after the file has been let go.
Outcome readLayout(const QString& path, bool allowUnprofiledCmyk = false)
{
    Outcome outcome;
    TiffHandle tiff = openTiff(path);
    outcome.opened = bool(tiff);
    // A file that does not open never reaches readTiffLayout; accepted stays false and the layout
    // keeps its defaults.
    outcome.accepted = tiff && readTiffLayout(tiff.get(), &outcome.layout, allowUnprofiledCmyk);
    return outcome;
}

}  // namespace

// Qt Test pairs a test with the function of the same name ending in _data and runs it once for
// each row added there.
class TiffLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void acceptsExactlyTheRenderableLayouts_data()
    {
        QTest::addColumn<TiffFixture>("fixture");
        QTest::addColumn<bool>("accepted");
        // Expected value of layout.rawStrips, which is true for accepted files with uncompressed
        // strips. Refused rows carry false, but the test returns before comparing it.
        QTest::addColumn<bool>("rawStrips");

        QTest::newRow("rgb uncompressed strips") << rgb() << true << true;
        // The rows share f. Where it is not assigned anew from rgb() or cmyk(), a row builds on
        // the one before: "rgb lzw with predictor" is the LZW row plus the predictor.
        TiffFixture f = rgb();
        f.compression = COMPRESSION_LZW;
        QTest::newRow("rgb lzw") << f << true << false;
        f.predictor = 2;
        QTest::newRow("rgb lzw with predictor") << f << true << false;
        f = rgb();
        f.compression = COMPRESSION_ADOBE_DEFLATE;
        QTest::newRow("rgb deflate") << f << true << false;
        f.compression = COMPRESSION_PACKBITS;
        QTest::newRow("rgb packbits") << f << true << false;
        f = rgb();
        // Uncompressed too, but tiles do not count as raw strips, so this row expects false in the
        // last column.
        f.tileSize = QSize(16, 16);
        QTest::newRow("rgb tiled") << f << true << false;
        QTest::newRow("cmyk with profile") << cmyk() << true << true;
        f = cmyk();
        // The fifth sample is accepted as long as it is not declared as alpha; the same file with
        // EXTRASAMPLE_UNASSALPHA is refused below.
        f.samplesPerPixel = 5;
        f.extraSamples = { EXTRASAMPLE_UNSPECIFIED };
        QTest::newRow("cmyk with an unspecified extra sample") << f << true << true;
        f.extraSamples = { EXTRASAMPLE_UNASSALPHA };
        QTest::newRow("cmyk with alpha") << f << false << false;
        f = rgb();
        f.samplesPerPixel = 4;
        f.extraSamples = { EXTRASAMPLE_ASSOCALPHA };
        QTest::newRow("rgb with alpha") << f << false << false;
        f = rgb();
        f.bitsPerSample = 16;
        QTest::newRow("16-bit rgb") << f << true << true;
        f = cmyk();
        f.bitsPerSample = 16;
        QTest::newRow("16-bit cmyk with profile") << f << true << true;
        f.compression = COMPRESSION_LZW;
        QTest::newRow("16-bit cmyk lzw") << f << true << false;
        f = rgb();
        f.bitsPerSample = 32;
        QTest::newRow("32-bit") << f << false << false;
        f = rgb();
        f.photometric = PHOTOMETRIC_MINISBLACK;
        f.samplesPerPixel = 1;
        QTest::newRow("grey") << f << false << false;
        // Keeps the single MINISBLACK sample of the grey row and changes just its depth.
        f.bitsPerSample = 1;
        QTest::newRow("bilevel") << f << false << false;
        f = rgb();
        f.sampleFormat = SAMPLEFORMAT_INT;
        QTest::newRow("signed samples") << f << false << false;
        f = rgb();
        f.photometric = PHOTOMETRIC_CIELAB;
        QTest::newRow("lab") << f << false << false;
        f = rgb();
        f.planarConfig = PLANARCONFIG_SEPARATE;
        QTest::newRow("separate planes") << f << false << false;
        f = rgb();
        f.orientation = ORIENTATION_BOTLEFT;
        QTest::newRow("bottom-up") << f << false << false;
        f = rgb();
        f.compression = COMPRESSION_JPEG;
        QTest::newRow("jpeg") << f << false << false;
        f = rgb();
        f.fillOrder = FILLORDER_LSB2MSB;
        QTest::newRow("raw strips with reversed bit order") << f << false << false;
        f = rgb();
        f.iccProfile = wideRgbProfile();
        QTest::newRow("rgb with an rgb profile") << f << true << true;
        // From here the RGB image stays the same and only the profile changes: its colour model
        // has to match the photometric tag, and 500 bytes of 'z' are no profile at all.
        f.iccProfile = grayProfile();
        QTest::newRow("rgb with a grey profile") << f << false << false;
        f.iccProfile = ghostscriptProfile("default_cmyk.icc");
        QTest::newRow("rgb with a cmyk profile") << f << false << false;
        f.iccProfile = QByteArray(500, 'z');
        QTest::newRow("rgb with a broken profile") << f << false << false;
        f = cmyk();
        f.iccProfile = srgbProfile();
        QTest::newRow("cmyk with an rgb profile") << f << false << false;
        f = cmyk();
        f.inkSet = INKSET_MULTIINK;
        QTest::newRow("cmyk with another ink set") << f << false << false;
    }

    void acceptsExactlyTheRenderableLayouts()
    {
        QFETCH(TiffFixture, fixture);
        QFETCH(bool, accepted);
        QFETCH(bool, rawStrips);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.tif");
        QCOMPARE(writeTiff(path, fixture), QString());
        const Outcome outcome = readLayout(path);
        QVERIFY(outcome.opened);
        QCOMPARE(outcome.accepted, accepted);
        // For a refused file there is no layout to check, so the row ends here.
        if (!accepted)
            return;
        const bool isCmyk = fixture.photometric == PHOTOMETRIC_SEPARATED;
        QCOMPARE(outcome.layout.size, QSize(fixture.width, fixture.height));
        QCOMPARE(outcome.layout.rawStrips, rawStrips);
        QCOMPARE(outcome.layout.tiled, fixture.tileSize.isValid());
        // Counts colour channels without extra samples: the five-sample CMYK row has 4 channels
        // here and 5 in samplesPerPixel.
        QCOMPARE(outcome.layout.channels, isCmyk ? 4 : 3);
        QCOMPARE(outcome.layout.samplesPerPixel, fixture.samplesPerPixel);
        const bool deep = fixture.bitsPerSample == 16;
        QCOMPARE(outcome.layout.bitsPerSample, fixture.bitsPerSample);
        // 16-bit files convert through Little CMS for RGB as well; 8-bit RGB keeps Qt's colour space.
        QCOMPARE(bool(outcome.layout.transform), isCmyk && !deep);
        QCOMPARE(bool(outcome.layout.deepTransform), deep);
        // Expected just for 8-bit RGB files that embed a profile; an RGB file without one leaves
        // the colour space invalid.
        QCOMPARE(outcome.layout.colorSpace.isValid(), !isCmyk && !deep && !fixture.iccProfile.isEmpty());
        if (rawStrips) {
            // Rounds up to whole strips: 20 rows at 8 a strip give (20 + 7) / 8 = 3.
            QCOMPARE(outcome.layout.stripOffsets.size(), size_t((fixture.height + 7) / 8));
            QCOMPARE(outcome.layout.stripByteCounts.size(), outcome.layout.stripOffsets.size());
        } else {
            QVERIFY(outcome.layout.stripOffsets.empty());
        }
    }

    void codecsOutsideTheListAreRefusedEvenWhenBuiltIn()
    {
        QTemporaryDir dir;
        int tried = 0;
        for (int compression : { COMPRESSION_JPEG, COMPRESSION_LZMA, COMPRESSION_ZSTD, COMPRESSION_WEBP }) {
            // A codec that this libtiff build lacks cannot be used to write the test file, so it
            // is skipped.
            if (!TIFFIsCODECConfigured(uint16_t(compression)))
                continue;
            TiffFixture f = rgb(32, 32);
            f.compression = compression;
            const QString path = dir.filePath(QStringLiteral("c%1.tif").arg(compression));
            QCOMPARE(writeTiff(path, f), QString());
            QVERIFY2(!readLayout(path).accepted, qPrintable(QString::number(compression)));
            ++tried;
        }
        // With every codec skipped the loop would have checked nothing, so at least one must have
        // been tried.
        QVERIFY(tried >= 1);
        // These checks ask the list directly and need no file, so they do not depend on the codecs
        // built into libtiff.
        QVERIFY(!isAllowedCompression(COMPRESSION_JBIG) && !isAllowedCompression(COMPRESSION_PIXARLOG)
                && !isAllowedCompression(COMPRESSION_OJPEG) && !isAllowedCompression(COMPRESSION_LERC));
        // The codec list is wider than the set of renderable layouts: fax and other special codecs
        // pass here, although bilevel images are refused by the table above.
        QVERIFY(isAllowedCompression(COMPRESSION_CCITTFAX4) && isAllowedCompression(COMPRESSION_SGILOG)
                && isAllowedCompression(COMPRESSION_THUNDERSCAN) && isAllowedCompression(COMPRESSION_NEXT));
    }

    void rawStripsWithAPredictorAreRefused()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("p.tif");
        QVERIFY(writeRawStripsWithAPredictor(path));
        const Outcome outcome = readLayout(path);
        QVERIFY(outcome.opened);
        QVERIFY(!outcome.accepted);
        // Predictor 1 means none. The file is accepted after this single change, which shows that
        // the predictor was the reason for the refusal.
        QVERIFY(patchTiffTag(path, TIFFTAG_PREDICTOR, 1));
        QVERIFY(readLayout(path).accepted);
    }

    // A handle's layout is that of the file it has open, even once its name names another file.
    void layoutIsReadFromTheOpenedFile()
    {
        QTemporaryDir dir;
        const QString refused = dir.filePath("refused.tif");
        const QString accepted = dir.filePath("accepted.tif");
        QVERIFY(writeRawStripsWithAPredictor(refused));
        QVERIFY(QFile::copy(refused, accepted));
        // The two files now differ in the Predictor tag alone, so the answer tells which of them
        // was read.
        QVERIFY(patchTiffTag(accepted, TIFFTAG_PREDICTOR, 1));
        const QString path = dir.filePath("named.tif");
        // Tried both ways round, so that code which reads by name, or gives the same answer for
        // both files, fails in at least one pass.
        for (const bool opensAccepted : { true, false }) {
            // QFile::copy does not overwrite an existing file. The result is ignored because the
            // first pass has nothing to remove.
            QFile::remove(path);
            QVERIFY(QFile::copy(opensAccepted ? accepted : refused, path));
            const TiffHandle tiff = openTiff(path);
            QVERIFY(tiff);
            // Has to work while the handle is open; on Windows that requires the file to have been
            // opened with delete sharing.
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::copy(opensAccepted ? refused : accepted, path));
            TiffLayout layout;
            // Opening the path again at this point would reach the other file and give the
            // opposite answer.
            QCOMPARE(readTiffLayout(tiff.get(), &layout, false), opensAccepted);
        }
    }

    void unprofiledCmykNeedsTheAllowance()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("k.tif");
        TiffFixture f = cmyk();
        f.iccProfile.clear();
        QCOMPARE(writeTiff(path, f), QString());
        QVERIFY(!readLayout(path, false).accepted);
        const Outcome allowed = readLayout(path, true);
        // The same file as the refused one above; the argument alone makes the difference. The
        // layout then flags the missing profile and carries no colour transform.
        QVERIFY(allowed.accepted);
        QVERIFY(allowed.layout.unprofiledCmyk);
        QVERIFY(!allowed.layout.transform);
    }

    void profileSizeLimit()
    {
        QTemporaryDir dir;
        QByteArray profile = ghostscriptProfile("default_cmyk.icc");
        // Pads the profile with zeros to exactly 4,194,304 bytes. It must still be accepted, so
        // the padding does not count as damage.
        profile.append(QByteArray(4 * 1024 * 1024 - profile.size(), '\0'));
        TiffFixture f = cmyk();
        f.iccProfile = profile;
        QCOMPARE(writeTiff(dir.filePath("max.tif"), f), QString());
        QVERIFY(readLayout(dir.filePath("max.tif")).accepted);
        // One byte more, 4,194,305, is refused.
        f.iccProfile.append('\0');
        QCOMPARE(writeTiff(dir.filePath("over.tif"), f), QString());
        QVERIFY(!readLayout(dir.filePath("over.tif")).accepted);
    }

    void sizeLimits_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("a million wide") << 1'000'000 << 2 << true;
        QTest::newRow("one more") << 1'000'001 << 2 << false;
        // Exactly 4,000,000,000 pixels, the largest count accepted; one more row adds a million
        // and is refused.
        QTest::newRow("four billion pixels") << 1'000'000 << 4000 << true;
        QTest::newRow("one row more") << 1'000'000 << 4001 << false;
    }

    void sizeLimits()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        const QString path = dir.filePath("wide.tif");
        TiffFixture f = rgb(width, height);
        f.rowsPerStrip = 1;
        // The largest case has 4,000 rows of 3,000,000 bytes, 12 GB of pixels, which is why the
        // sparse writer is used here.
        QCOMPARE(writeSparseTiff(path, f), QString());
        QCOMPARE(readLayout(path).accepted, accepted);
    }

    void blockLimits()
    {
        setDecodedBlockLimitForTesting(16 * 1024 * 1024);
        // Puts the limit back at the end, also when a failing check returns early. The other tests
        // would otherwise run with the small limit.
        const auto restore = qScopeGuard([] { setDecodedBlockLimitForTesting(0); });
        QTemporaryDir dir;
        // The image covers just a corner of one tile; the limit applies to the size of the tile,
        // not of the image.
        TiffFixture f = cmyk(16, 16);
        f.compression = COMPRESSION_LZW;
        f.tileSize = QSize(2048, 2048);  // 16,777,216 bytes a tile
        QCOMPARE(writeTiff(dir.filePath("tile16.tif"), f), QString());
        const Outcome fits = readLayout(dir.filePath("tile16.tif"));
        QVERIFY(fits.accepted);
        QCOMPARE(fits.layout.blockBytes, 16 * 1024 * 1024);
        // Tile sides are multiples of 16 in TIFF, so 2064 is the next possible height. 2048 x 2064
        // x 4 is 16,908,288 bytes, 131,072 over the limit.
        f.tileSize = QSize(2048, 2064);
        QCOMPARE(writeTiff(dir.filePath("tile17.tif"), f), QString());
        QVERIFY(!readLayout(dir.filePath("tile17.tif")).accepted);
        // Compressed strips over the limit are read in parts that divide the strip; a codec that cannot stop
        // part-way is refused.
        TiffFixture tallStrips = cmyk(2100, 1000);
        tallStrips.compression = COMPRESSION_LZW;
        tallStrips.rowsPerStrip = 1000;  // 8.4 MB a strip
        QCOMPARE(writeTiff(dir.filePath("strip.tif"), tallStrips), QString());
        // A row takes 2100 x 4 = 8,400 bytes, so 1,048,576 bytes hold 124 whole rows, far fewer
        // than the 1,000 of the strip.
        setDecodedBlockLimitForTesting(1024 * 1024);
        const Outcome parts = readLayout(dir.filePath("strip.tif"));
        QVERIFY(parts.accepted);
        // stripRows keeps the height from the file, while blockRows is the part read at a time;
        // ten parts make up a strip here.
        QCOMPARE(parts.layout.stripRows, 1000u);
        QCOMPARE(parts.layout.blockRows, 100u);  // 124 rows fit; 100 is the largest that divides 1,000
        QCOMPARE(parts.layout.blockBytes, qint64(100) * 2100 * 4);
        setDecodedBlockLimitForTesting(16 * 1024 * 1024);

        // Uncompressed strips are never decoded whole, so any strip size is fine, and up to a million strips.
        TiffFixture tall = rgb(2, 1'000'000);
        tall.rowsPerStrip = 1;
        QCOMPARE(writeSparseTiff(dir.filePath("tall.tif"), tall), QString());
        const Outcome strips = readLayout(dir.filePath("tall.tif"));
        QVERIFY(strips.accepted);
        QCOMPARE(strips.layout.stripOffsets.size(), size_t(1'000'000));
        TiffFixture oneStrip = rgb(20000, 2000);
        // A single strip of 2000 x 60,000 = 120,000,000 bytes, far over the 16 MiB limit that is
        // still set, and accepted because it is uncompressed.
        oneStrip.rowsPerStrip = 2000;
        QCOMPARE(writeSparseTiff(dir.filePath("onestrip.tif"), oneStrip), QString());
        QVERIFY(readLayout(dir.filePath("onestrip.tif")).accepted);
    }

    void resolution_data()
    {
        QTest::addColumn<int>("unit");
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("dotsPerMeter");
        // An inch is 0.0254 m: 300 / 0.0254 is 11811.02, stored as 11811. The next row gives
        // 2834.6, which rounds up to 2835.
        QTest::newRow("300 per inch") << int(RESUNIT_INCH) << 300.0 << 11811;
        QTest::newRow("72 per inch") << int(RESUNIT_INCH) << 72.0 << 2835;
        // Values per centimetre are multiplied by 100, which gives the same 11811 as 300 per inch.
        QTest::newRow("118.11 per cm") << int(RESUNIT_CENTIMETER) << 118.11 << 11811;
        // Without a unit the number is just an aspect ratio, so no resolution is reported.
        QTest::newRow("no unit") << int(RESUNIT_NONE) << 300.0 << 0;
        QTest::newRow("no tag") << 0 << 0.0 << 0;
    }

    void resolution()
    {
        QFETCH(int, unit);
        QFETCH(double, value);
        QFETCH(int, dotsPerMeter);
        QTemporaryDir dir;
        TiffFixture f = rgb();
        f.resolutionUnit = unit;
        f.xResolution = value;
        // Half of the horizontal value, so that mixing up the two directions would show.
        f.yResolution = value / 2;
        QCOMPARE(writeTiff(dir.filePath("r.tif"), f), QString());
        const Outcome outcome = readLayout(dir.filePath("r.tif"));
        QVERIFY(outcome.accepted);
        QCOMPARE(outcome.layout.dotsPerMeterX, dotsPerMeter);
        // Allows one dot of difference because halving and rounding do not commute: 150 per inch
        // is 5905.5 dots per metre, while 11811 / 2 is 5905 in integers.
        QVERIFY(qAbs(outcome.layout.dotsPerMeterY - dotsPerMeter / 2) <= 1);
    }

    void tagDataPreScan()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("tags.tif");
        TiffFixture f = rgb();
        // One MiB in a single tag, which the two limits below bracket: 2 MiB lets it pass and 512
        // KiB does not.
        f.photoshopResources = QByteArray(1024 * 1024, 'p');
        QCOMPARE(writeTiff(path, f), QString());
        QVERIFY(tiffTagDataWithinLimit(path, 2 * 1024 * 1024));
        QVERIFY(!tiffTagDataWithinLimit(path, 512 * 1024));
        QVERIFY(openTiff(path));

        // A strip table claiming far more entries than the limit allows never reaches libtiff.
        const QString lying = dir.filePath("lying.tif");
        QCOMPARE(writeTiff(lying, rgb()), QString());
        QVERIFY(patchTiffTag(lying, TIFFTAG_STRIPOFFSETS, 0));
        // Still within the limit after the first patch; it is the entry count changed below that
        // takes the file over.
        QVERIFY(tiffTagDataWithinLimit(lying, maxCumulatedAllocation));
        QFile file(lying);
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray bytes = file.readAll();
        // Point the directory's first entry count at ten million values of an 8-byte type.
        const qint64 directory = qint64(quint8(bytes[4])) | qint64(quint8(bytes[5])) << 8 | qint64(quint8(bytes[6])) << 16;
        // Skips the directory's two-byte entry count and the two-byte tag of the first entry,
        // which leads to that entry's type field.
        QVERIFY(file.seek(directory + 2 + 2));
        // 10 00 is type 16, and 80 96 98 00 is 0x00989680, or 10,000,000. At 8 bytes a value the
        // entry claims 80,000,000 bytes in a file of a few KB.
        QVERIFY(file.write(QByteArray("\x10\x00\x80\x96\x98\x00", 6)) == 6);  // type LONG8, count 10,000,000
        // Closing flushes the patched bytes before the scan and openTiff read the file by name.
        file.close();
        QVERIFY(!tiffTagDataWithinLimit(lying, maxCumulatedAllocation));
        QVERIFY(!openTiff(lying));

        // An empty file, a header cut after two bytes, a directory offset far past the end, a
        // truncated big-endian BigTIFF header, and plain text. The explicit length 8 is needed
        // because a literal with zero bytes would otherwise end at the first one.
        for (const QByteArray& junk : { QByteArray(), QByteArray("II"), QByteArray("II\x2a\x00\xff\xff\xff\x7f", 8),
                                        QByteArray("MM\x00\x2b\x00\x04\x00\x00", 8), QByteArray(100, 'x') }) {
            QFile out(dir.filePath("junk.tif"));
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(junk);
            out.close();
            QVERIFY(!openTiff(out.fileName()));
        }
    }
};

ZORAVI_TEST_MAIN(TiffLayoutTest)
#include "tst_tiff_layout.moc"
