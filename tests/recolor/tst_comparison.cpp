/*
 * Drives the side-by-side view with flat-coloured images and checks its layout, its clicks and its
 * painted pixels. The view is resized to 1000 x 600 so that the expected positions can be worked
 * out by hand. Images go in through two setters, picks come out as a signal, and imageRect links
 * the two by telling where each side is drawn.
 */
#include "recolor/comparison.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace zoravi::recolor;

namespace {

QImage flat(int width, int height, QRgb color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

}  // namespace

class ComparisonTest : public QObject {
    Q_OBJECT

private slots:
    void construction()
    {
        Comparison view;
        QCOMPARE(view.objectName(), QStringLiteral("recolorComparison"));
        QCOMPARE(view.minimumSize(), QSize(480, 320));
        QCOMPARE(view.cursor().shape(), Qt::CrossCursor);
        QCOMPARE(view.toolTip(), QStringLiteral("点击左侧原图取底色；右侧实时展示换色结果。"));
    }

    // 1000 x 600: panels of 488 x 546 at (8, 38) and (504, 38); a 200 x 100 image fits as 488 x 244.
    void geometry()
    {
        Comparison view;
        view.resize(1000, 600);
        // The width splits into 8 + 488 + 8 + 488 + 8 = 1000. Without an image the rectangle is
        // the whole panel.
        QCOMPARE(view.imageRect(0), QRectF(8, 38, 488, 546));
        QCOMPARE(view.imageRect(1), QRectF(504, 38, 488, 546));
        view.setImages(flat(200, 100, qRgb(1, 2, 3)));
        // The width limits the fit: 488 / 200 = 2.44 against 546 / 100 = 5.46. The height becomes
        // 244, and (546 - 244) / 2 = 151 centres it.
        QCOMPARE(view.imageRect(0), QRectF(8, 38 + 151, 488, 244));
        QCOMPARE(view.imageRect(1), QRectF(504, 38 + 151, 488, 244));
        // The right side is fitted by the left image even when the preview has another size.
        view.setPreview(flat(10, 100, qRgb(1, 2, 3)));
        QCOMPARE(view.imageRect(1), QRectF(504, 38 + 151, 488, 244));
    }

    void clicksPickOnTheLeftImageOnly()
    {
        Comparison view;
        view.resize(1000, 600);
        QSignalSpy picked(&view, &Comparison::sourcePointPicked);
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(250, 300));
        QCOMPARE(picked.count(), 0);  // no image yet

        view.setImages(flat(200, 100, qRgb(1, 2, 3)));
        const QRectF left = view.imageRect(0);
        // The point lies 122 right of and 61 below the image's corner at (8, 189). Picks are
        // fractions of the image, here 0.25 each way.
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(8 + 122, 189 + 61));
        QCOMPARE(picked.count(), 1);
        QPointF point = picked.at(0).at(0).toPointF();
        QCOMPARE(point, QPointF(122.0 / 488.0, 61.0 / 244.0));

        // The click falls at (495, 432), which gives 487 / 488 and 243 / 244: close to 1 but still
        // below it.
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(int(left.right()) - 1, int(left.bottom()) - 1));
        QCOMPARE(picked.count(), 2);
        point = picked.at(1).at(0).toPointF();
        QVERIFY(point.x() > 0.99 && point.x() < 1.0);
        QVERIFY(point.y() > 0.99 && point.y() < 1.0);

        // In turn: on the right image, above the panel, in the panel above the image, in the panel
        // below it, and left of the panel.
        for (const QPoint& outside : { QPoint(700, 300), QPoint(250, 20), QPoint(250, 150), QPoint(250, 500),
                                       QPoint(3, 300) })
            QTest::mouseClick(&view, Qt::LeftButton, {}, outside);
        QTest::mouseClick(&view, Qt::RightButton, {}, QPoint(250, 300));
        QCOMPARE(picked.count(), 2);
    }

    void paintsBothSides()
    {
        Comparison view;
        view.resize(1000, 600);
        view.setImages(flat(200, 100, qRgb(200, 30, 30)));
        view.setPreview(flat(200, 100, qRgb(30, 30, 200)));
        const QImage shown = view.grab().toImage();
        // Both centres are taken while images are set and used again after clearing, so the same
        // spots are compared.
        const QPoint leftCentre = view.imageRect(0).center().toPoint();
        const QPoint rightCentre = view.imageRect(1).center().toPoint();
        QCOMPARE(shown.pixel(leftCentre), qRgb(200, 30, 30));
        QCOMPARE(shown.pixel(rightCentre), qRgb(30, 30, 200));
        // Between the captions and the images lies the bare background.
        QVERIFY(shown.pixel(leftCentre.x(), 100) != qRgb(200, 30, 30));

        // A null image must clear the old preview too, not only the left side.
        view.setImages(QImage());
        const QImage empty = view.grab().toImage();
        QVERIFY(empty.pixel(leftCentre) != qRgb(200, 30, 30));
        QVERIFY(empty.pixel(rightCentre) != qRgb(30, 30, 200));
    }
};

ZORAVI_TEST_MAIN(ComparisonTest)
#include "tst_comparison.moc"
