// Sources in another colour than the board: each source row is read and converted once per run, whatever the
// number of board pixels drawn from it, and the boards hold exactly the converted source pixels (straight and
// turned prints).
#include "case_folders.h"
#include "memory_source.h"
#include "support/test_main.h"
#include "support/tiff_probe.h"
#include "support/tiff_writer.h"
#include "tools/fabric_board_color_transform.h"
#include "tools/fabric_board_converted_rows.h"
#include "tools/fabric_board_generator.h"

#include <QDir>
#include <QTest>

#include <vector>

using namespace zoravi;
using test::entriesOf;
using test::sourceValue;

namespace {

// One interleaved RGB row with the same bytes that writeSource gives a three-channel file for this
// y. Byte i belongs to pixel i / 3 and channel i % 3; byte 7 is pixel 2, channel 1.
std::vector<uint8_t> sourceRow(int width, int y)
{
    std::vector<uint8_t> row(size_t(width) * 3);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = sourceValue(int(i / 3), y, int(i % 3));
    return row;
}

// Writes a square TIFF at 72 dpi, CMYK for four channels and RGB otherwise, with sourceValue in
// its samples. Strips of 7 rows do not divide an 80-row picture evenly, so the last one holds 3
// rows. A failed write yields an empty path.
QString writeSource(const QString& folder, const QString& name, int size, int channels, const QByteArray& icc)
{
    test::TiffFixture fixture;
    fixture.width = fixture.height = size;
    fixture.samplesPerPixel = channels;
    fixture.photometric = channels == 4 ? 5 : 2;
    fixture.resolutionUnit = 2;
    fixture.xResolution = fixture.yResolution = 72;
    fixture.iccProfile = icc;
    fixture.compression = 5;
    fixture.rowsPerStrip = 7;
    const QString path = QDir(folder).filePath(name);
    const QString error = test::writeTiff(path, fixture, [channels](int, int y, uint8_t* row, qsizetype bytes) {
        for (qsizetype i = 0; i < bytes; ++i)
            row[i] = sourceValue(int(i / channels), y, int(i % channels));
    });
    return error.isEmpty() ? path : QString();
}

// The CMYK samples the board must hold for source pixel (x, y) of the RGB source.
std::vector<uint8_t> converted(const std::shared_ptr<FabricBoardColorTransform>& transform, int x, int y)
{
    const uint8_t rgb[3] = { sourceValue(x, y, 0), sourceValue(x, y, 1), sourceValue(x, y, 2) };
    std::vector<uint8_t> cmyk(4);
    convertFabricBoardPixels(transform, rgb, cmyk.data(), 1);
    return cmyk;
}

}  // namespace

class TestFabricBoardConvertedRows : public QObject {
    Q_OBJECT

private:
    test::CaseFolders m_dir;
    const QByteArray m_icc = test::ghostscriptProfile("default_cmyk.icc");

private slots:
    // Without the profile there would be no CMYK space to convert to; a failure here makes QTest
    // leave out the other tests.
    void initTestCase() { QVERIFY(!m_icc.isEmpty()); }

    void eachRowIsReadAndConvertedOnce()
    {
        const QString folder = m_dir.next();
        QString error;
        const auto transform = createFabricBoardColorTransform({}, false, m_icc, true, &error);
        QVERIFY2(transform, qPrintable(error));
        std::vector<std::vector<uint8_t>> rows;
        for (int y = 0; y < 4; ++y)
            rows.push_back(sourceRow(5, y));
        std::vector<int> reads(4, 0);
        bool failing = false;
        FabricBoardSource original;
        original.width = 5;
        original.height = 4;
        original.channels = 3;
        original.colorTransform = transform;
        original.rowReader = [&](int y) -> const uint8_t* {
            ++reads[size_t(y)];
            return failing ? nullptr : rows[size_t(y)].data();
        };

        FabricBoardConvertedRows converter(original, 4, folder);
        QVERIFY(converter.isOpen());
        const FabricBoardSource view = converter.view();
        QCOMPARE(view.channels, 4);
        QVERIFY(!view.colorTransform);
        QVERIFY(!view.mappedPixels);  // not every row is converted yet

        // Row 2 is asked for three times: the first read fails, the second succeeds and is
        // converted, the third is answered from the converted row with the same pointer. That
        // makes two reads, not three.
        failing = true;
        QVERIFY(!view.rowReader(2));
        failing = false;
        const uint8_t* row = view.rowReader(2);
        QVERIFY(row);
        QCOMPARE(view.rowReader(2), row);
        QCOMPARE(reads, std::vector<int>({ 0, 0, 2, 0 }));  // the failed read is not taken as converted
        for (int x = 0; x < 5; ++x)
            QCOMPARE(std::vector<uint8_t>(row + 4 * x, row + 4 * x + 4), converted(transform, x, 2));
        // The source's reader indexes its vectors without a check, so rows outside 0 to 3 have to
        // be turned away before they reach it.
        QVERIFY(!view.rowReader(-1));
        QVERIFY(!view.rowReader(4));

        // A cancelled pass reports false and leaves the converter usable for a later one. The full
        // pass then skips row 2, which is already converted, so its count stays at 2 while the
        // others end at 1.
        std::atomic<bool> cancel { true };
        QVERIFY(!converter.convertAll(&cancel));
        QVERIFY(converter.convertAll(nullptr));
        QCOMPARE(reads, std::vector<int>({ 1, 1, 2, 1 }));
        const FabricBoardSource whole = converter.view();
        QVERIFY(whole.mappedPixels);
        // A converted row is 5 pixels of 4 bytes, so row 2 starts at byte 40 of the contiguous
        // pixels. This is the address handed out earlier: the pointer from the row reader stays
        // good once the whole picture is converted.
        QCOMPARE(whole.mappedPixels + 2 * 20, row);
    }

    void boardsHoldTheConvertedSourcePixels_data()
    {
        QTest::addColumn<bool>("turned");
        QTest::newRow("straight") << false;
        QTest::newRow("turned") << true;
    }

    void boardsHoldTheConvertedSourcePixels()
    {
        QFETCH(bool, turned);
        const QString folder = m_dir.next();
        FabricBoardOptions options;
        // The first source, CMYK with a profile, sets the colour of the boards; the RGB one behind
        // it therefore has to be converted, and it fills board 002.
        options.sources = { writeSource(folder, "first.tif", 80, 4, m_icc), writeSource(folder, "second.tif", 80, 3, {}) };
        options.outputDirectory = QDir(folder).filePath(QStringLiteral("out"));
        options.multipleSources = 1;
        options.stampFileName = false;
        options.printWidthCm = 1.8;   // 51 x 68 at 72 dpi
        options.printHeightCm = 2.4;
        // One print per board; the turned board fits the print only turned.
        options.boardWidthCm = turned ? 2.4 : 1.8;
        options.boardHeightCm = turned ? 1.8 : 2.4;
        std::atomic<bool> cancel { false };
        const FabricBoardResult result = generateFabricBoards(options, cancel, {});
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.boardCount, 2);
        QCOMPARE(entriesOf(options.outputDirectory),
                 QStringList({ QStringLiteral("米样打板-001.tif"), QStringLiteral("米样打板-002.tif") }));

        QString error;
        // Built from what the run has for its second source, RGB without a profile going to m_icc,
        // so the samples can be compared without tolerance.
        const auto transform = createFabricBoardColorTransform({}, false, m_icc, true, &error);
        QVERIFY2(transform, qPrintable(error));
        const auto board = test::probeTiff(QDir(options.outputDirectory).filePath(QStringLiteral("米样打板-002.tif")));
        QVERIFY(board);
        QCOMPARE(board->samplesPerPixel, 4);
        QCOMPARE(board->iccProfile, std::optional<QByteArray>(m_icc));
        for (int v = 0; v < board->height; v += 3) {
            // Turned, the board is 68 x 51 and pixel (u, v) comes from source (v, 67 - u): column
            // 0 shows source row 67 and column 66 shows row 1.
            for (int u = 0; u < board->width; u += 2) {
                // Turned clockwise: the cell's columns walk the source's rows bottom up.
                const std::vector<uint8_t> expected = turned ? converted(transform, v, 67 - u) : converted(transform, u, v);
                QCOMPARE(board->pixel(u, v), expected);
            }
        }
    }
};

ZORAVI_TEST_MAIN(TestFabricBoardConvertedRows)
#include "tst_fabric_board_converted_rows.moc"
