// The canvas painting detail from a full image that maps a plain RGB TIFF: shortened by another program while
// shown, the file's lost part is reported and never painted black; once the file is whole again, its detail comes
// back, pages read while it was short included.
#include "canvas_fixtures.h"
#include "imaging/load_preview.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

constexpr int PositionTint = 77;

// Pixel (x, y) of the file is (x % 256, y % 256, PositionTint).
void fillTintedPositions(int, int y, uint8_t* row, qsizetype size)
{
    for (qsizetype i = 0; i + 2 < size; i += 3) {
        row[i] = uint8_t((i / 3) % 256);
        row[i + 1] = uint8_t(y % 256);
        row[i + 2] = PositionTint;
    }
}

}  // namespace

class CanvasMappedTiffTest : public QObject {
    Q_OBJECT

private:
    ThemeSettingsScope m_theme;

    // Viewport points in the lower half of the image, where the shortened file has no data.
    static QList<QPoint> lowerPoints() { return { QPoint(20, 500), QPoint(400, 560), QPoint(780, 590) }; }

    // Every lower point shows the file's tint: no black; with exact, the file's own pixel there.
    static QString checkLowerHalf(Canvas& canvas, double sourcePerScene, bool exact)
    {
        canvas.viewport()->repaint();
        const QImage grab = grabViewport(canvas);
        for (const QPoint& v : lowerPoints()) {
            const QRgb pixel = grab.pixel(v);
            const QPointF s = canvas.mapToScene(v) * sourcePerScene;
            const int expectedRed = int(s.x()) % 256;
            const bool redOk = !exact || std::abs(qRed(pixel) - expectedRed) <= 1 || std::abs(qRed(pixel) - expectedRed) >= 255;
            if (std::abs(qBlue(pixel) - PositionTint) > 2 || !redOk)
                return QStringLiteral("viewport %1,%2 (source %3,%4) shows %5")
                    .arg(v.x()).arg(v.y()).arg(s.x()).arg(s.y()).arg(pixel, 8, 16);
        }
        return {};
    }

private slots:
    void shortenedWhileShownThenWholeAgain()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("plain.tif"));
        TiffFixture fixture;
        fixture.width = 3000;
        fixture.height = 600;
        fixture.rowsPerStrip = 8;
        QCOMPARE(writeTiff(path, fixture, fillTintedPositions), QString());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        file.close();

        const Preview preview = loadPreview(path, {});
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.fullImage.size(), QSize(3000, 600));
        QVERIFY(preview.fullImageOwner);
        const double sourcePerScene = 3000.0 / preview.image.width();
        QVERIFY(sourcePerScene > 1.0);

        Canvas canvas;
        showCanvas(canvas, QSize(800, 600));
        QSignalSpy failed(&canvas, &Canvas::detailReadFailed);
        canvas.setImage(preview.image, preview.fullImage, preview.fullImageOwner);
        canvas.showActualPixels();
        canvas.centerOn(QPointF(preview.image.width() / 2.0, preview.image.height() / 2.0));
        QCOMPARE(checkLowerHalf(canvas, sourcePerScene, true), QString());
        QCOMPARE(failed.size(), 0);

        // Another program cuts the file to its first quarter: the canvas says so and shows the preview there.
        QVERIFY(QFile::resize(path, whole.size() / 4));
        QCOMPARE(checkLowerHalf(canvas, sourcePerScene, false), QString());
        QCOMPARE(failed.size(), 1);
        QCOMPARE(checkLowerHalf(canvas, sourcePerScene, false), QString());
        QCOMPARE(failed.size(), 1);

        // Restored in place: the detail is read again.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(whole), whole.size());
        file.close();
        QCOMPARE(checkLowerHalf(canvas, sourcePerScene, true), QString());
        QCOMPARE(failed.size(), 1);
    }

    // Pages the mapping lost while the canvas was painting them are not painted again from it, and come back
    // from the file once it is whole.
    void damageFoundWhilePainting()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("plain.tif"));
        TiffFixture fixture;
        fixture.width = 3000;
        fixture.height = 600;
        fixture.rowsPerStrip = 8;
        QCOMPARE(writeTiff(path, fixture, fillTintedPositions), QString());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        file.close();
        const Preview preview = loadPreview(path, {});
        QVERIFY(preview.fullImageOwner);
        const double sourcePerScene = 3000.0 / preview.image.width();

        // Shortened and read before the canvas looks: the mapping holds zero pages it will not read again.
        QVERIFY(QFile::resize(path, whole.size() / 4));
        volatile uchar sink = 0;
        for (int y = 0; y < 600; y += 4)
            sink = sink + preview.fullImage.constScanLine(y)[0];
        QVERIFY(preview.fullImageOwner->damaged());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(whole), whole.size());
        file.close();

        Canvas canvas;
        showCanvas(canvas, QSize(800, 600));
        QSignalSpy failed(&canvas, &Canvas::detailReadFailed);
        canvas.setImage(preview.image, preview.fullImage, preview.fullImageOwner);
        canvas.showActualPixels();
        canvas.centerOn(QPointF(preview.image.width() / 2.0, preview.image.height() / 2.0));
        canvas.viewport()->repaint();
        QCOMPARE(failed.size(), 1);
        QCOMPARE(checkLowerHalf(canvas, sourcePerScene, true), QString());
    }
};

ZORAVI_TEST_MAIN(CanvasMappedTiffTest)
#include "tst_canvas_mapped_tiff.moc"
