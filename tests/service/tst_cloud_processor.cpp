// The pixel work of cloud jobs with the real ImageMagick, checked with libtiff and libarchive: an adjusted image
// keeps its source's colour space, depth and profile, and the separation's plates and archive say what they hold.
#include "platform/utf8_names_scope.h"
#include "service/jobs/cloud_input_check.h"
#include "service/jobs/cloud_processor.h"
#include "support/damaged_images.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <archive.h>
#include <archive_entry.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace zoravi;
using service::CloudTask;

namespace {

// Ink coverage of every pixel of the CMYK fixtures, in sixteenths of full ink: C, M, Y, K.
constexpr int Ink[4] = { 5, 6, 8, 3 };
// Gains for the first three channels, shared by the task's table and the expected values in
// adjustmentKeepsTheSourcesKind(), so the two cannot drift apart. There is no fourth entry: the
// check for K must not index this array.
constexpr double Gains[3] = { 1.1, 0.9, 1.0 };

// What the tests compare about a TIFF. The fields are plain values copied out of libtiff, so they
// stay valid after the file is closed.
struct TiffFacts {
    // Becomes true only once the first row has been decoded, so a file whose header opens but
    // whose pixels do not still counts as unread.
    bool read = false;
    uint16_t samples = 0;
    uint16_t bits = 0;
    uint16_t photometric = 0;
    QByteArray profile;
    int directories = 0;
    bool pageNumber = false;
    uint16_t page = 0;
    uint16_t pages = 0;
    // Filled for 8-bit and 16-bit samples; any depth other than 16 is read as one byte per sample.
    std::vector<double> firstPixel;  // each sample as a fraction of its full value
};

// Reads the first directory's tags, then its first row, then counts the directories. If the file
// does not open, the defaults come back with `read` false, so callers check that before trusting
// the rest.
TiffFacts readTiffFacts(const QString& path)
{
    TiffFacts facts;
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff)
        return facts;
    // The defaulted getter gives the TIFF standard's value of 1 when the tag is absent.
    // Photometric has no such default and is fetched plainly, so it stays 0 if missing.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &facts.samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &facts.bits);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &facts.photometric);
    uint32_t profileSize = 0;
    void* profile = nullptr;
    // libtiff keeps ownership of the profile's memory and releases it with the handle, so the
    // bytes are copied here, before TIFFClose().
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profileSize, &profile))
        facts.profile = QByteArray(static_cast<const char*>(profile), qsizetype(profileSize));
    facts.pageNumber = TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &facts.page, &facts.pages) == 1;
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(tiff)));
    if (TIFFReadScanline(tiff, row.data(), 0, 0) == 1) {
        // Takes the samples of a pixel to lie side by side, so the first `samples` values of the
        // row are pixel 0. libtiff has already put 16-bit values in the machine's byte order,
        // which lets them be read as uint16_t.
        for (int s = 0; s < facts.samples; ++s) {
            facts.firstPixel.push_back(facts.bits == 16 ? reinterpret_cast<const uint16_t*>(row.data())[s] / 65535.0
                                                        : row[size_t(s)] / 255.0);
        }
        facts.read = true;
    }
    facts.directories = TIFFNumberOfDirectories(tiff);
    TIFFClose(tiff);
    return facts;
}

// One archive member, unpacked into memory; `modified` is in seconds since the epoch, the same
// unit the separation test takes its own times in.
struct ZipEntry {
    QString name;
    qint64 modified = 0;
    QByteArray data;
};

// Unpacks a whole archive into memory, in the archive's order. An archive that does not open gives
// an empty list, and a header that is not read with ARCHIVE_OK ends the list early, so callers
// have to compare the number of entries.
QList<ZipEntry> zipEntries(const QString& path)
{
    QList<ZipEntry> entries;
    const zoravi::platform::Utf8NamesScope utf8Names;  // the names are UTF-8 whatever the locale
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    if (archive_read_open_filename(reader, QFile::encodeName(path).constData(), 65536) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            ZipEntry read { QString::fromUtf8(archive_entry_pathname_utf8(entry)), archive_entry_mtime(entry), {} };
            char block[65536];
            la_ssize_t got = 0;
            // Zero marks the end of the member and a negative value an error; both end the loop,
            // so a damaged member shows up as short data.
            while ((got = archive_read_data(reader, block, sizeof block)) > 0)
                read.data.append(block, got);
            entries.append(read);
        }
    }
    // Needed on every path, including after a failed open; it also closes the file.
    archive_read_free(reader);
    return entries;
}

}  // namespace

class TestCloudProcessor : public QObject {
    Q_OBJECT

    QString m_convert;
    // Shared by all the tests, which keep apart by using different file names; removed with
    // everything in it when the test object goes.
    QTemporaryDir m_dir;

    // Builds a job whose output folder depends only on the input's name. Calling it again with the
    // same arguments names the same folder, which adjustmentKeepsTheSourcesKind() relies on to
    // find its result.
    CloudTask task(const QString& action, const QString& input, const QString& name)
    {
        CloudTask task;
        task.jobId = QStringLiteral("0123456789abcdef0123456789abcdef");
        task.action = action;
        task.inputPath = input;
        task.inputName = name;
        // "product16.png" gives "out-product16". Inputs that differ only in their last extension
        // would share a folder, so new tests need distinct base names.
        task.outputFolder = m_dir.filePath(QStringLiteral("out-") + QFileInfo(input).completeBaseName());
        QDir().mkpath(task.outputFolder);
        if (action == QLatin1String("colors-apply"))
            task.profileTable = { { "gains", QJsonArray { Gains[0], Gains[1], Gains[2] } } };
        return task;
    }

private slots:
    // Qt Test runs this before the other slots and skips them if it fails, so a machine without
    // ImageMagick reports one clear failure.
    void initTestCase()
    {
        m_convert = service::CloudProcessor::findConvert();
        QVERIFY2(!m_convert.isEmpty(), "ImageMagick's convert is needed");
        QVERIFY(m_dir.isValid());
    }

    // Photometric 5 is separated ink and 2 is RGB. The PNG rows have these values too because
    // their results are also read back as TIFFs.
    void adjustmentKeepsTheSourcesKind_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("photometric");
        QTest::addColumn<bool>("profiled");
        QTest::newRow("16-bit CMYK print file with its profile") << "印花16.tif" << 4 << 16 << 5 << true;
        QTest::newRow("8-bit CMYK") << "印花8.tif" << 4 << 8 << 5 << false;
        QTest::newRow("16-bit RGB PNG") << "product16.png" << 3 << 16 << 2 << false;
        QTest::newRow("8-bit RGB PNG") << "product8.png" << 3 << 8 << 2 << false;
    }

    // A print file comes back in its own colour space and depth, with its profile; the gains act on the light each
    // ink leaves, and black stays as the designer separated it.
    void adjustmentKeepsTheSourcesKind()
    {
        QFETCH(QString, name);
        QFETCH(int, samples);
        QFETCH(int, bits);
        QFETCH(int, photometric);
        QFETCH(bool, profiled);
        const QString input = m_dir.filePath(name);
        // The sample count also picks the kind of source: four means a CMYK TIFF, otherwise an RGB
        // PNG is written.
        if (samples == 4) {
            test::TiffFixture fixture;
            fixture.width = 24;
            fixture.height = 16;
            fixture.samplesPerPixel = 4;
            fixture.bitsPerSample = bits;
            fixture.photometric = 5;
            fixture.rowsPerStrip = 4;
            if (profiled) {
                fixture.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
                QVERIFY(!fixture.iccProfile.isEmpty());
            }
            // The callback gets a row's size in bytes, so it steps by whole samples and the ink
            // repeats every four. At byte 6 of a 16-bit row the sample is number 3, K, and gets 3
            // * 4096 = 12288; at byte 6 of an 8-bit row it is number 6, Y, and gets 8 * 16 = 128.
            QCOMPARE(test::writeTiff(input, fixture, [bits](int, int, uint8_t* row, qsizetype size) {
                const int bytes = bits / 8;
                for (qsizetype at = 0; at < size; at += bytes) {
                    const int ink = Ink[(at / bytes) % 4];
                    const int value = bits == 16 ? ink * 4096 : ink * 16;
                    if (bits == 16)
                        reinterpret_cast<uint16_t*>(row)[at / 2] = uint16_t(value);
                    else
                        row[at] = uint8_t(value);
                }
            }),
                     QString());
        } else {
            test::PngFixture png;
            png.width = 24;
            png.height = 16;
            png.bitDepth = bits;
            QCOMPARE(test::writePng(input, png), QString());
        }

        const service::CloudOutcome outcome =
            service::runCloudTask(task(QStringLiteral("colors-apply"), input, name), m_convert, [] { return false; });
        QCOMPARE(outcome.error, QString());
        QCOMPARE(outcome.outputs.size(), 1);
        const QString result = QDir(task(QStringLiteral("colors-apply"), input, name).outputFolder)
                                   .filePath(outcome.outputs.first().fileId);
        const TiffFacts facts = readTiffFacts(result);
        QVERIFY(facts.read);
        QCOMPARE(int(facts.samples), samples);
        QCOMPARE(int(facts.bits), bits);
        QCOMPARE(int(facts.photometric), photometric);
        if (profiled)
            QCOMPARE(facts.profile, test::ghostscriptProfile(QStringLiteral("default_cmyk.icc")));
        // Only the CMYK rows have their pixel values checked; for the PNG rows the layout is
        // compared, not the colours.
        if (samples == 4) {
            const double full = bits == 16 ? 65535.0 : 255.0;
            for (int s = 0; s < 4; ++s) {
                const double ink = (bits == 16 ? Ink[s] * 4096 : Ink[s] * 16) / full;
                // The gain multiplies the light left, 1 - ink. For 8-bit C: ink 80 / 255 = 0.314
                // leaves 0.686, times 1.1 is 0.755, so 0.245 is expected. K is compared with its
                // unchanged value.
                const double expected = s == 3 ? ink : std::clamp(1.0 - Gains[s] * (1.0 - ink), 0.0, 1.0);
                // The tolerance is one and a half 8-bit levels, about 0.006, at both depths.
                QVERIFY2(std::abs(facts.firstPixel[size_t(s)] - expected) < 1.5 / 255.0,
                         qPrintable(QStringLiteral("ink %1: %2, expected %3")
                                        .arg(s)
                                        .arg(facts.firstPixel[size_t(s)])
                                        .arg(expected)));
            }
        }
    }

    // ImageMagick fits a table to a JPEG cut at a tenth, with grey for the rest, and exits 0: the job fails with the
    // reason instead, for every cut or damaged upload the cloud jobs take; a JPEG that lacks only its end marker
    // is processed.
    void damagedUploadsFailWithTheirReason_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : test::damagedCloudImageNames())
            QTest::newRow(qPrintable(name)) << name;
        QTest::newRow("JPEG cut at a tenth") << QStringLiteral("tenth.jpg");
    }

    void damagedUploadsFailWithTheirReason()
    {
        QFETCH(QString, name);
        const QString input = m_dir.filePath(name);
        // This name selects the cut JPEG; every other name is handed to writeDamagedImage(). The
        // QFile lives only in this branch, so it is closed before the job reads the image.
        if (name == QLatin1String("tenth.jpg")) {
            QCOMPARE(test::writeJpegWithoutEndMarker(input, false), QString());
            QFile file(input);
            QVERIFY(file.open(QIODevice::ReadWrite) && file.resize(file.size() / 10));
        } else {
            QCOMPARE(test::writeDamagedImage(input), QString());
        }
        const service::CloudOutcome outcome =
            service::runCloudTask(task(QStringLiteral("colors-profile"), input, name), m_convert, [] { return false; });
        // Looks for the words "missing or damaged", so a job that fails for some other reason does
        // not pass.
        QVERIFY2(outcome.error.contains(QStringLiteral("缺失或损坏")), qPrintable(outcome.error));
        QVERIFY(outcome.outputs.isEmpty());
    }

    // The counterpart of the damaged cases: the data check is called alone first, so a wrong
    // refusal there is told apart from a failure in the processing.
    void jpegWithoutEndMarkerIsProcessed()
    {
        const QString input = m_dir.filePath(QStringLiteral("no-end.jpg"));
        QCOMPARE(test::writeJpegWithoutEndMarker(input, true), QString());
        QCOMPARE(service::checkCloudInputData(input, QStringLiteral("JPEG")), QString());
        const service::CloudOutcome outcome = service::runCloudTask(
            task(QStringLiteral("colors-profile"), input, QStringLiteral("no-end.jpg")), m_convert, [] { return false; });
        QCOMPARE(outcome.error, QString());
        QCOMPARE(outcome.outputs.size(), 1);
    }

    // The separation's archive carries the time its members were made, and each plate is one image that says so.
    void separationPlatesAreSinglePagesDatedNow()
    {
        const QString input = m_dir.filePath(QStringLiteral("花型.png"));
        test::PngFixture png;
        png.width = 32;
        png.height = 20;
        QCOMPARE(test::writePng(input, png), QString());
        // Taken before the job starts, with `after` taken once the archive has been read, so the
        // members' times must fall between the two.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const CloudTask separation = task(QStringLiteral("separation"), input, QStringLiteral("花型.png"));
        const service::CloudOutcome outcome = service::runCloudTask(separation, m_convert, [] { return false; });
        QCOMPARE(outcome.error, QString());
        QCOMPARE(outcome.outputs.size(), 1);
        const QList<ZipEntry> entries = zipEntries(QDir(separation.outputFolder).filePath(outcome.outputs.first().fileId));
        QCOMPARE(entries.size(), 5);
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        for (const ZipEntry& entry : entries) {
            // A ZIP keeps times to two seconds.
            QVERIFY2(entry.modified >= before - 2 && entry.modified <= after + 2,
                     qPrintable(entry.name + QLatin1Char(' ')
                                + QDateTime::fromSecsSinceEpoch(entry.modified).toString(Qt::ISODate)));
            // Members that are not plates have only their time checked.
            if (!entry.name.endsWith(QLatin1String(".tif")))
                continue;
            // One scratch file serves every plate in turn, so it is truncated on opening, and
            // closed before libtiff reads it so that buffered bytes reach the disk.
            const QString plate = m_dir.filePath(QStringLiteral("plate.tif"));
            QFile file(plate);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(entry.data) == entry.data.size());
            file.close();
            const TiffFacts facts = readTiffFacts(plate);
            QVERIFY2(facts.read, qPrintable(entry.name));
            QCOMPARE(facts.directories, 1);
            QCOMPARE(int(facts.samples), 1);
            // No page number, or the first of one page.
            if (facts.pageNumber)
                QVERIFY2(facts.page == 0 && facts.pages == 1,
                         qPrintable(QStringLiteral("%1: page %2-%3").arg(entry.name).arg(facts.page).arg(facts.pages)));
        }
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestCloudProcessor)
#include "tst_cloud_processor.moc"
