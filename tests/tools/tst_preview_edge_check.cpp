/*
 * Checks the verdict checkPreviewEdges gives on whether a picture's opposite edges continue each
 * other, and what measureEdgeSeam reports for one direction. Small pictures are painted in code,
 * each with a known state at its edges, and a table pairs them with the expected status, wording
 * and two broken flags. The last slot reads the measured, seam and doubtful flags directly, which
 * the verdict does not show.
 */
#include "support/repeat_patterns.h"
#include "support/test_main.h"
#include "tools/preview_edge_check.h"

#include <QPainter>
#include <QTest>

using namespace zoravi;

namespace {

const QString unsure = QStringLiteral("无法判断：边缘透明、尺寸过小或纹理复杂，请人工核对");

QString previewBroken(const QString& where, const QString& amount)
{
    return QStringLiteral("回位不正常：%1边缘%2明显断层接缝（预览检查，请人工核对）").arg(where, amount);
}

QImage flat(QSize size, QColor colour = QColor(120, 150, 90))
{
    // The transparent border row paints see-through pixels over this picture, so it needs an alpha
    // channel; an RGB32 image would stay opaque.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Red rises across x, green across y: every step between neighbours is below one unit.
QImage gradient(QSize size, bool alongX, bool alongY)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // Integer division runs from 0 in the first column to 255 in the last, so the inside
            // is smooth while opposite edges differ by the full range. A side that varies must be
            // at least 2 long, or the divisor is zero.
            image.setPixel(x, y, qRgb(alongX ? 255 * x / (size.width() - 1) : 60,
                                      alongY ? 255 * y / (size.height() - 1) : 60, 60));
        }
    }
    return image;
}

}  // namespace

class TestPreviewEdgeCheck : public QObject {
    Q_OBJECT

private slots:
    void verdicts_data()
    {
        QTest::addColumn<QImage>("preview");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("horizontalBroken");
        QTest::addColumn<bool>("verticalBroken");

        const QString allClear = QStringLiteral("上下左右回位正常，未发现有明显接缝。");
        QTest::newRow("no preview") << QImage() << 3 << QStringLiteral("无法判断：尚无预览图") << false << false;
        QTest::newRow("flat colour") << flat(QSize(24, 24)) << 0 << allClear << false << false;
        QTest::newRow("seamless tile") << test::seamlessTile(QSize(200, 150)) << 0 << allClear << false << false;
        QTest::newRow("too narrow to measure") << flat(QSize(23, 500)) << 3 << unsure << false << false;
        // Green runs from 0 at the top to 255 at the bottom, yet both flags are expected to be
        // false: a width of 23 stops the judgement in both directions.
        QTest::newRow("too narrow, even with a top-bottom step")
            << gradient(QSize(23, 500), false, true) << 3 << unsure << false << false;
        QTest::newRow("left-right gradient") << gradient(QSize(256, 100), true, false) << 1
                                             << previewBroken("左右", "有") << true << false;
        QTest::newRow("gradient both ways") << gradient(QSize(256, 256), true, true) << 2
                                            << previewBroken("左右和上下", "都有") << true << true;
        QTest::newRow("busy texture") << test::noiseImage(QSize(200, 200), 2) << 3 << unsure << false << false;

        QImage framed = flat(QSize(100, 100));
        {
            QPainter painter(&framed);
            // Source mode stores the pen's alpha of 100; the default mode would blend it over the
            // opaque fill and leave alpha at 255. A rectangle of 99 by 99 from 0 puts its outline
            // on columns and rows 0 and 99, the outermost ones.
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.setPen(QColor(0, 0, 0, 100));
            painter.drawRect(0, 0, 99, 99);
        }
        QTest::newRow("transparent border") << framed << 3 << unsure << false << false;

        // From 1,024 px on, every second position along an edge is sampled: the odd rows carry a hard left-right
        // step that must not be seen.
        QImage rows = flat(QSize(100, 1025), QColor(128, 128, 128));
        // Rows 0 and 1024 are both even and stay grey, so the top and bottom edges match as well.
        for (int y = 1; y < rows.height(); y += 2) {
            for (int x = 0; x < rows.width(); ++x)
                rows.setPixel(x, y, x < 50 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
        }
        QTest::newRow("1025 high, odd rows skipped") << rows << 0 << allClear << false << false;
    }

    void verdicts()
    {
        QFETCH(QImage, preview);
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(bool, horizontalBroken);
        QFETCH(bool, verticalBroken);
        const RepeatVerdict verdict = checkPreviewEdges(preview);
        QCOMPARE(int(verdict.status), status);
        QCOMPARE(verdict.text, text);
        QCOMPARE(verdict.horizontalBroken, horizontalBroken);
        QCOMPARE(verdict.verticalBroken, verticalBroken);
    }

    void measures()
    {
        // A smooth interior turns any clear edge step into a seam, flagged doubtful as well.
        const EdgeSeamMeasure smooth = measureEdgeSeam(gradient(QSize(256, 100), true, false), true);
        QVERIFY(smooth.measured && smooth.seam && smooth.doubtful);
        const EdgeSeamMeasure across = measureEdgeSeam(gradient(QSize(256, 100), true, false), false);
        QVERIFY(across.measured && !across.seam && !across.doubtful);
        // The width of 30 is enough here; it is the 23 rows along the left and right edges that
        // are too few.
        const EdgeSeamMeasure tiny = measureEdgeSeam(flat(QSize(30, 23)), true);
        QVERIFY(!tiny.measured && !tiny.seam && !tiny.doubtful);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestPreviewEdgeCheck)
#include "tst_preview_edge_check.moc"
