/*
 * Writes small TIFF pages through writeFabricBoardPage and reads them back with probeTiff to
 * compare tags and single pixels. Sources are in-memory images whose pixel values come from a
 * function, so expected bytes can be taken from the source itself. The writer reports its outcome
 * as text: an empty string is success, anything else is the message shown to the user. Further
 * tests cover read failures, progress percentages, cancelling from inside the progress callback,
 * and captions drawn over a print.
 */
#include "memory_source.h"
#include "support/test_main.h"
#include "support/tiff_probe.h"
#include "support/tiff_writer.h"
#include "tools/fabric_board_color_transform.h"
#include "tools/fabric_board_page_writer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using test::MemorySource;

namespace {

// Takes int so that callers can list plain numbers; values are cut to eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

std::vector<uint8_t> sourcePixel(const MemorySource& memory, int x, int y)
{
    const uint8_t* p = memory.pixel(x, y);
    return std::vector<uint8_t>(p, p + memory.source.channels);
}

// Wraps at 256. Steps of 23 per column, 9 per row and 70 per channel make a read that is off by
// one column, row or channel show up. Pixel (1, 1) is 33, 103, 173 in RGB.
uint8_t patternValue(int x, int y, int k)
{
    return uint8_t(x * 23 + y * 9 + k * 70 + 1);
}

}  // namespace

class TestFabricBoardPageWriter : public QObject {
    Q_OBJECT

private:
    // Shared by the tests in this class, so each page needs its own file name; otherwise a check
    // could read a page left by another test.
    QTemporaryDir m_dir;

    // Returns the writer's message, empty on success. The defaults describe a plain run: no
    // profile, no captions, 72 dpi on both axes, no cancel flag, and page 0 of 1.
    QString write(const QString& name, QSize size, int photometric, int channels,
                  const std::vector<FabricBoardSource>& sources, const std::vector<FabricBoardPlacement>& placements,
                  const QByteArray& icc = {}, bool captions = false, double dpi = 72,
                  const std::atomic<bool>* cancel = nullptr, const FabricBoardProgress& progress = {},
                  int pageIndex = 0, int pageCount = 1)
    {
        return writeFabricBoardPage(m_dir.filePath(name), size, dpi, dpi, photometric, channels, sources, placements,
                                    icc, captions, cancel, progress, pageIndex, pageCount);
    }

private slots:
    // The refusal has to come before the output file is created, hence the check that nothing
    // exists on disk.
    void refusesEmptyPage()
    {
        MemorySource memory(4, 4, 3, 72, 72, patternValue, false);
        QCOMPARE(write("empty.tif", QSize(10, 10), 2, 3, { memory.source }, {}),
                 QStringLiteral("打板页面没有可写入的图案"));
        QVERIFY(!QFile::exists(m_dir.filePath("empty.tif")));
    }

    void writesRgbPage()
    {
        MemorySource first(10, 10, 3, 72, 72, patternValue, false, "first.tif");
        MemorySource second(8, 6, 3, 72, 72, [](int x, int y, int k) { return uint8_t(200 - x - y - k); }, false);
        // Placement sizes are independent of source sizes: the 10x10 source fills 12x12 and the
        // 8x6 source fills 15x10, both by repeating.
        const std::vector<FabricBoardPlacement> placements = {
            { 0, 0, 0, 0, 12, 12, false },
            { 1, 0, 20, 5, 15, 10, false },
            { 0, 0, 36, 20, 10, 10, false },  // runs over the right edge
        };
        QCOMPARE(write("rgb.tif", QSize(40, 30), 2, 3, { first.source, second.source }, placements), QString());

        const auto page = test::probeTiff(m_dir.filePath("rgb.tif"));
        QVERIFY(page);
        QCOMPARE(page->width, 40);
        QCOMPARE(page->height, 30);
        QCOMPARE(page->samplesPerPixel, 3);
        QCOMPARE(page->bitsPerSample, 8);
        QCOMPARE(page->photometric, 2);
        QCOMPARE(page->compression, 1);
        QCOMPARE(page->pages, 1);
        QVERIFY(!page->inkSet);
        QVERIFY(!page->iccProfile);
        QCOMPARE(page->resolutionUnit, std::optional<int>(2));
        QCOMPARE(page->xResolution, std::optional<float>(72));

        QCOMPARE(page->pixel(0, 0), sourcePixel(first, 0, 0));
        QCOMPARE(page->pixel(11, 11), sourcePixel(first, 1, 1));  // the pattern repeats
        QCOMPARE(page->pixel(20, 5), sourcePixel(second, 0, 0));
        // Offset (14, 9) inside the second print wraps to 14 % 8 = 6 and 9 % 6 = 3.
        QCOMPARE(page->pixel(34, 14), sourcePixel(second, 6, 3));
        // The last page pixel is offset (3, 9) in the third print; its columns from 40 on are cut
        // off.
        QCOMPARE(page->pixel(39, 29), sourcePixel(first, 3, 9));
        // Everything no print covers is white: the space between and beside the prints.
        QCOMPARE(page->pixel(15, 2), bytes({ 255, 255, 255 }));
        // These points lie directly outside a print: right of the first, below the first, and
        // diagonally before the corner of the third.
        QCOMPARE(page->pixel(12, 0), bytes({ 255, 255, 255 }));
        QCOMPARE(page->pixel(0, 12), bytes({ 255, 255, 255 }));
        QCOMPARE(page->pixel(35, 19), bytes({ 255, 255, 255 }));
    }

    void writesCmykPageWithProfile()
    {
        const QByteArray icc = test::ghostscriptProfile("default_cmyk.icc");
        MemorySource memory(5, 5, 4, 300, 300, patternValue, false);
        // The resolution is 118.11 * 2.54 = 299.9994 dpi, a fraction that must survive into the
        // file. It is read back as a float, so the checks below allow 0.01.
        QCOMPARE(write("cmyk.tif", QSize(20, 8), 5, 4, { memory.source }, { { 0, 0, 2, 1, 5, 5, false } }, icc,
                       false, 118.11 * 2.54),
                 QString());
        const auto page = test::probeTiff(m_dir.filePath("cmyk.tif"));
        QVERIFY(page);
        QCOMPARE(page->photometric, 5);
        QCOMPARE(page->samplesPerPixel, 4);
        QCOMPARE(page->inkSet, std::optional<int>(1));
        QCOMPARE(page->iccProfile, std::optional<QByteArray>(icc));
        QVERIFY(page->xResolution && qAbs(*page->xResolution - 118.11 * 2.54) < 0.01);
        QVERIFY(page->yResolution && qAbs(*page->yResolution - 118.11 * 2.54) < 0.01);
        QCOMPARE(page->pixel(2, 1), sourcePixel(memory, 0, 0));
        // In CMYK, blank page area is zero ink, where the RGB page uses 255.
        QCOMPARE(page->pixel(0, 0), bytes({ 0, 0, 0, 0 }));
        QCOMPARE(page->pixel(19, 7), bytes({ 0, 0, 0, 0 }));
    }

    void convertsOrRefusesOtherChannelCounts()
    {
        MemorySource cmyk(4, 4, 4, 72, 72, [](int, int, int k) { return uint8_t(k == 3 ? 200 : k == 0 ? 100 : 0); },
                          false, "ink.tif");
        const std::vector<FabricBoardPlacement> placements = { { 0, 0, 0, 0, 4, 4, false } };
        // Four source channels cannot go onto a three-channel page without a color transform, and
        // the message names the source file.
        QCOMPARE(write("mismatch.tif", QSize(4, 4), 2, 3, { cmyk.source }, placements),
                 QStringLiteral("源图像的颜色通道无法匹配输出格式：ink.tif"));

        // The transform hangs on the source, so the same placement and page format that were
        // refused above now succeed.
        cmyk.source.colorTransform = createFabricBoardColorTransform({}, true, {}, false, nullptr);
        QVERIFY(cmyk.source.colorTransform);
        QCOMPARE(write("converted.tif", QSize(4, 4), 2, 3, { cmyk.source }, placements), QString());
        const auto page = test::probeTiff(m_dir.filePath("converted.tif"));
        QVERIFY(page);
        const auto pixel = page->pixel(1, 1);
        // Generic formula: (255 - min(255, 100 + 200), 255 - 200, 255 - 200) = (0, 55, 55), then sRGB to sRGB.
        QVERIFY(pixel[0] <= 1 && qAbs(pixel[1] - 55) <= 1 && qAbs(pixel[2] - 55) <= 1);
    }

    void reportsUnreadableRows()
    {
        MemorySource memory(4, 4, 3, 72, 72, patternValue, false, "broken.tif");
        // This source cannot deliver rows for a turned placement, which is reported like any other
        // read failure.
        QCOMPARE(write("rotated.tif", QSize(8, 8), 2, 3, { memory.source }, { { 0, 0, 0, 0, 4, 4, true } }),
                 QStringLiteral("读取源图像行数据失败：broken.tif"));
        // A null row pointer is how a reader signals failure; the upright placement goes through
        // this path.
        memory.source.rowReader = [](int) -> const uint8_t* { return nullptr; };
        QCOMPARE(write("upright.tif", QSize(8, 8), 2, 3, { memory.source }, { { 0, 0, 0, 0, 4, 4, false } }),
                 QStringLiteral("读取源图像行数据失败：broken.tif"));
    }

    void reportsProgressOverTheRun()
    {
        MemorySource memory(2, 2, 3, 72, 72, patternValue, false);
        const std::vector<FabricBoardPlacement> placements = { { 0, 0, 0, 0, 2, 2, false } };
        QList<int> percentages;
        QStringList texts;
        const FabricBoardProgress record = [&](int percent, const QString& text) {
            percentages << percent;
            texts << text;
        };
        QCOMPARE(write("progress.tif", QSize(3, 1000), 2, 3, { memory.source }, placements, {}, false, 72, nullptr,
                       record),
                 QString());
        // Reports come at the start, after each 128 rows and at the end, with the percentage
        // rounded down: 128 of 1000 rows gives 12, 384 gives 38, 896 gives 89.
        QCOMPARE(percentages, QList<int>({ 0, 12, 25, 38, 51, 64, 76, 89, 100 }));
        QCOMPARE(texts.front(), QStringLiteral("正在生成第 1/1 张 TIFF"));

        // The callback appends to these lists by reference, so they must be emptied for front() to
        // belong to the second run.
        percentages.clear();
        texts.clear();
        QCOMPARE(write("second.tif", QSize(3, 1000), 2, 3, { memory.source }, placements, {}, false, 72, nullptr,
                       record, 1, 2),
                 QString());
        // Page index 1 of 2 starts with half of the run already done, so its share covers 50 to
        // 100.
        QCOMPARE(percentages.front(), 50);
        QCOMPARE(percentages.back(), 100);
        QCOMPARE(texts.front(), QStringLiteral("正在生成第 2/2 张 TIFF"));
    }

    void stopsAtTheNextRowWhenCancelled()
    {
        MemorySource memory(2, 2, 3, 72, 72, patternValue, false);
        std::atomic<bool> cancel{ false };
        QList<int> percentages;
        // The flag is set from within the writer's own callback, which makes the moment of
        // cancelling repeatable without a second thread.
        const FabricBoardProgress cancelAt384 = [&](int percent, const QString&) {
            percentages << percent;
            if (percent == 38)
                cancel = true;  // reported after row 384 was written
        };
        QCOMPARE(write("cancel.tif", QSize(3, 1000), 2, 3, { memory.source }, { { 0, 0, 0, 0, 2, 2, false } }, {},
                       false, 72, &cancel, cancelAt384),
                 QStringLiteral("已取消"));
        // No 51 follows, so writing ended before the next report at row 512, and the closing 100
        // is not sent either.
        QCOMPARE(percentages, QList<int>({ 0, 12, 25, 38 }));
    }

    void laysCaptionsOverPrints_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<std::vector<uint8_t>>("red");
        QTest::newRow("rgb") << 3 << bytes({ 255, 0, 0 });
        // The same red in ink values: full magenta and yellow, no cyan or black.
        QTest::newRow("cmyk") << 4 << bytes({ 0, 255, 255, 0 });
    }

    void laysCaptionsOverPrints()
    {
        QFETCH(int, channels);
        QFETCH(std::vector<uint8_t>, red);
        // White in either format. The source is filled with it and covers the whole page, so a
        // pixel of another value can only come from the caption.
        const uint8_t background = channels == 3 ? 255 : 0;
        MemorySource memory(4, 4, channels, 72, 72, [background](int, int, int) { return background; }, false,
                            "花型01.tif");
        const QString name = QStringLiteral("caption-%1.tif").arg(channels);
        QCOMPARE(write(name, QSize(400, 300), channels == 3 ? 2 : 5, channels, { memory.source },
                       { { 0, 0, 0, 0, 400, 300, false } }, {}, true),
                 QString());
        const auto page = test::probeTiff(m_dir.filePath(name));
        QVERIFY(page);
        int redPixels = 0;
        int changedAboveCaption = 0;
        for (int y = 0; y < 300; ++y) {
            for (int x = 0; x < 400; ++x) {
                const auto pixel = page->pixel(x, y);
                // Counts only pixels of the exact caption color; blended edge pixels would not
                // match. The limit below is a loose minimum because the exact number depends on
                // the glyph shapes.
                redPixels += pixel == red ? 1 : 0;
                // The caption must stay in the lower half, so rows 0 to 149 have to keep the
                // background.
                if (y < 150 && pixel != std::vector<uint8_t>(size_t(channels), background))
                    ++changedAboveCaption;
            }
        }
        QVERIFY2(redPixels > 50, qPrintable(QString::number(redPixels)));
        QCOMPARE(changedAboveCaption, 0);
        // The bottom and right margins (8 and 6 pixels) stay untouched.
        QCOMPARE(page->pixel(399, 299), std::vector<uint8_t>(size_t(channels), background));
    }
};

ZORAVI_TEST_MAIN(TestFabricBoardPageWriter)
#include "tst_fabric_board_page_writer.moc"
