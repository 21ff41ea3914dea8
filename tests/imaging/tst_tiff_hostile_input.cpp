// Damaged and lying TIFF files (flipped bytes, huge counts and offsets in the directory, truncation) go through
// the whole TIFF path (layout, block source, parallel render, streaming decoder, mapping) without crashing and
// without memory running away.
#include "imaging/load_preview.h"
#include "imaging/magick_input_check.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_layout.h"
#include "imaging/wic_preview_decoder.h"
#include "support/peak_memory.h"
#include "support/shared_block_tiff.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

QByteArray mutate(QByteArray bytes, QRandomGenerator& random, qint64 directoryStart)
{
    const int kind = int(random.bounded(4));
    const qint64 directorySpan = bytes.size() - directoryStart;
    auto directoryOffset = [&] { return directoryStart + qint64(random.bounded(quint32(qMax<qint64>(directorySpan, 1)))); };
    switch (kind) {
    case 0:  // a few flipped bytes in the directory
        for (int i = 0; i < 3; ++i)
            bytes[directoryOffset()] = char(random.bounded(256));
        break;
    case 1: {  // a huge or negative-looking 32-bit word in the directory
        const qint64 at = qMin<qint64>(directoryOffset(), bytes.size() - 4);
        const quint32 value = QList<quint32> { 0xffffffffu, 0x7fffffffu, 0x10000000u, 0x00ffffffu,
                                               quint32(random.generate()) }[random.bounded(5)];
        memcpy(bytes.data() + at, &value, 4);
        break;
    }
    case 2:  // cut short
        bytes.truncate(qsizetype(random.bounded(quint32(bytes.size()))));
        break;
    default:  // damaged header or pixel data
        for (int i = 0; i < 8; ++i)
            bytes[qsizetype(random.bounded(quint32(bytes.size())))] = char(random.bounded(256));
        break;
    }
    return bytes;
}

}  // namespace

class TiffHostileInputTest : public QObject {
    Q_OBJECT

private slots:
    void mutatedFilesAreRefusedOrRendered()
    {
        QTemporaryDir dir;
        QList<TiffFixture> bases;
        TiffFixture f;
        f.width = 300;
        f.height = 200;
        f.rowsPerStrip = 16;
        bases.append(f);  // raw RGB strips
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.samplesPerPixel = 4;
        f.iccProfile = ghostscriptProfile("default_cmyk.icc");
        bases.append(f);  // raw CMYK strips with a profile (parallel path)
        f.compression = COMPRESSION_LZW;
        f.tileSize = QSize(64, 32);
        bases.append(f);  // LZW CMYK tiles
        f = TiffFixture();
        f.width = 300;
        f.height = 200;
        f.compression = COMPRESSION_ADOBE_DEFLATE;
        f.predictor = 2;
        f.rowsPerStrip = 5;
        bases.append(f);  // Deflate RGB strips with a predictor

        const long rssBefore = peakRssMb();
        QRandomGenerator random(20240604);
        int rendered = 0;
        for (int b = 0; b < bases.size(); ++b) {
            const QString basePath = dir.filePath(QStringLiteral("base%1.tif").arg(b));
            // Blocks of a few colours: the colour cache answers most CMYK pixels, which keeps the run short.
            const int samples = bases[b].samplesPerPixel;
            QCOMPARE(writeTiff(basePath, bases[b],
                               [samples](int, int y, uint8_t* row, qsizetype size) {
                                   for (qsizetype i = 0; i < size; ++i)
                                       row[i] = uint8_t(((i / samples / 16 + y / 16) % 4) * 60 + i % samples);
                               }),
                     QString());
            QFile baseFile(basePath);
            QVERIFY(baseFile.open(QIODevice::ReadOnly));
            const QByteArray original = baseFile.readAll();
            const qint64 directory = qint64(quint8(original[4])) | qint64(quint8(original[5])) << 8
                | qint64(quint8(original[6])) << 16 | qint64(quint8(original[7])) << 24;
            for (int i = 0; i < 40; ++i) {
                const QString path = dir.filePath(QStringLiteral("m%1-%2.tif").arg(b).arg(i));
                QFile out(path);
                QVERIFY(out.open(QIODevice::WriteOnly));
                out.write(mutate(original, random, directory));
                out.close();

                QSize size;
                bool cmyk = false;
                if (auto source = openTiffBlockSource(path, &size, &cmyk)) {
                    const QSize s = source->size();
                    if (!renderSourcePreview(source, QSize(97, 97)).isNull())
                        ++rendered;
                    source->read(QRect(0, 0, qMin(s.width(), 280), qMin(s.height(), 150)), QSize(40, 20), nullptr);
                }
                openCmykTiffSource(path);
                QImage preview;
                bool rawSized = false;
                if (size.isValid() && qint64(size.width()) * size.height() < 100'000'000)
                    decodeWicRasterPreview(path, size, QSize(64, 64), &preview, &rawSized, {});
                QImage full;
                std::shared_ptr<const FullImageMemory> owner;
                mapContiguousRgbTiff(path, size, preview, &full, &owner);
                QFile::remove(path);
            }
        }
        QVERIFY(rendered > 0);  // the mutations leave some files intact enough to render
        QVERIFY2(peakRssMb() - rssBefore < 400, qPrintable(QString::number(peakRssMb() - rssBefore)));
    }

    // A few KB whose compressed strips all point at the same bytes declare gigapixels that each cost next to
    // nothing to store: every TIFF reader refuses them before decoding (and says why), whatever the strip height.
    void stripsSharingBytesAreRefusedBeforeDecoding()
    {
        QTemporaryDir dir;
        for (int rows : { 1, 64 }) {
            const QString path = dir.filePath(QStringLiteral("shared-%1.tif").arg(rows));
            QCOMPARE(writeSharedBlockTiff(path, 40000, 40000, rows), QString());
            QSize size;
            QVERIFY(!openTiffBlockSource(path, &size, nullptr));
            QCOMPARE(size, QSize(40000, 40000));
            QImage preview;
            bool rawSized = false;
            QVERIFY(!decodeWicRasterPreview(path, size, QSize(64, 64), &preview, &rawSized, {}));
            QCOMPARE(checkMagickInput(path, QStringLiteral("TIFF")).refusal, tiffOverlappingBlocksText);
            const Preview loaded = loadPreview(path, {});
            QCOMPARE(loaded.error, tiffOverlappingBlocksText);
        }
        // The same layout with blocks apart is an ordinary file.
        TiffFixture f;
        f.width = 64;
        f.height = 64;
        f.rowsPerStrip = 8;
        f.compression = COMPRESSION_ADOBE_DEFLATE;
        const QString plain = dir.filePath(QStringLiteral("plain.tif"));
        QCOMPARE(writeTiff(plain, f), QString());
        QVERIFY(openTiffBlockSource(plain, nullptr, nullptr));
        QCOMPARE(checkMagickInput(plain, QStringLiteral("TIFF")).refusal, QString());
    }
};

ZORAVI_TEST_MAIN(TiffHostileInputTest)
#include "tst_tiff_hostile_input.moc"
