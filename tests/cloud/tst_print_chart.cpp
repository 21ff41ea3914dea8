// The built-in print chart: its format as the service and the printer expect it, the same bytes from every build,
// and the verified copy that refuses a chart differing from the one fixed at build time and leaves nothing behind.
#include "cloud/files.h"
#include "cloud/print_chart.h"
#include "print_chart_tool.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

#include <memory>

using namespace zoravi::cloud;

namespace {

// A file that cannot be opened reads as empty, so a missing chart shows up as a wrong size in the
// format test.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed, and so flushed, when the function returns; callers can read it straight
// away.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// copyPrintChart reports a failure by throwing its text as a QString. This turns it into a return
// value, with an empty string for success. The default flag is an empty one, so the copy has to
// work without any flag to ask.
QString failureOf(const QString& source, const QString& path, const CancelFlag& cancel = {})
{
    try {
        copyPrintChart(source, path, cancel);
    } catch (const QString& text) {
        return text;
    }
    return {};
}

}  // namespace

// The embedded chart is the reference throughout: the tests compare it with the length and digest
// built into the program, with a new run of the generator and with the copies made from it. Each
// test has its own temporary folder and no members are shared.
class TestPrintChart : public QObject {
    Q_OBJECT

private slots:
    void chartHasTheShippedFormat()
    {
        const QByteArray chart = readAll(QString::fromLatin1(PrintChartResource));
        QCOMPARE(chart.size(), printChartLength());
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(chart, QCryptographicHash::Sha256).toHex()),
                 printChartSha256());
        // "II" marks little-endian byte order and "*" a classic TIFF; a BigTIFF has another
        // character in that place.
        QVERIFY(chart.startsWith("II*"));

        QTemporaryDir dir;
        const QString path = dir.filePath("chart.tif");
        // TIFFOpen takes a path in the file system, so the bytes read through QFile go to a real
        // file first.
        QVERIFY(writeAll(path, chart));
        TIFF* tiff = TIFFOpen(path.toLocal8Bit().constData(), "r");
        QVERIFY(tiff);
        uint32_t width = 0, height = 0;
        uint16_t samples = 0, bits = 0, photometric = 0, compression = 0, predictor = 0, format = 0, unit = 0;
        float xres = 0, yres = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
        // A file may leave these two tags out. The defaulted call then returns the standard's
        // value, where TIFFGetField would leave the 0 set above.
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres);
        TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yres);
        TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);

        // Patches differ from each other: the first row's first and last patch, and the black ramp at the bottom.
        std::vector<uint8_t> top(TIFFScanlineSize(tiff)), bottom(TIFFScanlineSize(tiff));
        // LZW strips are read in order.
        const bool readTop = TIFFReadScanline(tiff, top.data(), 0, 0) == 1;
        // Reads each remaining row into the same buffer, so at the end it holds row 4755, the last
        // of 4756. The loop stops at the first row that fails, so readBottom also says that the
        // whole image could be decoded.
        bool readBottom = readTop;
        for (uint32_t y = 1; y < height && readBottom; ++y)
            readBottom = TIFFReadScanline(tiff, bottom.data(), y, 0) == 1;
        // Returns 0 when no further directory follows, so the file holds a single image. Asked
        // after the rows, because success would move the handle to another image.
        const bool oneDirectory = TIFFReadDirectory(tiff) == 0;
        // Closed before the comparisons, since a failing QCOMPARE returns from the function and
        // would leave the file open.
        TIFFClose(tiff);

        // At 300 pixels per inch this prints at about 11.48 by 15.85 inches, so size and
        // resolution belong together.
        QCOMPARE(width, 3444u);
        QCOMPARE(height, 4756u);
        QCOMPARE(samples, uint16_t(4));
        QCOMPARE(bits, uint16_t(8));
        QCOMPARE(photometric, uint16_t(PHOTOMETRIC_SEPARATED));
        QCOMPARE(compression, uint16_t(COMPRESSION_LZW));
        QCOMPARE(predictor, uint16_t(PREDICTOR_NONE));
        QCOMPARE(format, uint16_t(SAMPLEFORMAT_UINT));
        QCOMPARE(xres, 300.0f);
        QCOMPARE(yres, 300.0f);
        QCOMPARE(unit, uint16_t(RESUNIT_INCH));
        QVERIFY(oneDirectory);
        QVERIFY(readTop && readBottom);
        // A pixel is four bytes, one per ink. The first four bytes of a row are its leftmost pixel
        // and the last four its rightmost: no ink at the top left, full fourth ink at the bottom
        // right.
        QCOMPARE(std::vector<uint8_t>(top.begin(), top.begin() + 4), (std::vector<uint8_t> { 0, 0, 0, 0 }));
        QCOMPARE(std::vector<uint8_t>(top.end() - 4, top.end()), (std::vector<uint8_t> { 255, 170, 0, 0 }));
        QCOMPARE(std::vector<uint8_t>(bottom.end() - 4, bottom.end()), (std::vector<uint8_t> { 0, 0, 0, 255 }));
    }

    // The generator run again gives the same bytes: the built-in length and digest describe every build.
    void generatorIsDeterministic()
    {
        QTemporaryDir dir;
        const QString chart = dir.filePath("again.tif");
        const QString header = dir.filePath("again.h");
        // The generator runs as a program of its own and writes both the chart and the header with
        // its constants; exit code 0 means success.
        QCOMPARE(QProcess::execute(zoravi::test::printChartGenerator(), { chart, header }), 0);
        QVERIFY(readAll(chart) == readAll(QString::fromLatin1(PrintChartResource)));
        const QByteArray constants = readAll(header);
        QVERIFY(constants.contains(printChartSha256().toLatin1()));
        // The length is written as a long long literal, so the digits must be followed directly by
        // "LL".
        QVERIFY(constants.contains(QByteArray::number(printChartLength()) + "LL"));
    }

    void copyIsTheShippedChart()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QString::fromUtf8(PrintChartFileName));
        // Unlike copyPrintChart, this call hands a failure back in the result's error text. The
        // flag is present but not raised, so the copy runs to its end.
        const FileResult result = copyColorCard(target, std::make_shared<std::atomic<bool>>(false));
        QVERIFY(result.error.isEmpty());
        QCOMPARE(result.path, target);
        QCOMPARE(result.data.value("size").toInteger(), printChartLength());
        QCOMPARE(result.data.value("sha256").toString(), printChartSha256());
        QVERIFY(readAll(target) == readAll(QString::fromLatin1(PrintChartResource)));
        // Only the copy is left: the save file's temporary went with the commit.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    // The flipped byte keeps the length, so only the digest can find it. The empty file can be
    // opened and read, and must still fail as a changed chart and not as an unreadable one.
    void changedChartIsRefusedAndNothingWritten_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("one byte in the pixels") << "flip";
        QTest::newRow("one byte short") << "short";
        QTest::newRow("one byte longer") << "long";
        QTest::newRow("empty") << "empty";
    }

    void changedChartIsRefusedAndNothingWritten()
    {
        QFETCH(QString, change);
        QByteArray chart = readAll(QString::fromLatin1(PrintChartResource));
        if (change == "flip")
            chart[chart.size() / 2] = char(chart.at(chart.size() / 2) ^ 1);
        else if (change == "short")
            chart.chop(1);
        else if (change == "long")
            chart.append('\0');
        else
            chart.clear();

        QTemporaryDir dir;
        const QString source = dir.filePath("built-in.tif");
        QVERIFY(writeAll(source, chart));
        // The copy gets a folder of its own, apart from the changed source, so the listing at the
        // end shows only what the copy left. Hidden entries are included to catch a temporary file
        // with a dot name.
        QDir target(dir.filePath("target"));
        QVERIFY(target.mkpath("."));
        QCOMPARE(failureOf(source, target.filePath("chart.tif")),
                 QStringLiteral("内置色卡完整性校验失败，请检查软件文件"));
        QCOMPARE(target.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void failuresKeepTheirOwnTexts()
    {
        QTemporaryDir dir;
        const QString chart = QString::fromLatin1(PrintChartResource);
        QCOMPARE(failureOf(dir.filePath("missing.tif"), dir.filePath("out.tif")),
                 QStringLiteral("内置色卡无法读取，请检查软件文件"));

        // A file stands where the folder of the target should be.
        QVERIFY(writeAll(dir.filePath("not-a-folder"), "x"));
        // A file in place of the folder blocks the write whatever rights the test runs with; a
        // folder made read-only would not stop root.
        QCOMPARE(failureOf(chart, dir.filePath("not-a-folder/out.tif")),
                 QStringLiteral("色卡保存位置无法写入，请重新选择位置"));

        // The flag is raised before the copy starts, so the source and the target are both usable
        // and only the cancellation can end it.
        const CancelFlag raised = std::make_shared<std::atomic<bool>>(true);
        QCOMPARE(failureOf(chart, dir.filePath("cancelled.tif"), raised), QStringLiteral("色卡保存已取消"));
        QVERIFY(!QFile::exists(dir.filePath("cancelled.tif")));
    }

    void workerSavesOnceAtATime()
    {
        // Declared before the worker, so the folder outlives it.
        QTemporaryDir dir;
        Files files;
        QSignalSpy finished(&files, &Files::finished);
        files.saveColorCard(dir.filePath("first.tif"));
        // The worker must count as busy as soon as the call returns, or the second request would
        // not meet a running one.
        QVERIFY(files.isBusy());
        // A request made while busy is dropped, not queued: it brings neither a signal nor a file.
        files.saveColorCard(dir.filePath("second.tif"));
        QVERIFY(finished.wait(zoravi::test::HangGuardMs));
        // The wait above ends at the first signal. This keeps the event loop running a little
        // longer, so that a second one could still arrive and be counted.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
        const FileResult result = finished.first().first().value<FileResult>();
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        QCOMPARE(result.path, dir.filePath("first.tif"));
        QVERIFY(!QFile::exists(dir.filePath("second.tif")));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestPrintChart)
#include "tst_print_chart.moc"
