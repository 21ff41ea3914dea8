/*
 * Checks where renderBoardCaptions puts the file name on a print, how large it draws it and when
 * it leaves it out. Sources and placements go in as plain lists, and captions come out with an
 * image and its position on the board. Glyph sizes depend on the installed fonts, so they are
 * checked as ranges, while the distances to the right and bottom edges are exact. Shared
 * renderings are recognised by QImage's cacheKey, which copies of one image have in common until
 * one of them is modified.
 */
#include "support/test_main.h"
#include "tools/fabric_board_captions.h"

#include <QTest>

using namespace zoravi;

namespace {

FabricBoardSource sourceNamed(const QString& name)
{
    FabricBoardSource source;
    source.path = QStringLiteral("/patterns/") + name;
    source.width = source.height = 100;
    source.channels = 3;
    return source;
}

// Reads the scan lines as QRgb, so the image must have 32 bits per pixel and, for the exact red,
// colours not multiplied by alpha; the calling test checks for Format_ARGB32 first.
int countPixels(const QImage& image, const std::function<bool(QRgb)>& test)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            count += test(line[x]) ? 1 : 0;
    }
    return count;
}

}  // namespace

class TestFabricBoardCaptions : public QObject {
    Q_OBJECT

private slots:
    void placesNameInTheBottomRightCorner()
    {
        const std::vector<FabricBoardSource> sources = { sourceNamed("花型01.tif") };
        // A placement begins with the index of its source; x, y, width and height follow from the
        // third value on. The margin of 66 fits 2 % of the side: 3307 × 0.02 = 66.1.
        const std::vector<FabricBoardPlacement> placements = { { 0, 0, 0, 0, 3307, 3307, false },
                                                               { 0, 0, 3307, 0, 3307, 3307, false } };
        const auto captions = renderBoardCaptions(sources, placements);
        QCOMPARE(captions.size(), size_t(2));
        for (size_t i = 0; i < 2; ++i) {
            const BoardCaption& caption = captions[i];
            QCOMPARE(caption.image.format(), QImage::Format_ARGB32);
            // Right and bottom edges 66 pixels inside the print.
            QCOMPARE(caption.position.x() + caption.image.width(), placements[i].x + 3307 - 66);
            QCOMPARE(caption.position.y() + caption.image.height(), 3307 - 66);
            // A 144-pixel bold face: the text is some tens of pixels high, several glyphs wide.
            QVERIFY2(caption.image.height() > 60 && caption.image.height() < 220,
                     qPrintable(QString::number(caption.image.height())));
            QVERIFY(caption.image.width() > 2 * caption.image.height());
        }
        // Both prints share one rendering.
        QCOMPARE(captions[0].image.cacheKey(), captions[1].image.cacheKey());

        const QImage& image = captions[0].image;
        QVERIFY(countPixels(image, [](QRgb p) { return p == qRgba(255, 0, 0, 255); }) > 200);
        QVERIFY(countPixels(image, [](QRgb p) { return qAlpha(p) > 0 && qGreen(p) > 100; }) > 0);  // white outline
        QVERIFY(countPixels(image, [](QRgb p) { return qAlpha(p) == 0; }) > 0);
        // The outline keeps a transparent border of the inset around it.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    }

    void shrinksLongNamesIntoSmallPrints()
    {
        const QString longName = QString(60, u'长') + QStringLiteral(".png");
        const std::vector<FabricBoardSource> sources = { sourceNamed(longName) };
        // The margins are again 2 %, 4 of 200 and 1.2 of 60 in whole pixels, taken off on both
        // sides: 200 - 8 = 192 and 60 - 2 = 58.
        const std::vector<FabricBoardPlacement> placements = { { 0, 0, 10, 20, 200, 60, false } };
        const auto captions = renderBoardCaptions(sources, placements);
        QCOMPARE(captions.size(), size_t(1));
        // Margins 4 and 1: the available area is 192 x 58.
        QVERIFY(captions[0].image.width() <= 192);
        QVERIFY(captions[0].image.height() <= 58);
        QCOMPARE(captions[0].position.x() + captions[0].image.width(), 10 + 200 - 4);
        QCOMPARE(captions[0].position.y() + captions[0].image.height(), 20 + 60 - 1);
    }

    void skipsWhatCannotBeCaptioned()
    {
        const std::vector<FabricBoardSource> sources = { sourceNamed(".tif"), sourceNamed("a.tif") };
        const std::vector<FabricBoardPlacement> placements = {
            { 0, 0, 0, 0, 500, 500, false },   // no base name
            { 1, 0, 0, 0, 0, 0, false },       // nothing to draw on
            { 5, 0, 0, 0, 500, 500, false },   // no such source
            { 1, 0, 600, 0, 300, 200, true },
        };
        // Skipped placements leave no blank entry, so positions in the result do not match those
        // in the input. The one caption here belongs to the fourth placement, which its x of at
        // least 600 confirms.
        const auto captions = renderBoardCaptions(sources, placements);
        QCOMPARE(captions.size(), size_t(1));
        QVERIFY(captions[0].position.x() >= 600);
    }

    void rendersEachDistinctPrintOnce()
    {
        const std::vector<FabricBoardSource> sources = { sourceNamed("a.tif"), sourceNamed("b.tif") };
        // The first and the last agree in source, size and flag and share one image. The second
        // differs in shape and flag, the third in source.
        const std::vector<FabricBoardPlacement> placements = {
            { 0, 0, 0, 0, 400, 300, false },
            { 0, 0, 0, 300, 300, 400, true },
            { 1, 0, 400, 0, 400, 300, false },
            { 0, 0, 400, 300, 400, 300, false },
        };
        const auto captions = renderBoardCaptions(sources, placements);
        QCOMPARE(captions.size(), size_t(4));
        QCOMPARE(captions[0].image.cacheKey(), captions[3].image.cacheKey());
        QVERIFY(captions[0].image.cacheKey() != captions[1].image.cacheKey());
        QVERIFY(captions[0].image.cacheKey() != captions[2].image.cacheKey());
        // With the same image in a print of the same size, the positions differ exactly as the
        // corners of the prints do.
        QCOMPARE(captions[3].position, captions[0].position + QPoint(400, 300));
    }
};

ZORAVI_TEST_MAIN(TestFabricBoardCaptions)
#include "tst_fabric_board_captions.moc"
