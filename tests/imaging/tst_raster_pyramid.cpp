// The reduced levels kept in memory: what they store and what their reads give, against plain box averages of the
// finest level computed here.
#include "imaging/raster_pyramid.h"

#include "support/test_main.h"

#include <QTest>

#include <random>

using namespace zoravi;

namespace {

// Every pixel the average of the box of `factor` x `factor` pixels it covers (fewer at the edges), rounded to
// nearest.
QImage boxAverage(const QImage& image, int factor)
{
    const int w = (image.width() + factor - 1) / factor;
    const int h = (image.height() + factor - 1) / factor;
    QImage out(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned sums[3] = { 0, 0, 0 };
            unsigned n = 0;
            for (int sy = y * factor; sy < std::min(image.height(), (y + 1) * factor); ++sy) {
                for (int sx = x * factor; sx < std::min(image.width(), (x + 1) * factor); ++sx) {
                    for (int c = 0; c < 3; ++c)
                        sums[c] += image.constScanLine(sy)[3 * sx + c];
                    ++n;
                }
            }
            for (int c = 0; c < 3; ++c)
                out.scanLine(y)[3 * x + c] = uchar((sums[c] + n / 2) / n);
        }
    }
    return out;
}

}  // namespace

class RasterPyramidTest : public QObject {
    Q_OBJECT

private slots:
    void levelsAreBoxAveragesOfTheBase_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("sides on the grid") << QSize(4096, 2048);
        QTest::newRow("sides off the grid") << QSize(4001, 2999);
    }

    // The level above the base is not stored (it would add a quarter to the base), yet its reads are the same
    // box averages as if it were, and so are the levels above it, each halved from the one below.
    void levelsAreBoxAveragesOfTheBase()
    {
        QFETCH(QSize, size);
        const QSize baseSize = RasterPyramid::levelSize(size, 1);
        QImage base(baseSize, QImage::Format_RGB888);
        std::mt19937 random(7);
        for (int y = 0; y < base.height(); ++y) {
            for (int x = 0; x < base.width() * 3; ++x)
                base.scanLine(y)[x] = uchar(random());
        }
        const RasterPyramid pyramid(size, 1, base);
        QVERIFY(!pyramid.isEmpty());

        qint64 stored = base.sizeInBytes();
        for (int level = 3; level <= 8; ++level) {
            const QSize s = RasterPyramid::levelSize(size, level);
            stored += qint64((s.width() * 3 + 3) / 4 * 4) * s.height();
        }
        QCOMPARE(pyramid.bytes(), stored);

        QImage expected = base;
        for (int level = 1; level <= 4; ++level) {
            if (level > 1)
                expected = boxAverage(expected, 2);
            QCOMPARE(expected.size(), RasterPyramid::levelSize(size, level));
            const int side = 512 << level;
            // The first tiles, one beside it, and the last one (cut by the image's edges).
            for (const QPoint at : { QPoint(0, 0), QPoint(side, 0),
                                     QPoint((size.width() - 1) / side * side, (size.height() - 1) / side * side) }) {
                const QRect region = QRect(at, QSize(side, side)) & QRect(QPoint(0, 0), size);
                if (region.isEmpty())
                    continue;
                const QSize output((region.width() + (1 << level) - 1) >> level,
                                   (region.height() + (1 << level) - 1) >> level);
                const QImage read = pyramid.read(region, output);
                QCOMPARE(read.size(), output);
                QCOMPARE(read.convertToFormat(QImage::Format_RGB888),
                         expected.copy(QRect(QPoint(at.x() >> level, at.y() >> level), output)));
            }
        }
    }
};

ZORAVI_TEST_MAIN(RasterPyramidTest)
#include "tst_raster_pyramid.moc"
