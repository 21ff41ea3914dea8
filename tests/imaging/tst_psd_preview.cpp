// Photoshop files: the composite (sizes, the 40-megapixel cap, every failure text of the ImageMagick path, CMYK with
// and without an embedded profile against Little CMS) and the
// embedded JPEG thumbnails of PSD, PSB and TIFF files, including hostile resource lengths.
#include "imaging/psd_preview.h"
#include "support/hostile_images.h"
#include "support/icc_profiles.h"
#include "support/jpeg_writer.h"
#include "support/magick_fakes.h"
#include "support/peak_memory.h"
#include "support/psd_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>


using namespace zoravi;
using namespace zoravi::test;

namespace {

QByteArray thumbnailJpeg(int width, int height)
{
    JpegFixture f;
    f.width = width;
    f.height = height;
    return encodeJpeg(f);
}

// A resource section with an odd-named and an odd-sized resource before the thumbnail.
QList<PsdResource> resourcesWithThumbnail(quint16 id, const QByteArray& thumbnailData)
{
    // The format pads resource data to an even length, so 7 bytes take up 8. A reader that steps
    // over the stated length alone lands one byte early and never reaches the thumbnail.
    return { PsdResource { 1005, "odd", QByteArray(16, 'r') }, PsdResource { 1039, "", QByteArray(7, 'i') },
             PsdResource { id, "thumb", thumbnailData } };
}

}  // namespace

// Fixtures are written to a temporary folder and read through psdCompositePreview,
// psdEmbeddedThumbnail and tiffEmbeddedThumbnail. Composite tests use the installed ImageMagick,
// or a fake one whose answers and received arguments the test controls. Failed composites are told
// apart by their exact error text, while failed thumbnails are just null images. The first test
// measures peak memory and has to stay first.
class PsdPreviewTest : public QObject {
    Q_OBJECT

private slots:
    // First, while the process's peak memory is still low. A thumbnail JPEG of a few hundred bytes claiming
    // 16,000 x 10,000 progressive pixels cost Qt's scaled read seconds and ~500 MB; it is refused from its header.
    // A real progressive thumbnail still shows.
    void thumbnailsClaimingFarMoreThanTheirBytesAreRefused()
    {
        QTemporaryDir dir;
        const QByteArray hostile = progressiveJpegClaiming(16000, 10000);
        // The case is only meaningful while the file is tiny next to its claim.
        QVERIFY(!hostile.isEmpty() && hostile.size() < 4096);
        JpegFixture real;
        real.width = 160;
        real.height = 120;
        real.progressive = true;
        // The hostile entry's resource fields state a harmless 160 x 100; only the JPEG's own
        // header makes the huge claim, so checking the resource fields alone would let it through.
        // The real one is scaled by 112 / 160 = 0.7 to 112 x 84. A null image has size 0 x 0.
        const QList<std::tuple<const char*, QByteArray, QSize>> cases {
            { "hostile", psdThumbnailData(hostile, 160, 100), QSize(0, 0) },
            { "real", psdThumbnailData(encodeJpeg(real), 160, 120), QSize(112, 84) },
        };
        for (const auto& [name, data, expected] : cases) {
            const PsdResource resource { 1036, "", data };
            PsdFixture f;
            f.resources = { resource };
            const QString psd = dir.filePath(QString::fromLatin1(name) + ".psd");
            QCOMPARE(writePsd(psd, f), QString());
            TiffFixture t;
            // The same resource goes into the TIFF's Photoshop tag, so both readers face the same
            // thumbnail.
            t.photoshopResources = psdResourceBlock(resource);
            const QString tiff = dir.filePath(QString::fromLatin1(name) + ".tif");
            QCOMPARE(writeTiff(tiff, t), QString());

            // Peak memory never falls, so the difference shows only growth beyond the earlier
            // peak. Decoding the claimed size at three bytes a pixel would take 480 MB, well over
            // the bound below.
            const long rssBefore = peakRssMb();
            QCOMPARE(psdEmbeddedThumbnail(psd, QSize(112, 110)).size(), expected);
            QCOMPARE(tiffEmbeddedThumbnail(tiff, QSize(112, 110)).size(), expected);
            // A generous bound, not a benchmark.
            QVERIFY2(peakRssMb() - rssBefore < 128, name);
        }
    }

    void compositeThroughImageMagick()
    {
        if (magickExecutable().isEmpty())
            QSKIP("ImageMagick is not installed");
        QTemporaryDir dir;
        PsdFixture f;
        f.width = 4;
        f.height = 2;
        const QString small = dir.filePath("small.psd");
        // Samples differ by column, row and channel, and the largest is 3 x 60 + 7 + 40 = 227, so
        // none wraps in eight bits.
        QCOMPARE(writePsd(small, f, [](int x, int y, int channel) { return uint8_t(x * 60 + y * 7 + channel * 20); }),
                 QString());
        const Preview preview = psdCompositePreview(small, QSize(2560, 2560));
        QCOMPARE(preview.error, QString());
        // A document smaller than the bound keeps its size.
        QCOMPARE(preview.image.size(), QSize(4, 2));
        QCOMPARE(preview.image.format(), QImage::Format_RGBA8888);
        // Column 3, row 1 gives 180 + 7 = 187 for red, and each further channel adds 20. A swapped
        // row, column or channel would change the result.
        QCOMPARE(preview.image.pixel(3, 1), qRgba(187, 207, 227, 255));
        QCOMPARE(preview.sourceSize, QSize(4, 2));
        QCOMPARE(preview.format, QStringLiteral("PSD"));
        QCOMPARE(preview.note, QStringLiteral("合成只读预览；不支持 PSD 图层编辑或回存；印刷颜色需核对"));

        f.width = 4000;
        f.height = 3000;
        f.sparsePixels = true;
        // ImageMagick reads square brackets after a file name as a choice of frame, so this name
        // would go wrong if it were handed over as it is.
        const QString large = dir.filePath("large name [1].psd");
        QCOMPARE(writePsd(large, f), QString());
        // Both bounds are limited by width: 4000 to 112 is 0.028, giving 84 rows, and 4000 to 2560
        // is 0.64, giving 1920.
        QCOMPARE(psdCompositePreview(large, QSize(112, 110)).image.size(), QSize(112, 84));
        QCOMPARE(psdCompositePreview(large, QSize(2560, 2560)).image.size(), QSize(2560, 1920));

        // 7000 x 6000 is 42 million pixels, just over the cap.
        f.width = 7000;
        f.height = 6000;
        QCOMPARE(writePsd(dir.filePath("huge.psd"), f), QString());
        QCOMPARE(psdCompositePreview(dir.filePath("huge.psd"), QSize(2560, 2560)).error,
                 QStringLiteral("PSD 超过当前合成预览的 4000 万像素上限；原文件未改动。"));
    }

    void cmykCompositeConvertsWithTheEmbeddedProfile()
    {
        const QByteArray profile = ghostscriptProfile("default_cmyk.icc");
        if (magickExecutable().isEmpty() || profile.isEmpty())
            QSKIP("ImageMagick or Ghostscript's CMYK profile is not installed");
        // The ink of a mid green, as 8-bit samples (Photoshop stores CMYK as 255 minus the ink).
        const CmykInk wide = cmykInkFor(profile, qRgb(82, 161, 102));
        CmykInk ink {};
        std::array<uint8_t, 4> stored {};
        for (int i = 0; i < 4; ++i) {
            // Brings the 16-bit ink to 8 bits with rounding, then turns it round for storage: ink
            // 32768 becomes 128 and is stored as 127.
            stored[i] = uint8_t(255 - (wide[i] + 128) / 257);
            // The ink is rebuilt from the stored byte, 128 x 257 = 32896 in that example, so the
            // reference starts from what the file really holds and 8-bit rounding is not counted
            // as a colour error.
            ink[i] = quint16((255 - stored[i]) * 257);
        }
        const QRgb reference = srgbOfInk(profile, ink);

        QTemporaryDir dir;
        PsdFixture f;
        f.width = 8;
        f.height = 6;
        f.channels = 4;
        f.mode = 4;
        const auto fill = [&](int, int, int channel) { return stored[channel]; };
        f.resources = { PsdResource { 1039, "", profile } };
        QCOMPARE(writePsd(dir.filePath("profiled.psd"), f, fill), QString());
        // Only the profile is taken out; the samples stay the same, so a difference between the
        // two previews comes from the profile.
        f.resources.clear();
        QCOMPARE(writePsd(dir.filePath("plain.psd"), f, fill), QString());

        const Preview profiled = psdCompositePreview(dir.filePath("profiled.psd"), QSize(2560, 2560));
        QCOMPARE(profiled.error, QString());
        // The fill ignores position, so one pixel inside speaks for the whole picture.
        const QRgb got = profiled.image.pixel(4, 3);
        QVERIFY2(qAbs(qRed(got) - qRed(reference)) <= 2 && qAbs(qGreen(got) - qGreen(reference)) <= 2
                     && qAbs(qBlue(got) - qBlue(reference)) <= 2,
                 qPrintable(QStringLiteral("%1 against %2").arg(got, 0, 16).arg(reference, 0, 16)));
        // Guards the reference itself: the way from sRGB to ink and back must return near the
        // green it started from, or the comparison above would be against a wrong colour.
        QVERIFY(qAbs(qGreen(reference) - 161) <= 3);

        // Without a profile the plain formula stays: each channel is (1 - ink) (1 - black).
        const QRgb plain = psdCompositePreview(dir.filePath("plain.psd"), QSize(2560, 2560)).image.pixel(4, 3);
        // Ink 0 is bare paper and 65535 full ink, so without ink a channel gives 255, and full
        // black gives 0 in all three.
        const auto formula = [&](int channel) { return 255.0 * (1 - ink[channel] / 65535.0) * (1 - ink[3] / 65535.0); };
        QVERIFY2(qAbs(qRed(plain) - formula(0)) <= 2 && qAbs(qGreen(plain) - formula(1)) <= 2
                     && qAbs(qBlue(plain) - formula(2)) <= 2,
                 qPrintable(QString::number(plain, 16)));
    }

    // Each block sets up its own fake ImageMagick, runs a preview and checks either the arguments
    // that arrived or the text for one kind of failure.
    void compositeRunsAndFailures()
    {
        QTemporaryDir dir;
        // A Lab document: its composite is left to ImageMagick (the fake one here).
        const QString psd = dir.filePath("a.psd");
        PsdFixture lab;
        lab.mode = 9;
        QCOMPARE(writePsd(psd, lab), QString());
        const QString args = dir.filePath("args.txt");
        // The first script answers the size query. The second writes its arguments to a file, one
        // per line, and then runs the given body in place of a conversion. The body is added after
        // arg(), so a percent sign in it is left alone.
        auto fake = [&](const QString& size, const QString& convertBody) {
            return std::make_unique<FakeMagick>(QStringLiteral("printf '%s' '%1'").arg(size),
                                                QStringLiteral("printf '%s\\n' \"$@\" > '%1'\n").arg(args) + convertBody);
        };
        auto readArgs = [&] {
            QFile file(args);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                                                  : QStringList();
        };
        {
            // 1000 x 800 pixels of four bytes are exactly the 3,200,000 bytes expected.
            auto magick = fake("1000 800", "head -c 3200000 /dev/zero");
            const Preview preview = psdCompositePreview(psd, QSize(2560, 2560));
            QCOMPARE(preview.error, QString());
            QCOMPARE(preview.image.size(), QSize(1000, 800));
            const QStringList run = readArgs();
            // The document fits the bound, so no resize may be asked for.
            QVERIFY(!run.contains("-resize"));
            // The limits stand before the input because ImageMagick works through its arguments in
            // order, and they have to hold while the file is being read.
            QCOMPARE(run.mid(0, 9), (QStringList { "-limit", "memory", "512MiB", "-limit", "map", "1GiB", "-limit",
                                                   "disk", "2GiB" }));
            // ImageMagick is given a path ending in plain source, not the document's own name, so
            // brackets or spaces in that name cannot change the command.
            QVERIFY(run.at(9).startsWith("PSD:") && run.at(9).endsWith("/source[0]"));
            QCOMPARE(run.mid(10), (QStringList { "-depth", "8", "RGBA:-" }));
        }
        {
            // The cap itself is still allowed. The scale is 2560 / 8000 = 0.32, giving 2560 x
            // 1600, and four bytes a pixel make 16,384,000.
            auto magick = fake("8000 5000", "head -c 16384000 /dev/zero");  // exactly 40,000,000 pixels
            QCOMPARE(psdCompositePreview(psd, QSize(2560, 2560)).image.size(), QSize(2560, 1600));
            QVERIFY(readArgs().contains("2560x1600!"));
            QCOMPARE(psdCompositePreview(psd, QSize(-1, 5)).error, QStringLiteral("预览尺寸无效"));
        }
        {
            // One byte short of a full picture must be refused, not shown with a missing last
            // pixel.
            auto magick = fake("1000 800", "head -c 3199999 /dev/zero");
            QCOMPARE(psdCompositePreview(psd, QSize(2560, 2560)).error,
                     QStringLiteral("PSD 预览像素数据不完整；原文件未改动。"));
        }
        {
            // Here the size query succeeds and only the conversion fails, which has a text of its
            // own.
            auto magick = fake("1000 800", "exit 1");
            QCOMPARE(psdCompositePreview(psd, QSize(2560, 2560)).error,
                     QStringLiteral("PSD 合成预览读取失败或超时；原文件未改动。"));
        }
        {
            // The query succeeds but gives one number where width and height are needed.
            auto magick = fake("1000", "exit 0");
            QCOMPARE(psdCompositePreview(psd, QSize(2560, 2560)).error, QStringLiteral("PSD 尺寸无效；原文件未改动。"));
        }
        {
            // Built directly because the helper above always lets the size query succeed; here the
            // query itself fails.
            FakeMagick magick(QStringLiteral("exit 1"), QStringLiteral("exit 0"));
            QCOMPARE(psdCompositePreview(psd, QSize(2560, 2560)).error, QStringLiteral("PSD 尺寸读取失败；原文件未改动。"));
        }
        setMagickProgramsForTesting(MagickPrograms {});
        QCOMPARE(psdCompositePreview(psd, QSize(2560, 2560)).error, QStringLiteral("PSD 解码器未安装；原文件未改动。"));
        QFile notPsd(dir.filePath("b.psd"));
        QVERIFY(notPsd.open(QIODevice::WriteOnly));
        // One letter of the signature is wrong. No decoder is set at this point, yet the expected
        // text is about the file, so the signature has to be checked before the decoder is looked
        // for.
        notPsd.write("8BPX and more");
        notPsd.close();
        QCOMPARE(psdCompositePreview(notPsd.fileName(), QSize(2560, 2560)).error,
                 QStringLiteral("文件不是有效的 PSD；原文件未改动。"));
        QCOMPARE(psdCompositePreview(dir.filePath("missing.psd"), QSize(2560, 2560)).error,
                 QStringLiteral("文件不是有效的 PSD；原文件未改动。"));
        setMagickProgramsForTesting(std::nullopt);
    }

    void embeddedThumbnails_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("resourceId");
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("psd 1036") << 1 << 1036 << 1 << QSize(112, 84);
        QTest::newRow("psd 1033") << 1 << 1033 << 1 << QSize(112, 84);
        QTest::newRow("psb 1036") << 2 << 1036 << 1 << QSize(112, 84);
        // Version 1 is PSD and 2 is PSB; any other header version is refused even though the
        // thumbnail in the file is sound.
        QTest::newRow("version 3") << 3 << 1036 << 1 << QSize(0, 0);
        // Format 1 marks a JPEG thumbnail. With 0 the field says raw pixels, so the data is not
        // decoded, though it is a JPEG here too.
        QTest::newRow("raw thumbnail") << 1 << 1036 << 0 << QSize(0, 0);
        QTest::newRow("no thumbnail resource") << 1 << 1050 << 1 << QSize(0, 0);
    }

    void embeddedThumbnails()
    {
        QFETCH(int, version);
        QFETCH(int, resourceId);
        QFETCH(int, format);
        QFETCH(QSize, expected);
        QTemporaryDir dir;
        PsdFixture f;
        f.version = version;
        // Five bytes of colour mode data move the resources to an odd offset, so they are found
        // only by following the stated section length.
        f.colorModeData = QByteArray(5, 'c');
        f.resources = resourcesWithThumbnail(quint16(resourceId), psdThumbnailData(thumbnailJpeg(160, 120), 160, 120, format));
        QCOMPARE(writePsd(dir.filePath("t.psd"), f), QString());
        const QImage image = psdEmbeddedThumbnail(dir.filePath("t.psd"), QSize(112, 110));
        QCOMPARE(image.size(), expected);

        TiffFixture t;
        t.photoshopResources.clear();
        // In a TIFF the blocks stand one after another in the tag, without the section length that
        // a PSD puts in front.
        for (const PsdResource& resource : f.resources)
            t.photoshopResources.append(psdResourceBlock(resource));
        QCOMPARE(writeTiff(dir.filePath("t.tif"), t), QString());
        // The version belongs to the PSD header, which a TIFF lacks, so the row refused as a PSD
        // still gives its thumbnail here.
        QCOMPARE(tiffEmbeddedThumbnail(dir.filePath("t.tif"), QSize(112, 110)).size(), version == 3 ? QSize(112, 84) : expected);
    }

    void hostileResourceLengths()
    {
        QTemporaryDir dir;
        const QByteArray thumbnail = psdThumbnailData(thumbnailJpeg(40, 30), 40, 30);
        PsdFixture f;
        f.resources = { PsdResource { 1036, "", thumbnail } };
        const QString good = dir.filePath("good.psd");
        QCOMPARE(writePsd(good, f), QString());
        // The untouched file must work first, so that each null image below comes from the one
        // changed field.
        QCOMPARE(psdEmbeddedThumbnail(good, QSize(40, 30)).size(), QSize(40, 30));
        QCOMPARE(psdEmbeddedThumbnail(good, QSize(80, 80)).size(), QSize(80, 60));  // enlarged to the bound
        QVERIFY(psdEmbeddedThumbnail(good, QSize(-1, 5)).isNull());
        QFile file(good);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        const int resourcesAt = 26 + 4;          // after the header and the empty colour mode section
        const int blockAt = resourcesAt + 4;      // first resource block
        // Past the signature, the id and an empty name, which takes two bytes with its padding: 34
        // + 8 = 42. The thumbnail data then starts at 46.
        const int dataSizeAt = blockAt + 4 + 2 + 2;
        const int thumbnailAt = dataSizeAt + 4;

        // Overwrites bytes in place, so the file length and all other fields stay as they were.
        // The file is closed when the lambda returns, before a reader opens it.
        auto variant = [&](const char* name, int offset, const QByteArray& replacement) {
            QByteArray copy = bytes;
            copy.replace(offset, replacement.size(), replacement);
            QFile out(dir.filePath(QString::fromLatin1(name) + ".psd"));
            out.open(QIODevice::WriteOnly);
            out.write(copy);
            return out.fileName();
        };
        // Each entry breaks one field. Within the thumbnail, offset 4 is the width, 8 the height,
        // 20 the compressed size, and the JPEG starts at 28; the broken one keeps its first two
        // bytes, so it still begins like a JPEG. Lengths are high byte first: 0x10000001 is 256
        // MiB plus one byte. Explicit sizes keep the zero bytes in the arrays.
        const QList<std::pair<const char*, QString>> cases {
            { "colour mode beyond file", variant("c", 26, QByteArray("\x7f\xff\xff\xff", 4)) },
            { "resources beyond file", variant("r", resourcesAt, QByteArray("\x00\x10\x00\x00", 4)) },
            { "resources over 256 MiB", variant("r2", resourcesAt, QByteArray("\x10\x00\x00\x01", 4)) },
            { "resource beyond section", variant("s", dataSizeAt, QByteArray("\x00\x00\xff\xff", 4)) },
            { "not 8BIM", variant("b", blockAt, QByteArray("8BIX")) },
            { "compressed size 0", variant("z", thumbnailAt + 20, QByteArray(4, '\0')) },
            { "compressed size past resource", variant("p", thumbnailAt + 20, QByteArray("\x00\x01\x00\x00", 4)) },
            { "width 0", variant("w", thumbnailAt + 4, QByteArray(4, '\0')) },
            { "height 100000", variant("h", thumbnailAt + 8, QByteArray("\x00\x01\x86\xa0", 4)) },
            { "broken jpeg", variant("j", thumbnailAt + 28 + 2, QByteArray(64, 'x')) },
        };
        for (const auto& [name, path] : cases)
            QVERIFY2(psdEmbeddedThumbnail(path, QSize(40, 30)).isNull(), name);
        QVERIFY(QFile::copy(good, dir.filePath("cut.psd")));
        // Keeps the 28-byte thumbnail header and 12 bytes of JPEG, while the lengths in the file
        // still promise the whole.
        QVERIFY(QFile::resize(dir.filePath("cut.psd"), thumbnailAt + 40));
        QVERIFY(psdEmbeddedThumbnail(dir.filePath("cut.psd"), QSize(40, 30)).isNull());

        // The same lies inside a TIFF's Photoshop tag.
        const QByteArray block = psdResourceBlock(PsdResource { 1036, "", thumbnail });
        // Without the section length the data size sits at offset 8 of the block: 4 for the
        // signature, 2 for the id, 2 for the empty name. The last case states a name of 255 bytes
        // with only five left in the tag.
        for (const auto& [name, data] :
             { std::pair { "size past the tag", QByteArray(block).replace(8, 4, QByteArray("\x00\xff\xff\xff", 4)) },
               std::pair { "too short", QByteArray("8BIM\x04\x0c", 6) },
               std::pair { "not 8BIM", QByteArray(block).replace(0, 4, "MIB8") },
               std::pair { "name past the tag", QByteArray("8BIM\x04\x0c\xff\x00\x00\x00\x00\x00", 12) } }) {
            TiffFixture t;
            t.photoshopResources = data;
            QCOMPARE(writeTiff(dir.filePath("t.tif"), t), QString());
            QVERIFY2(tiffEmbeddedThumbnail(dir.filePath("t.tif"), QSize(40, 30)).isNull(), name);
        }
        QCOMPARE(writeTiff(dir.filePath("plain.tif"), TiffFixture {}), QString());
        QVERIFY(tiffEmbeddedThumbnail(dir.filePath("plain.tif"), QSize(40, 30)).isNull());
        // This file does hold a usable thumbnail, but a PSD is not a TIFF, so the TIFF reader must
        // give nothing.
        QVERIFY(tiffEmbeddedThumbnail(good, QSize(40, 30)).isNull());
    }
};

ZORAVI_TEST_MAIN(PsdPreviewTest)
#include "tst_psd_preview.moc"
