// Files whose names are GBK bytes, as Windows zip files leave them: listed, shown readably, given thumbnails and
// previews, and never copied or recreated under a mangled name.
#include "folders/entry_icon.h"
#include "folders/file_items.h"
#include "folders/folder_listing.h"
#include "gallery/gallery_thumbnails.h"
#include "imaging/load_preview.h"
#include "platform/file_name_codec.h"

#include "support/raw_names.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QBuffer>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace zoravi;

namespace {

// A smooth two-way gradient: continuous tone, no flat swatches.
QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        // Red runs left to right and green top to bottom, each reaching 255 on its last pixel
        // because the divisor is the size less one; a width or height of 1 would divide by zero.
        // Blue follows the diagonal and stops just short: at 64 x 48 the last pixel gives 110 *
        // 255 / 112 = 250.
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 255 / (width - 1), y * 255 / (height - 1), (x + y) * 255 / (width + height)));
    }
    return image;
}

// Paths are held as raw bytes, since a QString cannot be relied on to carry GBK names unchanged.
// The initialisers run in declaration order, so dir has to stay above folder, which is built from
// its path.
struct RawFolder {
    test::RawTemporaryDir dir;
    QByteArray folder = QFile::encodeName(dir.path()) + '/' + test::gbkPattern;
    QByteArray pngName = test::gbkFlower + " floral.png";
    QByteArray tiffName = test::gbkFlower + " swatch.tif";

    RawFolder()
    {
        // A failed check here returns from the constructor only: the failure is recorded, but the
        // calling test goes on with a half-built folder.
        QVERIFY(test::makeRawFolder(folder));
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && gradient(64, 48).save(&buffer, "PNG"));
        QVERIFY(test::writeRawFile(folder + '/' + pngName, png));
        test::TiffFixture cmyk;
        cmyk.width = 40;
        cmyk.height = 30;
        cmyk.samplesPerPixel = 4;
        cmyk.photometric = 5;   // separated
        cmyk.compression = 5;   // LZW
        cmyk.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
        // The TIFF writer takes a QString path, so the file is first written under an ASCII name
        // and then renamed by bytes. The rename also leaves no staging file behind, which
        // untouched() depends on.
        const QString staging = dir.filePath(QStringLiteral("staging.tif"));
        QCOMPARE(test::writeTiff(staging, cmyk), QString());
        QCOMPARE(std::rename(QFile::encodeName(staging).constData(), (folder + '/' + tiffName).constData()), 0);
    }
    QString path(const QByteArray& name) const { return platform::decodeFileName(folder + '/' + name); }
    // Nothing was made beside the two files, under any other name (Qt's own listing would not even show them).
    bool untouched() const
    {
        // Both lists are compared whole and in order, so an additional, missing or renamed entry
        // fails the check.
        return test::rawEntries(QFile::encodeName(dir.path())) == QByteArrayList { test::gbkPattern }
            && test::rawEntries(folder) == QByteArrayList({ pngName, tiffName });
    }
};

}  // namespace

class TestUndecodableNames : public QObject {
    Q_OBJECT

private slots:
    void shownReadablyWithThumbnails()
    {
        RawFolder f;
        QListWidget list;
        list.setViewMode(QListView::IconMode);
        list.setIconSize(QSize(112, 110));
        const QStringList files = listFolder(platform::decodeFileName(f.folder)).files;
        for (const QString& path : files)
            list.addItem(createFileItem(path, QSize(120, 144), list.style()));
        list.resize(400, 300);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list, zoravi::test::HangGuardMs));
        QCOMPARE(list.item(0)->text(), QStringLiteral("花 floral.png"));
        QCOMPARE(list.item(1)->text(), QStringLiteral("花 swatch.tif"));
        QCOMPARE(list.item(0)->data(FilePathRole).toString(), f.path(f.pngName));  // identity keeps the bytes

        GalleryThumbnails thumbnails(&list);
        thumbnails.queueVisibleThumbnails(&list);
        thumbnails.setFiles(files);
        const qint64 fileIcon = entryIcon(list.style(), QStyle::SP_FileIcon).cacheKey();
        for (int row = 0; row < 2; ++row) {
            // Waits in the event loop, as the icon arrives some time after the files are set.
            QTRY_VERIFY(!list.item(row)->icon().isNull());
            QVERIFY2(list.item(row)->icon().cacheKey() != fileIcon, "decoded, not the failure icon");
        }
        // The thumbnail is the gradient: dark top-left, bright bottom-right.
        const QImage tile = list.item(0)->icon().pixmap(QSize(112, 110)).toImage();
        // 64 x 48 fitted to a width of 112 is 48 * 112 / 64 = 84 high, and the picture sits at the
        // bottom of the 110-high tile, so it starts at y = 26.
        const QRect picture(0, 110 - 84, 112, 84);
        QVERIFY(qGray(tile.pixel(picture.topLeft() + QPoint(2, 2))) < 60);
        QVERIFY(qGray(tile.pixel(picture.bottomRight() - QPoint(2, 2))) > 150);
        QVERIFY(f.untouched());
    }

    void previewsOpen()
    {
        RawFolder f;
        const Preview png = loadPreview(f.path(f.pngName), {});
        QVERIFY2(png.succeeded(), qPrintable(png.error));
        QCOMPARE(png.sourceSize, QSize(64, 48));
        const Preview tiff = loadPreview(f.path(f.tiffName), {});
        QVERIFY2(tiff.succeeded(), qPrintable(tiff.error));
        QCOMPARE(tiff.sourceSize, QSize(40, 30));
        // A name Qt would make of the same text is no file at all.
        const Preview mangled = loadPreview(QString::fromUtf8(f.folder + '/' + f.pngName), {});
        // The GBK bytes are not valid UTF-8, so fromUtf8 puts replacement characters in their
        // place and the original name can't be recovered from the string.
        QVERIFY(!mangled.succeeded());
        // Covers the failed load too: asking for the mangled name must not create it.
        QVERIFY(f.untouched());
    }
};

ZORAVI_TEST_MAIN(TestUndecodableNames)
#include "tst_undecodable_names.moc"
