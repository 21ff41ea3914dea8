/*
 * Exercises layoutFabricBoards, which spreads prints over numbered boards of one size and returns
 * false when it cannot. The table rows in packs_data feed packs, which compares exact positions by
 * turning both lists into text. Refused calls are checked for what they leave in the output list.
 * A last test runs 40 mixed sizes and checks geometric rules instead of fixed positions, so it
 * does not depend on the packing order.
 */
#include "support/test_main.h"
#include "tools/fabric_board_layout.h"

#include <QTest>

using namespace zoravi;

namespace {

using Placements = std::vector<FabricBoardPlacement>;

// Initializes by position, so the arguments must follow the field order of FabricBoardPlacement.
// Width and height are as laid on the board, after any turn.
FabricBoardPlacement at(int index, int board, int x, int y, int width, int height, bool rotated = false)
{
    return { index, board, x, y, width, height, rotated };
}

// Gives one token per placement, such as {0 b0 0,0 70x50 r}, so a failed QCOMPARE prints readable
// positions.
QString describe(const Placements& placements)
{
    QStringList parts;
    for (const auto& p : placements)
        parts << QStringLiteral("{%1 b%2 %3,%4 %5x%6%7}")
                     .arg(p.sourceIndex)
                     .arg(p.board)
                     .arg(p.x)
                     .arg(p.y)
                     .arg(p.width)
                     .arg(p.height)
                     .arg(p.rotated ? " r" : "");
    return parts.join(u' ');
}

}  // namespace

// Needed for Placements as a QTest column type. It has to stand at global scope, ahead of
// addColumn and QFETCH.
Q_DECLARE_METATYPE(Placements)

class TestFabricBoardLayout : public QObject {
    Q_OBJECT

private slots:
    void packs_data()
    {
        QTest::addColumn<QSize>("board");
        QTest::addColumn<std::vector<QSize>>("prints");
        QTest::addColumn<int>("gap");
        QTest::addColumn<Placements>("expected");

        // Two prints take 6614 of 7087 across, and a second row would need 6614 of 4724 down, so a
        // board holds two and the fifth print opens a third board.
        QTest::newRow("defaults at 300 dpi")
            << QSize(7087, 4724) << std::vector<QSize>(5, QSize(3307, 3307)) << 0
            << Placements{ at(0, 0, 0, 0, 3307, 3307), at(1, 0, 3307, 0, 3307, 3307), at(2, 1, 0, 0, 3307, 3307),
                           at(3, 1, 3307, 0, 3307, 3307), at(4, 2, 0, 0, 3307, 3307) };
        QTest::newRow("four with gap")
            << QSize(100, 100) << std::vector<QSize>(4, QSize(40, 40)) << 10
            << Placements{ at(0, 0, 0, 0, 40, 40), at(1, 0, 50, 0, 40, 40), at(2, 0, 0, 50, 40, 40),
                           at(3, 0, 50, 50, 40, 40) };
        // 40 + 10 + 40 would fill 90 exactly, but the gap also counts after the last print: 50 +
        // 50 = 100 does not fit, so the second print moves on.
        QTest::newRow("gap needed at the edge too")
            << QSize(90, 90) << std::vector<QSize>(2, QSize(40, 40)) << 10
            << Placements{ at(0, 0, 0, 0, 40, 40), at(1, 1, 0, 0, 40, 40) };
        QTest::newRow("turned to fit")
            << QSize(100, 60) << std::vector<QSize>(2, QSize(50, 70)) << 0
            << Placements{ at(0, 0, 0, 0, 70, 50, true), at(1, 1, 0, 0, 70, 50, true) };
        // Larger prints first; equal prints keep their order.
        QTest::newRow("largest first")
            << QSize(100, 100) << std::vector<QSize>{ QSize(20, 20), QSize(60, 60), QSize(20, 20) } << 0
            << Placements{ at(1, 0, 0, 0, 60, 60), at(0, 0, 60, 0, 20, 20), at(2, 0, 80, 0, 20, 20) };
        // A tighter fit turned wins over upright; a tie keeps upright.
        QTest::newRow("tighter turned")
            << QSize(100, 100) << std::vector<QSize>{ QSize(100, 40), QSize(60, 30) } << 0
            << Placements{ at(0, 0, 0, 0, 100, 40), at(1, 0, 0, 40, 30, 60, true) };
        QTest::newRow("tie stays upright")
            << QSize(100, 100) << std::vector<QSize>{ QSize(100, 70), QSize(30, 100) } << 0
            << Placements{ at(0, 0, 0, 0, 100, 70), at(1, 0, 0, 70, 100, 30, true) };
        QTest::newRow("empty prints are placed")
            << QSize(10, 10) << std::vector<QSize>{ QSize(0, 0) } << 0 << Placements{ at(0, 0, 0, 0, 0, 0) };
    }

    void packs()
    {
        QFETCH(QSize, board);
        QFETCH(std::vector<QSize>, prints);
        QFETCH(int, gap);
        QFETCH(Placements, expected);
        // The stale entry proves that a successful call replaces the list and does not append to
        // it.
        Placements placements{ at(9, 9, 9, 9, 9, 9) };
        QVERIFY(layoutFabricBoards(board, prints, gap, &placements));
        QCOMPARE(describe(placements), describe(expected));
    }

    void refusesWhatCannotBePlaced()
    {
        Placements placements{ at(7, 7, 7, 7, 7, 7) };
        const Placements untouched = placements;
        // Bad arguments (no prints, negative gap, negative board, null output) are refused before
        // the list is touched.
        QVERIFY(!layoutFabricBoards(QSize(100, 100), {}, 0, &placements));
        QVERIFY(!layoutFabricBoards(QSize(100, 100), { QSize(10, 10) }, -1, &placements));
        QVERIFY(!layoutFabricBoards(QSize(-1, 100), { QSize(10, 10) }, 0, &placements));
        QVERIFY(!layoutFabricBoards(QSize(100, 100), { QSize(10, 10) }, 0, nullptr));
        QCOMPARE(describe(placements), describe(untouched));

        // A square print larger than the board either way.
        QVERIFY(!layoutFabricBoards(QSize(100, 60), { QSize(70, 70) }, 0, &placements));
        QVERIFY(placements.empty());
        // The second print does not fit: the first stays placed.
        QVERIFY(!layoutFabricBoards(QSize(100, 60), { QSize(50, 50), QSize(120, 10) }, 0, &placements));
        // 120 exceeds the board's 100 and 60, so neither direction works. The larger 50x50 was
        // placed before that and remains despite the false result.
        QCOMPARE(describe(placements), describe({ at(0, 0, 0, 0, 50, 50) }));
        QVERIFY(!layoutFabricBoards(QSize(100, 60), { QSize(10, -1) }, 0, &placements));
    }

    // Placed prints never overlap each other (gap included) and stay on their board.
    void neverOverlaps()
    {
        std::vector<QSize> prints;
        // Widths run from 7 to 37 and heights from 5 to 27, so even the largest fits the 60x45
        // board with its gap.
        for (int i = 0; i < 40; ++i)
            prints.push_back(QSize(7 + (i * 13) % 31, 5 + (i * 7) % 23));
        const QSize board(60, 45);
        const int gap = 2;
        Placements placements;
        QVERIFY(layoutFabricBoards(board, prints, gap, &placements));
        QCOMPARE(placements.size(), prints.size());
        std::vector<bool> seen(prints.size(), false);
        for (size_t i = 0; i < placements.size(); ++i) {
            const auto& p = placements[i];
            const QSize given = prints[size_t(p.sourceIndex)];
            // A turned placement carries swapped sides, so they are swapped back before comparing
            // with the given size.
            QCOMPARE(p.rotated ? QSize(p.height, p.width) : QSize(p.width, p.height), given);
            // Together with the equal counts above, this shows that no print is placed twice or
            // left out.
            QVERIFY(!seen[size_t(p.sourceIndex)]);
            seen[size_t(p.sourceIndex)] = true;
            // The cell includes the gap on the right and at the bottom. Cells that merely touch do
            // not intersect in QRect terms, so neighbours may sit exactly one gap apart.
            const QRect cell(p.x, p.y, p.width + gap, p.height + gap);
            QVERIFY(QRect(QPoint(0, 0), board).contains(cell));
            for (size_t j = 0; j < i; ++j) {
                const auto& q = placements[j];
                if (q.board == p.board)
                    QVERIFY(!cell.intersects(QRect(q.x, q.y, q.width + gap, q.height + gap)));
            }
        }
    }
};

ZORAVI_TEST_MAIN(TestFabricBoardLayout)
#include "tst_fabric_board_layout.moc"
