// Files cut short are told from whole ones by their stored structure (JPEG segments and scans up to the end marker,
// PNG chunks up to IEND, TIFF blocks, the PSD merged image, BMP rows, the WebP container) and, for the tools, by
// libjpeg's own report of lost data; the preview refuses them with the reason instead of a picture padded with grey.
#include "imaging/image_completeness.h"
#include "imaging/load_preview.h"
#include "imaging/magick_input_check.h"
#include "support/jpeg_writer.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/tone_files.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;


namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString expectedRefusal(ToneFile kind)
{
    switch (kind) {
    case ToneFile::TiffLzw16Rows:
    case ToneFile::TiffCmyk16Bit128Rows:
    case ToneFile::Tiff1Row:
        return tiffBlocksPastEndText;
    case ToneFile::Png:
    case ToneFile::Png16:
    case ToneFile::InterlacedPng:
        return cutShortImageText(QStringLiteral("PNG"));
    case ToneFile::Psd:
    case ToneFile::PsdRle16Bit:
        return cutShortImageText(QStringLiteral("PSD"));
    case ToneFile::Bmp:
        return cutShortImageText(QStringLiteral("BMP"));
    case ToneFile::Webp:
        return cutShortImageText(QStringLiteral("WebP"));
    default:
        return cutShortImageText(QStringLiteral("JPEG"));
    }
}

// The first `keep` bytes of a JPEG, closed with an end marker: its structure ends properly, its last scan does not.
QByteArray closedEarly(const QByteArray& jpeg, qsizetype keep)
{
    QByteArray bytes = jpeg.left(keep);
    if (bytes.endsWith('\xff'))
        bytes.chop(1);
    return bytes + QByteArray("\xff\xd9", 2);
}

}  // namespace

class ImageCompletenessTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    void cutFilesAreRefusedWholeOnesRead_data()
    {
        QTest::addColumn<ToneFile>("kind");
        QTest::newRow("baseline JPEG") << ToneFile::Jpeg;
        QTest::newRow("progressive JPEG") << ToneFile::ProgressiveJpeg;
        QTest::newRow("CMYK JPEG") << ToneFile::CmykJpeg;
        QTest::newRow("8-bit PNG") << ToneFile::Png;
        QTest::newRow("16-bit PNG") << ToneFile::Png16;
        QTest::newRow("interlaced PNG") << ToneFile::InterlacedPng;
        QTest::newRow("TIFF, LZW, 16-row strips") << ToneFile::TiffLzw16Rows;
        QTest::newRow("TIFF, 16-bit CMYK, 128-row strips") << ToneFile::TiffCmyk16Bit128Rows;
        QTest::newRow("TIFF, 1-row strips") << ToneFile::Tiff1Row;
        QTest::newRow("PSD, raw") << ToneFile::Psd;
        QTest::newRow("PSD, 16-bit run-length") << ToneFile::PsdRle16Bit;
        QTest::newRow("BMP") << ToneFile::Bmp;
        QTest::newRow("WebP") << ToneFile::Webp;
    }

    void cutFilesAreRefusedWholeOnesRead()
    {
        QFETCH(ToneFile, kind);
        const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString whole = dir.filePath(name + QStringLiteral(".") + toneFileSuffix(kind));
        QCOMPARE(writeToneFile(whole, kind), QString());
        QCOMPARE(incompleteImageRefusal(whole), QString());
        QCOMPARE(incompleteImageRefusal(whole, CompletenessCheck::FullDecode), QString());
        const Preview read = loadPreview(whole, {});
        QVERIFY2(read.succeeded(), qPrintable(read.error));

        // Cut at a third, in the middle of the pixels: Qt's JPEG and BMP readers and ImageMagick's JPEG and PSD
        // readers would hand back an image whose lower part is grey or black.
        const QString cut = dir.filePath(name + QStringLiteral("-截断.") + toneFileSuffix(kind));
        QVERIFY(QFile::copy(whole, cut));
        QVERIFY(cutShort(cut));
        // A JPEG's coded data that runs to the end of the file may lack only its end marker: the decode tells.
        const bool jpeg = toneFileSuffix(kind) == QLatin1String("jpg");
        QCOMPARE(incompleteImageRefusal(cut), jpeg ? QString() : expectedRefusal(kind));
        QCOMPARE(incompleteImageRefusal(cut, CompletenessCheck::FullDecode), expectedRefusal(kind));
        const Preview refused = loadPreview(cut, {});
        QCOMPARE(refused.error, expectedRefusal(kind));
        QVERIFY(refused.image.isNull());
    }

    // The JPEG walk follows segment lengths and scans to the end marker: an end marker inside an embedded thumbnail
    // or behind the image does not make a cut file whole, and data behind a whole one does not spoil it. Coded data
    // that runs to the end of the file is left to the decode: only the end marker may be missing.
    void jpegStructure()
    {
        const QString path = dir.filePath("photo.jpg");
        QCOMPARE(writeToneFile(path, ToneFile::Jpeg), QString());
        const QByteArray jpeg = readAll(path);
        QCOMPARE(jpegStreamEnd(jpeg), StoredImageEnd::Whole);
        QCOMPARE(jpegStreamEnd(jpeg.left(jpeg.size() - 2)), StoredImageEnd::Unknown);
        QCOMPARE(jpegStreamEnd(jpeg.left(jpeg.size() / 2)), StoredImageEnd::Unknown);
        QCOMPARE(jpegStreamEnd(jpeg.left(20)), StoredImageEnd::CutShort);  // inside the first segment
        QCOMPARE(jpegStreamEnd(jpeg + QByteArray(4096, '\x5a')), StoredImageEnd::Whole);
        QCOMPARE(jpegStreamEnd(jpeg + jpeg), StoredImageEnd::Whole);

        JpegFixture small;
        small.width = 8;
        small.height = 8;
        const QByteArray thumbnail = encodeJpeg(small);
        QVERIFY(thumbnail.endsWith("\xff\xd9"));
        const QByteArray payload = QByteArray("Exif\0\0", 6) + thumbnail;
        const QByteArray app1 = QByteArray("\xff\xe1", 2) + char((payload.size() + 2) >> 8) + char((payload.size() + 2) & 0xff)
            + payload;
        const QByteArray withThumbnail = jpeg.left(2) + app1 + jpeg.mid(2);
        QCOMPARE(jpegStreamEnd(withThumbnail), StoredImageEnd::Whole);
        // Cut inside the thumbnail's segment: its end marker is no end of the picture.
        QCOMPARE(jpegStreamEnd(withThumbnail.left(2 + app1.size() - 4)), StoredImageEnd::CutShort);

        QCOMPARE(jpegStreamEnd(QByteArray("not a jpeg")), StoredImageEnd::Unknown);
        QCOMPARE(jpegStreamEnd(QByteArray("\xff\xd8\xff\xdb\x00\x01", 6)), StoredImageEnd::Unknown);  // bad length
    }

    // A stream closed early but properly: its structure is whole, and only libjpeg itself can tell that the scan
    // ran out, which the tools ask for.
    void libjpegReportsLostData()
    {
        for (const ToneFile kind : { ToneFile::Jpeg, ToneFile::ProgressiveJpeg, ToneFile::CmykJpeg }) {
            const QString path = dir.filePath(QStringLiteral("closed-%1.jpg").arg(int(kind)));
            QCOMPARE(writeToneFile(path, kind), QString());
            QCOMPARE(jpegDecodeEnd(path), StoredImageEnd::Whole);
            const QByteArray jpeg = readAll(path);
            QVERIFY(writeFile(path, closedEarly(jpeg, jpeg.size() / 2)));
            QCOMPARE(jpegStreamEnd(readAll(path)), StoredImageEnd::Whole);
            QCOMPARE(jpegDecodeEnd(path), StoredImageEnd::CutShort);
            QCOMPARE(incompleteImageRefusal(path), QString());
            QCOMPARE(incompleteImageRefusal(path, CompletenessCheck::FullDecode), damagedJpegText);
        }
        // A header libjpeg refuses outright is left to the readers.
        const QString broken = dir.filePath("broken.jpg");
        QVERIFY(writeFile(broken, QByteArray("\xff\xd8\xff\xd9", 4)));
        QCOMPARE(jpegDecodeEnd(broken), StoredImageEnd::Unknown);
        QCOMPARE(incompleteImageRefusal(broken, CompletenessCheck::FullDecode), QString());
    }

    void cancelledChecksRefuseNothing()
    {
        const QString path = dir.filePath("cancelled.jpg");
        QCOMPARE(writeToneFile(path, ToneFile::Jpeg), QString());
        QVERIFY(cutShort(path));
        const std::atomic<bool> cancel { true };
        QCOMPARE(incompleteImageRefusal(path, CompletenessCheck::FullDecode, &cancel), QString());
        QCOMPARE(incompleteImageRefusal(path, CompletenessCheck::FullDecode), cutShortImageText(QStringLiteral("JPEG")));
    }
};

ZORAVI_TEST_MAIN(ImageCompletenessTest)
#include "tst_image_completeness.moc"
