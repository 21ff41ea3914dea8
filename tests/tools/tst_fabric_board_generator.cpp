/*
 * Runs the board generator end to end on small pictures and reads the finished TIFFs back. Most
 * source pixels follow a known function of x, y and channel, so the expected value at a board
 * position can be worked out from the layout. A run checks its settings, reads the sources, writes
 * the boards and, once progress has reached 100, delivers them to the output folder under free
 * names. The tests break it off at these stages with bad input, a cancel or a failed save, and
 * check the message, the board count and what is left on disk.
 */
#include "case_folders.h"
#include "memory_source.h"
#include "support/png_writer.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/tiff_probe.h"
#include "support/tiff_writer.h"
#include "support/tone_files.h"
#include "tools/fabric_board_generator.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using namespace zoravi;
using test::entriesOf;
using test::sourceValue;
using test::TiffFixture;

// Makes the struct usable as a QTest column, as the data functions pass whole option sets.
Q_DECLARE_METATYPE(zoravi::FabricBoardOptions)

namespace {

QByteArray digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

std::vector<uint8_t> expectedPixel(int x, int y, int channels)
{
    std::vector<uint8_t> pixel;
    for (int k = 0; k < channels; ++k)
        pixel.push_back(sourceValue(x, y, k));
    return pixel;
}

// Bare board is 255 in the RGB channels but 0 in CMYK, where 0 means no ink.
std::vector<uint8_t> white(int channels)
{
    return std::vector<uint8_t>(size_t(channels), channels == 3 ? 255 : 0);
}

// At 72 dpi this is a 142 x 113 board with 57 x 57 prints: two fit side by side (114 of 142
// columns) but just one row down, since two would need 114 of 113 rows. The caption is off so that
// board pixels can be compared with the source pattern. No resolution is set here; it comes from
// the sources.
FabricBoardOptions smallBoard(const QStringList& sources, const QString& output)
{
    FabricBoardOptions options;
    options.sources = sources;
    options.outputDirectory = output;
    options.boardWidthCm = 5;
    options.boardHeightCm = 4;
    options.printWidthCm = 2;
    options.printHeightCm = 2;
    options.stampFileName = false;
    return options;
}

// The flag stays false for the whole run; the test that cancels calls generateFabricBoards itself.
FabricBoardResult run(const FabricBoardOptions& options, const FabricBoardProgress& progress = {})
{
    std::atomic<bool> cancel{ false };
    return generateFabricBoards(options, cancel, progress);
}

}  // namespace

class TestFabricBoardGenerator : public QObject {
    Q_OBJECT

private:
    test::CaseFolders m_dir;

    QString newFolder() { return m_dir.next(); }

    // An 8-bit TIFF source whose pixel (x, y) channel k is sourceValue(x, y, k).
    QString tiffSource(const QString& folder, const QString& name, int width, int height, int channels, double dpi,
                       const QByteArray& icc = {})
    {
        TiffFixture fixture;
        fixture.width = width;
        fixture.height = height;
        fixture.samplesPerPixel = channels;
        fixture.photometric = channels == 4 ? 5 : 2;
        fixture.resolutionUnit = 2;
        fixture.xResolution = fixture.yResolution = dpi;
        fixture.iccProfile = icc;
        fixture.compression = 5;
        fixture.rowsPerStrip = 7;
        const QString path = QDir(folder).filePath(name);
        const QString error = test::writeTiff(path, fixture, [channels](int, int y, uint8_t* row, qsizetype size) {
            // The size is the row's length in bytes: byte i is channel i % channels of pixel i /
            // channels.
            for (qsizetype i = 0; i < size; ++i)
                row[i] = sourceValue(int(i / channels), y, int(i % channels));
        });
        return error.isEmpty() ? path : QString();
    }

    // A neutral grey with 128 in all samples of an RGB file; a picture with a single grey channel
    // would be refused.
    QString greySource(const QString& folder, const QString& name)
    {
        TiffFixture fixture;
        fixture.resolutionUnit = 2;
        fixture.xResolution = fixture.yResolution = 72;
        const QString path = QDir(folder).filePath(name);
        const QString error = test::writeTiff(path, fixture, [](int, int, uint8_t* row, qsizetype size) {
            std::fill(row, row + size, uint8_t(128));
        });
        return error.isEmpty() ? path : QString();
    }

private slots:
    void computesPixelSizes()
    {
        // Pixels are centimetres / 2.54 * dpi, rounded: 60 cm at 300 dpi is 7086.6, so 7087, and
        // 40 cm is 4724.4, so 4724.
        QCOMPARE(fabricBoardPixelSize(60, 40, 300), QSize(7087, 4724));
        QCOMPARE(fabricBoardPixelSize(28, 28, 300), QSize(3307, 3307));
        QCOMPARE(fabricBoardPixelSize(300, 300, 300), QSize(-1, -1));
        QCOMPARE(fabricBoardPixelSize(250, 100, 254), QSize(25000, 10000));  // exactly 250,000,000
        // One more column, 25001 x 10000, makes 250,010,000 pixels and passes the limit that the
        // line above just meets.
        QCOMPARE(fabricBoardPixelSize(250.01, 100, 254), QSize(-1, -1));
        // 0.001 cm at 300 dpi rounds to 0 pixels, which is refused like a size that is too large.
        QCOMPARE(fabricBoardPixelSize(0.001, 1, 300), QSize(-1, -1));
        // 100,001 x 100 is about 10 million pixels, so it is the limit on a side that refuses it.
        QCOMPARE(fabricBoardPixelSize(1000.01, 1, 254), QSize(-1, -1));  // one side above 100,000
        QCOMPARE(fabricBoardPixelSize(std::nan(""), 1, 300), QSize(-1, -1));
        QCOMPARE(fabricBoardPixelSize(1, 1, std::numeric_limits<double>::infinity()), QSize(-1, -1));
    }

    void refusesBadRequests_data()
    {
        QTest::addColumn<FabricBoardOptions>("options");
        QTest::addColumn<QString>("message");
        const QString invalid = QStringLiteral("板幅、单图打印尺寸或间距设置无效。");
        // The rows below change one field of this base at a time. Its source does not exist, yet
        // they expect the message about the changed field, so these settings are checked before a
        // source is opened.
        const FabricBoardOptions base = smallBoard({ "/nowhere/a.tif" }, "/nowhere/out");
        FabricBoardOptions o = base;
        // The suffix .jpeg is not taken, although the message names JPG; a bitmap and a path
        // without a suffix are passed over too, which leaves no source.
        o.sources = { "/nowhere/a.jpeg", "/nowhere/b.bmp", "/nowhere/folder" };
        QTest::newRow("no accepted suffix") << o << QStringLiteral("没有可处理的 TIF、TIFF、PNG 或 JPG 文件。");
        o = base;
        o.gapCm = -0.1;
        QTest::newRow("negative gap") << o << invalid;
        o = base;
        o.printWidthCm = 0;
        QTest::newRow("zero print width") << o << invalid;
        o = base;
        o.boardHeightCm = std::nan("");
        QTest::newRow("nan board height") << o << invalid;
        o = base;
        o.printHeightCm = std::numeric_limits<double>::infinity();
        QTest::newRow("infinite print height") << o << invalid;
        o = base;
        o.outputDirectory.clear();
        QTest::newRow("no output folder") << o << QStringLiteral("无法创建输出文件夹。");
    }

    void refusesBadRequests()
    {
        QFETCH(FabricBoardOptions, options);
        QFETCH(QString, message);
        const FabricBoardResult result = run(options);
        QVERIFY(!result.success);
        QCOMPARE(result.boardCount, 0);
        QCOMPARE(result.message, message);
        // A refused request must not have created the parent of the output folder either.
        QVERIFY(!QFileInfo::exists("/nowhere"));
    }

    void refusesOutputFolderThatIsAFile()
    {
        const QString folder = newFolder();
        const QString source = tiffSource(folder, "a.tif", 10, 10, 3, 72);
        QFile blocker(QDir(folder).filePath("out"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The output path runs through a regular file, so the folder cannot be made.
        QCOMPARE(run(smallBoard({ source }, blocker.fileName() + "/boards")).message,
                 QStringLiteral("无法创建输出文件夹。"));
    }

    // A 16-bit CMYK TIFF in tiles (what the preview reads, and the board reader once refused) makes a CMYK board of
    // its own samples brought to 8 bits.
    void makesBoardsOfDeepTiledCmyk()
    {
        const QString folder = newFolder();
        TiffFixture fixture;
        fixture.width = 30;
        fixture.height = 20;
        fixture.samplesPerPixel = 4;
        fixture.bitsPerSample = 16;
        fixture.photometric = 5;
        fixture.resolutionUnit = 2;
        fixture.xResolution = fixture.yResolution = 72;
        fixture.compression = 5;
        // Tiles of 16 on a 30 x 20 picture make two by two, the right and lower ones partly
        // filled. The last printed pixel checked below, source (26, 16), lies in the lower right
        // tile.
        fixture.tileSize = QSize(16, 16);
        const QString source = QDir(folder).filePath("deep.tif");
        QCOMPARE(test::writeTiff(source, fixture, [](int, int y, uint8_t* row, qsizetype size) {
                     auto* samples = reinterpret_cast<quint16*>(row);
                     // Multiplying by 257 repeats the byte in both halves: 200 becomes 51400,
                     // which is 0xC8C8. Bringing it back to 8 bits gives 200 again, so the board
                     // can be compared without tolerance.
                     for (qsizetype i = 0; i < size / 2; ++i)
                         samples[i] = quint16(sourceValue(int(i / 4), y, int(i % 4)) * 257);
                 }),
                 QString());
        const QString output = QDir(folder).filePath("out");
        const FabricBoardResult result = run(smallBoard({ source }, output));
        QVERIFY2(result.success, qPrintable(result.message));
        const QStringList boards = entriesOf(output);
        QCOMPARE(boards.size(), 1);
        const auto board = test::probeTiff(QDir(output).filePath(boards.front()));
        QVERIFY(board);
        QCOMPARE(board->photometric, 5);
        QCOMPARE(board->pixel(0, 0), expectedPixel(0, 0, 4));
        QCOMPARE(board->pixel(31, 22), expectedPixel(1, 2, 4));
        QCOMPARE(board->pixel(113, 56), expectedPixel(26, 16, 4));
        QCOMPARE(board->pixel(114, 0), white(4));
    }

    // A refused source, or prints that do not fit, leave no output folder behind, however many folders the run had
    // to make; an output folder that was there before stays.
    void failedRunsLeaveNoFolder()
    {
        const QString folder = newFolder();
        const QString truncated = tiffSource(folder, "truncated.tif", 30, 20, 3, 72);
        QVERIFY(QFile::resize(truncated, QFileInfo(truncated).size() / 2));
        const QString notPng = QDir(folder).filePath("not.png");
        QVERIFY(test::writeFile(notPng, "not a png"));
        const QString good = tiffSource(folder, "good.tif", 30, 20, 3, 72);
        const QString made = QDir(folder).filePath("new");
        // Three ways to fail: a source cut short, a PNG that is none behind a good source, and a
        // 70 cm print on a 5 cm board. The output path has two levels that do not exist yet, so
        // the run has to remove the outer folder as well as the one inside it.
        for (const auto& [sources, printWidth] :
             { std::pair{ QStringList{ truncated }, 2.0 }, { { good, notPng }, 2.0 }, { { good }, 70.0 } }) {
            FabricBoardOptions options = smallBoard(sources, made + QStringLiteral("/米样打板结果"));
            options.printWidthCm = printWidth;
            const FabricBoardResult result = run(options);
            QVERIFY(!result.success);
            QVERIFY2(!QFileInfo::exists(made), qPrintable(result.message));
        }
        // The run did not make this folder, so its failure may not remove it; nothing may be left
        // inside, though.
        const QString existing = QDir(folder).filePath("existing");
        QVERIFY(QDir().mkpath(existing));
        QVERIFY(!run(smallBoard({ truncated }, existing)).success);
        QVERIFY(QFileInfo(existing).isDir());
        QVERIFY(entriesOf(existing).isEmpty());
    }

    // A source cut short (an interrupted copy) is refused with its name and the reason, alone or beside whole ones,
    // and nothing is delivered: Qt's JPEG reader and the CMYK JPEG decoder would have filled it with grey.
    void refusesSourcesCutShort_data()
    {
        QTest::addColumn<test::ToneFile>("kind");
        QTest::addColumn<QString>("reason");
        // One text serves the three JPEG kinds: baseline, progressive and CMYK files must be
        // reported alike, whichever decoder would have read them.
        const QString jpeg = QStringLiteral("JPEG 的数据在图像结束前中断，文件可能不完整或已损坏；未解码；原文件未改动。");
        QTest::newRow("JPEG") << test::ToneFile::Jpeg << jpeg;
        QTest::newRow("progressive JPEG") << test::ToneFile::ProgressiveJpeg << jpeg;
        QTest::newRow("CMYK JPEG") << test::ToneFile::CmykJpeg << jpeg;
        QTest::newRow("PNG") << test::ToneFile::Png
                             << QStringLiteral("PNG 的数据在图像结束前中断，文件可能不完整或已损坏；未解码；原文件未改动。");
        QTest::newRow("16-bit CMYK TIFF, 128-row strips")
            << test::ToneFile::TiffCmyk16Bit128Rows
            << QStringLiteral("TIFF 的数据块超出了文件末尾，文件可能不完整或已损坏；未解码；原文件未改动。");
    }

    void refusesSourcesCutShort()
    {
        QFETCH(test::ToneFile, kind);
        QFETCH(QString, reason);
        const QString folder = newFolder();
        const QString suffix = test::toneFileSuffix(kind);
        const QString cut = QDir(folder).filePath(QStringLiteral("截断.") + suffix);
        QCOMPARE(test::writeToneFile(cut, kind, QSize(900, 600)), QString());
        QVERIFY(test::cutShort(cut));
        const QString whole = QDir(folder).filePath(QStringLiteral("完整.") + suffix);
        QCOMPARE(test::writeToneFile(whole, kind, QSize(300, 200)), QString());
        const QString output = QDir(folder).filePath("米样打板结果");
        // In the second round the whole file comes first and could give a board of its own; the
        // cut one behind it still fails the run with the same message, and no output folder
        // appears.
        for (const QStringList& sources : { QStringList { cut }, QStringList { whole, cut } }) {
            const FabricBoardResult result = run(smallBoard(sources, output));
            QVERIFY(!result.success);
            QCOMPARE(result.boardCount, 0);
            QCOMPARE(result.message, QStringLiteral("无法读取 截断.%1：%2").arg(suffix, reason));
            QVERIFY(!QFileInfo::exists(output));
        }
        // The whole file alone succeeds, so it was the missing data and not the kind of file that
        // was refused.
        QVERIFY2(run(smallBoard({ whole }, output)).success, qPrintable(whole));
    }

    void writesOneBoardPerSource()
    {
        const QString folder = newFolder();
        const QString source = tiffSource(folder, "花样.tif", 30, 20, 3, 72);
        const QString output = QDir(folder).filePath("米样打板结果");
        const FabricBoardOptions options = smallBoard({ source }, output);

        QList<int> percentages;
        FabricBoardResult result = run(options, [&](int percent, const QString&) { percentages << percent; });
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.boardCount, 1);
        QCOMPARE(result.message, QStringLiteral("米样打板完成，共生成 1 张 TIFF。"));
        QCOMPARE(percentages.back(), 100);
        // The name joins the source's base name, the board size, the print size and a fixed
        // ending, with the sizes in centimetres to two decimals.
        const QString name = QStringLiteral("花样-5.00x4.00cm-2.00x2.00cm-米样.tif");
        QCOMPARE(entriesOf(output), QStringList{ name });

        // 5 x 4 cm at 72 dpi is 142 x 113; two 57-pixel prints side by side, the rest white.
        const auto board = test::probeTiff(QDir(output).filePath(name));
        QVERIFY(board);
        QCOMPARE(board->width, 142);
        QCOMPARE(board->height, 113);
        QCOMPARE(board->photometric, 2);
        QCOMPARE(board->xResolution, std::optional<float>(72));
        QCOMPARE(board->pixel(0, 0), expectedPixel(0, 0, 3));
        QCOMPARE(board->pixel(31, 22), expectedPixel(1, 2, 3));  // the pattern repeats at its own size
        QCOMPARE(board->pixel(57, 0), expectedPixel(0, 0, 3));
        // Last pixel of the second print, which starts at column 57, so this is its (56, 56). The
        // 30 x 20 pattern has wrapped by then: 56 - 30 = 26 across and 56 - 40 = 16 down.
        QCOMPARE(board->pixel(113, 56), expectedPixel(26, 16, 3));
        QCOMPARE(board->pixel(114, 0), white(3));
        QCOMPARE(board->pixel(0, 57), white(3));

        // A second run never touches the first board.
        const QByteArray before = digest(QDir(output).filePath(name));
        result = run(options);
        QVERIFY(result.success);
        QCOMPARE(entriesOf(output).size(), 2);
        QVERIFY(entriesOf(output).contains(QStringLiteral("花样-5.00x4.00cm-2.00x2.00cm-米样-2.tif")));
        QCOMPARE(digest(QDir(output).filePath(name)), before);
    }

    void keepsBoardsOfSourcesWithTheSameName()
    {
        const QString folder = newFolder();
        QDir(folder).mkpath("one");
        QDir(folder).mkpath("two");
        const QString first = tiffSource(folder + "/one", "花样.tif", 10, 10, 3, 72);
        // The sources differ in folder and suffix but share a base name. Both boards want the same
        // name, though neither exists on disk when the run begins, so a name given out within the
        // run has to count as taken.
        const QString second = QDir(folder).filePath("two/花样.png");
        QCOMPARE(test::writePng(second, test::PngFixture()), QString());
        const QString output = QDir(folder).filePath("out");
        const FabricBoardResult result = run(smallBoard({ first, second }, output));
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.boardCount, 2);
        QCOMPARE(entriesOf(output).size(), 2);
        QVERIFY(entriesOf(output).contains(QStringLiteral("花样-5.00x4.00cm-2.00x2.00cm-米样.tif")));
        QVERIFY(entriesOf(output).contains(QStringLiteral("花样-5.00x4.00cm-2.00x2.00cm-米样-2.tif")));
    }

    void refusesSizesThatDoNotFit_data()
    {
        QTest::addColumn<FabricBoardOptions>("options");
        QTest::addColumn<double>("dpi");
        QTest::addColumn<QString>("message");
        FabricBoardOptions o;
        o.printWidthCm = 70;
        QTest::newRow("print wider than board") << o << 300.0
                                                << QStringLiteral("单图打印尺寸大于板幅，无法在板幅内放置图案。");
        o = FabricBoardOptions();
        // This is 35433 pixels a side at 300 dpi, far above the pixel limit. The options carry
        // over to the next row, where the combined layout has a message of its own.
        o.boardWidthCm = o.boardHeightCm = 300;
        QTest::newRow("board too large") << o << 300.0 << QStringLiteral("板幅和统一 DPI 对应的像素数超出安全范围。");
        o.multipleSources = 1;
        QTest::newRow("board too large, combined")
            << o << 300.0 << QStringLiteral("当前板幅和 DPI 对应的像素数超出安全范围；请降低 DPI 或板幅。");
        o = FabricBoardOptions();
        // 1000 cm is 118110 pixels at 300 dpi, above the 100,000 allowed for a side. This print is
        // also larger than the board, so the pixel limit has to be checked first to give this
        // message.
        o.printWidthCm = 1000;
        QTest::newRow("print too large")
            << o << 300.0 << QStringLiteral("单图打印尺寸对应的像素数超出安全范围；请检查打印尺寸和源图 DPI。");
        o = FabricBoardOptions();
        o.gapCm = 1e6;
        QTest::newRow("gap too large") << o << 300.0 << QStringLiteral("图案间距对应的像素数超出安全范围。");
        o = FabricBoardOptions();
        o.boardWidthCm = o.boardHeightCm = 40;
        // At 72 dpi the board is 1134 pixels a side and 0.04 cm rounds to 1 pixel, which would
        // make 1134 * 1134, about 1.29 million prints.
        o.printWidthCm = o.printHeightCm = 0.04;
        QTest::newRow("too many prints") << o << 72.0
                                         << QStringLiteral("单张板幅中的图案数量过多；请增大单图打印尺寸。");
        o = FabricBoardOptions();
        // The combined layout may turn a print, so this one is too large both ways: 70 x 50
        // straight and 50 x 70 turned.
        o.multipleSources = 1;
        o.printWidthCm = 70;
        o.printHeightCm = 50;
        QTest::newRow("combined print too large")
            << o << 300.0
            << QStringLiteral("单图打印尺寸大于板幅，或无法完成自动排版；请检查板幅、单图尺寸和间距。");
    }

    void refusesSizesThatDoNotFit()
    {
        QFETCH(FabricBoardOptions, options);
        QFETCH(double, dpi);
        QFETCH(QString, message);
        const QString folder = newFolder();
        // The options carry no resolution. The source's dpi turns the centimetres into pixels,
        // which is why the rows bring their own.
        options.sources = { tiffSource(folder, "a.tif", 8, 8, 3, dpi) };
        options.outputDirectory = QDir(folder).filePath("out");
        const FabricBoardResult result = run(options);
        QVERIFY(!result.success);
        QCOMPARE(result.message, message);
        QVERIFY(entriesOf(options.outputDirectory).isEmpty());
    }

    void packsSourcesInTheFirstSourcesColours()
    {
        const QString folder = newFolder();
        const QByteArray icc = test::ghostscriptProfile("default_cmyk.icc");
        // The first source sets mode and profile, while the highest resolution of the three, 150
        // dpi, becomes that of the boards. The second has to be converted from RGB and the third
        // from CMYK without a profile, which causes the warning in the message.
        const QStringList sources = {
            tiffSource(folder, "first.tif", 20, 20, 4, 72, icc),
            tiffSource(folder, "second.tif", 20, 20, 3, 150),
            tiffSource(folder, "third.tif", 20, 20, 4, 100),
        };
        FabricBoardOptions options = smallBoard(sources, QDir(folder).filePath("out"));
        // Two prints use 236 of 295 columns and a second row would need 236 of 148 rows, so three
        // prints take two boards.
        options.boardHeightCm = 2.5;  // 295 x 148 at 150 dpi: two 118-pixel prints per board
        options.multipleSources = 1;
        const FabricBoardResult result = run(options);
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.boardCount, 2);
        QCOMPARE(result.message, QStringLiteral("米样打板完成，共生成 2 张 TIFF。部分 CMYK 文件未嵌入 ICC，"
                                                "已按通用方式近似转换，请核对印样颜色。"));
        QCOMPARE(entriesOf(options.outputDirectory),
                 QStringList({ QStringLiteral("米样打板-001.tif"), QStringLiteral("米样打板-002.tif") }));
        for (const QString& name : entriesOf(options.outputDirectory)) {
            const auto board = test::probeTiff(QDir(options.outputDirectory).filePath(name));
            QVERIFY(board);
            QCOMPARE(board->width, 295);
            QCOMPARE(board->height, 148);
            QCOMPARE(board->photometric, 5);
            QCOMPARE(board->inkSet, std::optional<int>(1));
            QCOMPARE(board->iccProfile, std::optional<QByteArray>(icc));
            QVERIFY(board->xResolution && qAbs(*board->xResolution - 150) < 0.01);
            QCOMPARE(board->pixel(294, 147), white(4));
        }
        // The second board holds the third source, converted from generic CMYK: not a plain copy of its inks.
        const auto second = test::probeTiff(QDir(options.outputDirectory).filePath("米样打板-002.tif"));
        // The second place on this board is empty, as two of the three prints went on the first.
        QCOMPARE(second->pixel(118, 0), white(4));
        QVERIFY(second->pixel(0, 0) != expectedPixel(0, 0, 4));
    }

    void warnsWhenCmykWasApproximated()
    {
        const QString folder = newFolder();
        FabricBoardOptions options =
            smallBoard({ tiffSource(folder, "rgb.tif", 12, 12, 3, 72), tiffSource(folder, "cmyk.tif", 12, 12, 4, 72) },
                       QDir(folder).filePath("out"));
        // The board takes RGB from the first source, so the CMYK one without a profile has to be
        // approximated.
        options.multipleSources = 1;
        const FabricBoardResult result = run(options);
        QVERIFY2(result.success, qPrintable(result.message));
        QVERIFY(result.message.endsWith(QStringLiteral("部分 CMYK 文件未嵌入 ICC，已按通用方式近似转换，请核对印样颜色。")));

        // Two RGB sources without profiles need no conversion and no warning.
        options.sources = { tiffSource(folder, "rgb2.tif", 12, 12, 3, 72), options.sources.front() };
        // The new file took the place of the CMYK source and rgb.tif was kept from before; their
        // two prints share one board.
        QCOMPARE(run(options).message, QStringLiteral("米样打板完成，共生成 1 张 TIFF。"));
    }

    void turnsPrintsThatFitOnlyTurned()
    {
        const QString folder = newFolder();
        const QStringList sources = { tiffSource(folder, "a.tif", 80, 80, 3, 72),
                                      tiffSource(folder, "b.tif", 80, 80, 3, 72) };
        FabricBoardOptions options = smallBoard(sources, QDir(folder).filePath("out"));
        // Upright, the print needs 68 rows of 62; turned it is 68 x 51 and fits. A second one
        // would need 136 columns of 99 or 102 rows of 62, so two sources take two boards.
        options.boardWidthCm = 3.5;   // 99 x 62
        options.boardHeightCm = 2.2;
        options.printWidthCm = 1.8;   // 51 x 68: fits only turned
        options.printHeightCm = 2.4;
        options.multipleSources = 1;
        const FabricBoardResult result = run(options);
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.boardCount, 2);
        QCOMPARE(entriesOf(options.outputDirectory).size(), 2);  // the rotated copies went with the run
        const auto board = test::probeTiff(QDir(options.outputDirectory).filePath("米样打板-001.tif"));
        QVERIFY(board);
        QCOMPARE(board->width, 99);
        QCOMPARE(board->height, 62);
        // Turned clockwise: the cell's columns walk the source's rows bottom up, its rows the source's columns.
        for (int v = 0; v < 51; v += 5) {
            // Board pixel (0, 0) shows source (0, 67) and (66, 50) shows (50, 1). The 80-pixel
            // source is larger than the print, so the pattern does not wrap here.
            for (int u = 0; u < 68; u += 3)
                QCOMPARE(board->pixel(u, v), expectedPixel(v, 67 - u, 3));
        }
        QCOMPARE(board->pixel(68, 0), white(3));
        QCOMPARE(board->pixel(0, 51), white(3));
    }

    void drawsFileNames()
    {
        const QString folder = newFolder();
        FabricBoardOptions options = smallBoard({ greySource(folder, "花型01.tif") },
                                                QDir(folder).filePath("out"));
        options.stampFileName = true;
        QVERIFY(run(options).success);
        const auto board =
            test::probeTiff(QDir(options.outputDirectory).filePath("花型01-5.00x4.00cm-2.00x2.00cm-米样.tif"));
        QVERIFY(board);
        // The source is flat grey; the caption changes pixels in the lower right of each print only.
        auto reddish = [&](int x, int y) { return board->pixel(x, y) != std::vector<uint8_t>(3, 128); };
        // Both counters cover the first print, 57 x 57. A pixel counts when it differs from the
        // source's 128 grey, whatever its colour; in the corner from (28, 40) the caption must
        // change more than 20 pixels, outside it none.
        int inCorner = 0;
        int elsewhere = 0;
        for (int y = 0; y < 57; ++y)
            for (int x = 0; x < 57; ++x)
                (x >= 28 && y >= 40 ? inCorner : elsewhere) += reddish(x, y) ? 1 : 0;
        QVERIFY(inCorner > 20);
        QCOMPARE(elsewhere, 0);
    }

    void leavesNothingWhenCancelled_data()
    {
        QTest::addColumn<int>("cancelAt");  // -1 before the run, 1 while the second board is written, 100 after
        QTest::addColumn<QString>("message");
        // A flag raised before the start, during writing or at 100 percent ends the run with three
        // different messages. At 100 percent the boards are finished but not yet in the output
        // folder.
        QTest::newRow("before reading") << -1 << QStringLiteral("已取消。");
        QTest::newRow("while writing") << 1 << QStringLiteral("已取消，未生成输出文件。");
        QTest::newRow("before delivery") << 100 << QStringLiteral("已取消，输出文件尚未交付。");
    }

    void leavesNothingWhenCancelled()
    {
        QFETCH(int, cancelAt);
        QFETCH(QString, message);
        const QString folder = newFolder();
        const QString png = QDir(folder).filePath("c.png");
        QCOMPARE(test::writePng(png, test::PngFixture()), QString());
        FabricBoardOptions options = smallBoard({ tiffSource(folder, "a.tif", 20, 20, 3, 72),
                                                  tiffSource(folder, "b.tif", 20, 20, 3, 72), png },
                                                QDir(folder).filePath("out"));
        options.boardHeightCm = 2.2;  // one row of two prints per board
        options.multipleSources = 1;
        std::atomic<bool> cancel{ cancelAt < 0 };
        const FabricBoardResult result = generateFabricBoards(options, cancel, [&](int percent, const QString& text) {
            // Three prints at two per board make two boards, so 2/2 in the progress text marks the
            // second. The first has been written by then and must still not be delivered.
            if ((cancelAt == 1 && text.contains(u"2/2")) || (cancelAt == 100 && percent == 100))
                cancel = true;
        });
        QVERIFY(!result.success);
        QCOMPARE(result.boardCount, 0);
        QCOMPARE(result.message, message);
        QVERIFY(entriesOf(options.outputDirectory).isEmpty());
    }

    void reportsDeliveredBoardsWhenSavingFails()
    {
        const QString folder = newFolder();
        // The third board's name outgrows the file system's 255-byte limit.
        const QString longName = QString(230, u'x') + ".tif";
        // The long source name is 234 bytes and can be created. Its board name adds 31 bytes for
        // sizes and ending, 230 + 31 + 4 = 265, and is refused. That comes up at delivery, when
        // two boards are already placed, and those stay.
        FabricBoardOptions options = smallBoard({ tiffSource(folder, "a.tif", 10, 10, 3, 72),
                                                  tiffSource(folder, "b.tif", 10, 10, 3, 72),
                                                  tiffSource(folder, longName, 10, 10, 3, 72) },
                                                QDir(folder).filePath("out"));
        const FabricBoardResult result = run(options);
        QVERIFY(!result.success);
        QCOMPARE(result.boardCount, 2);
        QCOMPARE(result.message, QStringLiteral("保存输出文件失败；已有原图未改动。"));
        QCOMPARE(entriesOf(options.outputDirectory),
                 QStringList({ QStringLiteral("a-5.00x4.00cm-2.00x2.00cm-米样.tif"),
                               QStringLiteral("b-5.00x4.00cm-2.00x2.00cm-米样.tif") }));
    }

    void passesReaderErrorsOn()
    {
        const QString folder = newFolder();
        TiffFixture grey;
        // One sample per pixel is neither RGB nor CMYK. The good source comes first, yet nothing
        // of it is delivered, and the message names the file that was refused.
        grey.samplesPerPixel = 1;
        grey.photometric = 1;
        QCOMPARE(test::writeTiff(QDir(folder).filePath("grey.tif"), grey), QString());
        FabricBoardOptions options = smallBoard({ tiffSource(folder, "a.tif", 10, 10, 3, 72),
                                                  QDir(folder).filePath("grey.tif") },
                                                QDir(folder).filePath("out"));
        options.multipleSources = 1;
        QCOMPARE(run(options).message, QStringLiteral("grey.tif 不是 RGB 或 CMYK 图像（例如灰度、索引色或带透明通道），无法用于米样打板；"
                                    "请在 Photoshop 中转为 RGB 或 CMYK、去掉透明通道后另存为 TIFF。"));
        QVERIFY(entriesOf(options.outputDirectory).isEmpty());

        // Single mode writes every board in the first source's mode without converting.
        options.sources = { tiffSource(folder, "a.tif", 10, 10, 3, 72), tiffSource(folder, "k.tif", 10, 10, 4, 72) };
        // The first source makes the output RGB, and in this mode k.tif with its four channels is
        // refused where the combined layout would convert it. The board of a.tif is held back too.
        options.multipleSources = 0;
        QCOMPARE(run(options).message, QStringLiteral("源图像的颜色通道无法匹配输出格式：k.tif"));
        QVERIFY(entriesOf(options.outputDirectory).isEmpty());
    }
};

ZORAVI_TEST_MAIN(TestFabricBoardGenerator)
#include "tst_fabric_board_generator.moc"
