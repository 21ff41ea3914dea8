#include "memory_source.h"
#include "support/test_main.h"
#include "tools/fabric_board_pattern_sampler.h"

#include <QTest>

using namespace zoravi;

namespace {

using test::MemorySource;

FabricBoardPlacement cell(int width, int height, bool rotated = false)
{
    return { 0, 0, 5, 7, width, height, rotated };
}

}  // namespace

class TestFabricBoardPatternSampler : public QObject {
    Q_OBJECT

private slots:
    void buildsTaps()
    {
        // Equal resolution: a copy repeating from the start.
        auto taps = buildSampleTaps(7, 3, 1.0, false);
        for (int i = 0; i < 7; ++i) {
            QCOMPARE(taps[size_t(i)].first, i % 3);
            QCOMPARE(taps[size_t(i)].weight, 0.0);
        }
        QCOMPARE(taps[2].second, 0);

        // Half resolution: the first pixel blends the last and the first column.
        taps = buildSampleTaps(4, 10, 0.5, false);
        QCOMPARE(taps[0].first, 9);
        QCOMPARE(taps[0].second, 0);
        QCOMPARE(taps[0].weight, 0.75);
        QCOMPARE(taps[1].first, 0);
        QCOMPARE(taps[1].weight, 0.25);

        taps = buildSampleTaps(3, 5, 1.0, true);
        QCOMPARE(taps[0].first, 2);
        QCOMPARE(taps[2].first, 0);

        // A position a hair below 0 must not wrap onto index L.
        taps = buildSampleTaps(1, 3, 1.0 - 1e-17, false);
        QVERIFY(taps[0].first >= 0 && taps[0].first < 3);
        taps = buildSampleTaps(1, 7, 1e-300, false);
        QVERIFY(taps[0].first >= 0 && taps[0].first < 7 && taps[0].second >= 0 && taps[0].second < 7);
        QVERIFY(taps[0].weight >= 0 && taps[0].weight < 1);
    }

    void tilesAtEqualResolution()
    {
        MemorySource memory(10, 4, 3, 300, 300, [](int x, int y, int k) { return uint8_t(x * 20 + y * 3 + k); },
                            false);
        const FabricBoardPlacement placement = cell(33, 9);
        QCOMPARE(placementTargetRect(memory.source, placement), QRect(5, 7, 33, 9));
        FabricBoardPatternSampler sampler(memory.source, placement, 300, 300);
        std::vector<uint8_t> row(33 * 3);
        for (int v = 0; v < 9; ++v) {
            QVERIFY(sampler.readRow(v, 0, 33, row.data()));
            for (int u = 0; u < 33; ++u)
                for (int k = 0; k < 3; ++k)
                    QCOMPARE(row[size_t(u * 3 + k)], uint8_t((u % 10) * 20 + (v % 4) * 3 + k));
        }
        // A stretch from the middle of the row.
        QVERIFY(sampler.readRow(2, 12, 5, row.data()));
        QCOMPARE(row[0], uint8_t(2 * 20 + 6));
        QVERIFY(!sampler.readRow(9, 0, 1, row.data()));
        QVERIFY(!sampler.readRow(0, 30, 4, row.data()));
    }

    void interpolatesAtHalfResolution()
    {
        // A 150 dpi source on a 300 dpi board covers twice as many pixels.
        MemorySource memory(4, 2, 1, 150, 150, [](int x, int, int) { return uint8_t(x * 40 + 10); }, false);
        FabricBoardPatternSampler sampler(memory.source, cell(8, 1), 300, 300);
        uint8_t row[8] = {};
        QVERIFY(sampler.readRow(0, 0, 8, row));
        // Column 0 sits at -0.25: 0.25 of the last column (130) and 0.75 of the first (10).
        QCOMPARE(int(row[0]), 40);
        QCOMPARE(int(row[1]), 20);  // 0.25: 0.75 * 10 + 0.25 * 50, rounded half up
        QCOMPARE(int(row[2]), 40);
        QCOMPARE(int(row[7]), 130 * 3 / 4 + 10 / 4 + 1);
    }

    void keepsPhysicalSizePerAxis()
    {
        // 150 dpi across and 300 dpi down: twice as wide, once as tall on a 300 dpi board.
        MemorySource memory(3, 3, 1, 150, 300, [](int x, int y, int) { return uint8_t(x * 50 + y); }, false);
        FabricBoardPatternSampler sampler(memory.source, cell(6, 3), 300, 300);
        uint8_t row[6] = {};
        for (int v = 0; v < 3; ++v) {
            QVERIFY(sampler.readRow(v, 0, 6, row));
            QCOMPARE(int(row[1]), 0 * 50 + v + 13);  // 0.25 of the way from column 0 to 1
            QCOMPARE(int(row[2]), 0 * 50 + v + 38);
        }
    }

    void turnsClockwise()
    {
        // Source 2 wide, 3 high; cell 3 wide, 2 high.
        MemorySource memory(2, 3, 1, 300, 300, [](int x, int y, int) { return uint8_t(10 * y + x); }, true);
        FabricBoardPatternSampler sampler(memory.source, cell(3, 2, true), 300, 300);
        uint8_t row[3] = {};
        QVERIFY(sampler.readRow(0, 0, 3, row));
        QCOMPARE(QList<int>({ row[0], row[1], row[2] }), QList<int>({ 20, 10, 0 }));  // column 0, bottom up
        QVERIFY(sampler.readRow(1, 0, 3, row));
        QCOMPARE(QList<int>({ row[0], row[1], row[2] }), QList<int>({ 21, 11, 1 }));

        MemorySource unmapped(2, 3, 1, 300, 300, [](int, int, int) { return uint8_t(0); }, false);
        FabricBoardPatternSampler withoutMapping(unmapped.source, cell(3, 2, true), 300, 300);
        QVERIFY(!withoutMapping.readRow(0, 0, 3, row));
    }

    void failsOnMissingRows()
    {
        MemorySource memory(4, 4, 3, 300, 300, [](int, int, int) { return uint8_t(1); }, false);
        memory.source.rowReader = [](int) -> const uint8_t* { return nullptr; };
        FabricBoardPatternSampler sampler(memory.source, cell(4, 4), 300, 300);
        uint8_t row[12] = {};
        QVERIFY(!sampler.readRow(0, 0, 4, row));
    }
};

ZORAVI_TEST_MAIN(TestFabricBoardPatternSampler)
#include "tst_fabric_board_pattern_sampler.moc"
