/*
 * Checks the thumbnail cache, the quick and full decoders and the folder pictures, mostly against
 * real files. Tests that need files write them into a temporary folder of their own, so they share
 * no paths. A cache hit looks the same as a fresh picture, so the tests tell the two apart by
 * thumbnailDecodeCount(), or by counting how often a callback given to cachedImage() runs. The
 * decode count keeps growing while the tests run, so it is compared with a value taken inside the
 * test and not with a fixed number.
 */
#include "gallery/folder_picture.h"
#include "gallery/thumbnail_cache.h"
#include "gallery/thumbnail_decoders.h"

#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "support/temp_tree.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>
#include <utime.h>

using namespace zoravi;

namespace {

// Returns an empty string on success and a message on failure, so QCOMPARE(solidPng(...),
// QString()) prints the reason when a file cannot be written.
QString solidPng(const QString& path, int width, int height, QColor colour = Qt::red)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path, "PNG") ? QString() : QStringLiteral("cannot write ") + path;
}

// Sets the access and modification times to whole seconds, so a test can give a file a new version
// without waiting for the clock or touching its pixels.
void setModified(const QString& path, time_t seconds)
{
    struct utimbuf times { seconds, seconds };
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Runs a function on a thread that has been asked to stop.
template <typename Function>
void onInterruptedThread(Function function)
{
    // The request is made inside the running thread because QThread ignores one made before the
    // thread has started.
    QThread* thread = QThread::create([&] {
        QThread::currentThread()->requestInterruption();
        function();
    });
    thread->start();
    // The function captures the caller's locals by reference; waiting here keeps them alive while
    // it runs and lets the caller read its results without a lock.
    QVERIFY(thread->wait(zoravi::test::HangGuardMs));
    delete thread;
}

}  // namespace

class TestThumbnailCache : public QObject {
    Q_OBJECT

private slots:
    void secondRequestIsServedFromTheCache()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/photo.png";
        QCOMPARE(solidPng(path, 64, 48), QString());
        const int before = thumbnailDecodeCount();
        const QImage first = fileThumbnail(path);
        // The picture is scaled up to fit 112 x 110: the factor is the smaller of 112/64 = 1.75
        // and 110/48 = 2.29, which gives 112 x 84.
        QCOMPARE(first.size(), QSize(112, 84));
        // 64 x 48 is far below the quick limit, so the quick decode is enough and only one is
        // counted.
        QCOMPARE(thumbnailDecodeCount(), before + 1);
        QCOMPARE(fileThumbnail(path), first);
        QCOMPARE(fileThumbnailQuick(dir.path() + "//./photo.png"), first);  // one entry for every written form
        QCOMPARE(thumbnailDecodeCount(), before + 1);

        // The new time lies in the past, so a version has to be recognised by a different time and
        // not by a later one.
        setModified(path, 1000000);  // a new version: decoded again
        QVERIFY(!fileThumbnail(path).isNull());
        QCOMPARE(thumbnailDecodeCount(), before + 2);

        // Letter case names another file here.
        QCOMPARE(solidPng(dir.path() + "/PHOTO.png", 64, 48), QString());
        QVERIFY(!fileThumbnail(dir.path() + "/PHOTO.png").isNull());
        QCOMPARE(thumbnailDecodeCount(), before + 3);
    }

    // Quick and full requests share one entry per file. A quick refusal must leave nothing there,
    // or it would hide the picture the full decode makes later.
    void quickMissThenFullHitServesLaterQuickRequests()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/large.png";
        test::PngFixture fixture;
        // 2001 x 2000 is 4,002,000 pixels, just 2,000 over the quick limit.
        fixture.width = 2001;
        fixture.height = 2000;
        QCOMPARE(test::writePng(path, fixture), QString());
        const int before = thumbnailDecodeCount();
        QVERIFY(fileThumbnailQuick(path).isNull());  // over 4,000,000 pixels: left to the full decode
        QVERIFY(fileThumbnailQuick(path).isNull());  // and nothing was stored
        // A refused quick attempt is counted too, so two counts for two requests show that the
        // null result was not remembered.
        QCOMPARE(thumbnailDecodeCount(), before + 2);
        const QImage full = fileThumbnail(path);
        // The height decides here: 110/2000 = 0.055, and 2001 x 0.055 is 110.06, rounded to 110.
        QCOMPARE(full.size(), QSize(110, 110));
        QCOMPARE(thumbnailDecodeCount(), before + 4);  // quick, then full
        QCOMPARE(fileThumbnailQuick(path), full);
        QCOMPARE(thumbnailDecodeCount(), before + 4);

        QCOMPARE(solidPng(dir.path() + "/edge.png", 2000, 2000), QString());
        QVERIFY(!fileThumbnailQuick(dir.path() + "/edge.png").isNull());  // exactly 4,000,000 is still quick
    }

    // Two calls that both run the callback show that the first result was not kept. The first
    // three cases use the same path, which works only while none of them leaves an entry behind
    // for the next.
    void whatIsNeverStored()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/a.png";
        QCOMPARE(solidPng(path, 8, 8), QString());
        int made = 0;
        auto nothing = [&] { ++made; return QImage(); };
        cachedImage(path, nothing);
        cachedImage(path, nothing);
        QCOMPARE(made, 2);

        made = 0;
        // 4100 x 2100 x 4 bytes is 34,440,000, above the 33,554,432 bytes of 32 MiB. The caller
        // still gets the image; only storing it is refused.
        auto huge = [&] { ++made; return QImage(4100, 2100, QImage::Format_ARGB32); };  // over 32 MiB
        QVERIFY(!cachedImage(path, huge).isNull());
        cachedImage(path, huge);
        QCOMPARE(made, 2);

        made = 0;
        time_t stamp = 2000000;
        // The first call ends with the time 2000001 and the second begins with it. An image stored
        // under the key read after decoding would be found by the second call, and made would stay
        // at 1.
        auto changing = [&] {
            ++made;
            setModified(path, ++stamp);  // the file changes while it is decoded
            return QImage(8, 8, QImage::Format_RGB32);
        };
        cachedImage(path, changing);
        cachedImage(path, changing);
        QCOMPARE(made, 2);

        // A missing file has no key: made every time.
        made = 0;
        auto some = [&] { ++made; return QImage(8, 8, QImage::Format_RGB32); };
        cachedImage(dir.path() + "/missing.png", some);
        cachedImage(dir.path() + "/missing.png", some);
        QCOMPARE(made, 2);
        // Nor through the thumbnail functions, whose caller need not ask for the reason (a file gone before its
        // background decode ran).
        QVERIFY(fileThumbnail(dir.path() + "/missing.png", std::chrono::milliseconds(1000)).isNull());
        QVERIFY(fileThumbnailQuick(dir.path() + "/missing.png").isNull());
        // A folder given to a file function has no key either.
        QCOMPARE(thumbnailCacheKey(dir.path(), false), QString());
        // The second argument says whether the path must be a folder; a mismatch in either
        // direction gives an empty key.
        QVERIFY(!thumbnailCacheKey(dir.path(), true).isEmpty());
        QCOMPARE(thumbnailCacheKey(path, true), QString());
    }

    void colourSpaceAndSize()
    {
        QImage wide(400, 100, QImage::Format_RGB32);
        wide.fill(Qt::blue);
        wide.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        const QImage converted = toSrgbThumbnail(wide);
        // 112/400 = 0.28 is the smaller factor, so 400 x 100 becomes 112 x 28.
        QCOMPARE(converted.size(), QSize(112, 28));
        QCOMPARE(converted.colorSpace(), QColorSpace(QColorSpace::SRgb));
        QVERIFY(toSrgbThumbnail(QImage()).isNull());
    }

    void folderPictureFollowsItsChild()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/Work";
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(solidPng(folder + "/b.png", 40, 40, Qt::green), QString());
        QVERIFY(test::writeFile(folder + "/a.png", "not a png"));  // first in order, but gives no picture
        QVERIFY(test::writeFile(folder + "/.hidden.png"));
        QVERIFY(test::writeFile(folder + "/notes.txt"));
        // Nobody writes to this pipe, so a plain open for reading would wait for a writer and hang
        // the test.
        QCOMPARE(::mkfifo(QFile::encodeName(folder + "/pipe.png").constData(), 0600), 0);  // must not block

        const FolderThumbnailEntry entry = composeFolderThumbnail(folder, false);
        QCOMPARE(entry.childPath, folder + "/b.png");
        // The recorded key is the one the file functions use, so it can be compared with the
        // child's present state.
        QCOMPARE(entry.childKey, thumbnailCacheKey(folder + "/b.png", false));
        QCOMPARE(entry.image.size(), QSize(112, 110));
        QCOMPARE(entry.image.pixelColor(56, 60), QColor(Qt::green));  // the child fills the window

        const QImage first = folderThumbnail(folder, false);
        // Taken after the first request, so that decodes made while composing are not counted.
        const int before = thumbnailDecodeCount();
        QCOMPARE(folderThumbnail(folder, false), first);
        QCOMPARE(thumbnailDecodeCount(), before);  // the folder picture came from the cache

        // Replacing the file shown makes the next request compose again.
        QVERIFY(QFile::remove(folder + "/b.png"));
        QCOMPARE(solidPng(folder + "/b.png", 40, 40, Qt::blue), QString());
        QCOMPARE(folderThumbnail(folder, false).pixelColor(56, 60), QColor(Qt::blue));

        QVERIFY(QDir().mkpath(dir.path() + "/Texts"));
        QVERIFY(test::writeFile(dir.path() + "/Texts/readme.txt"));
        QVERIFY(folderThumbnail(dir.path() + "/Texts", false).isNull());
        QVERIFY(folderThumbnail(dir.path() + "/Texts", true).isNull());
        QVERIFY(folderThumbnail(dir.path() + "/missing", true).isNull());
    }

    // Nothing is created under these paths, so the rank has to come from the name alone. The
    // capitals in .EXE and .XLSX check that letter case does not matter.
    void documentsAreRankedForFolderIcons()
    {
        for (const auto& [path, rank] : { std::pair { "/w/Setup.EXE", 0 }, std::pair { "/w/page.htm", 0 },
                                          std::pair { "/w/notes.txt", 1 }, std::pair { "/w/sheet.XLSX", 1 },
                                          std::pair { "/w/song.mp3", 2 }, std::pair { "/w/README", 2 } })
            QVERIFY2(documentTypeRank(path) == rank, path);
    }

    // The decoders are called directly, without the cache, and the unchanged count shows that they
    // give up before a decode is counted.
    void interruptedThreadsGetNothing()
    {
        QTemporaryDir dir;
        QCOMPARE(solidPng(dir.path() + "/x.png", 8, 8), QString());
        const int before = thumbnailDecodeCount();
        QImage folder;
        QImage quick;
        QImage full;
        onInterruptedThread([&] {
            folder = folderThumbnail(dir.path(), true);
            quick = decodeQuickThumbnail(dir.path() + "/x.png");
            full = decodeFullThumbnail(dir.path() + "/x.png");
        });
        QVERIFY(folder.isNull() && quick.isNull() && full.isNull());
        QCOMPARE(thumbnailDecodeCount(), before);
    }

    void folderDrawing()
    {
        // Scaled to the window's height of 58, the picture is 290 wide, so 204 columns fall
        // outside the 86 shown.
        QImage wide(300, 60, QImage::Format_RGB32);  // wider than 86:58: covers the window's height, loses columns
        wide.fill(Qt::red);
        const QImage filePicture = drawFolderIcon(wide, false);
        QCOMPARE(filePicture.size(), QSize(112, 110));
        // An 86 wide window centred in 112 begins at x = 13, so x = 14 shows the picture and x =
        // 12 below shows paper.
        QCOMPARE(filePicture.pixelColor(14, 35), QColor(Qt::red));   // the window's corner is covered
        QCOMPARE(filePicture.pixelColor(12, 60), QColor(Qt::white)); // paper around the window
        QCOMPARE(filePicture.pixelColor(30, 25), QColor("#ffc936")); // the tab
        QCOMPARE(filePicture.pixelColor(56, 10).alpha(), 0);         // above the folder
        const QColor flap = filePicture.pixelColor(56, 90);
        // A range of green lets the shade vary, while the red picture showing through would give
        // green 0.
        QVERIFY(flap.red() == 255 && flap.green() >= 0xd4 && flap.green() <= 0xe5);

        QImage icon(20, 20, QImage::Format_RGB32);
        icon.fill(Qt::blue);
        // The 58 wide icon leaves 14 columns free on each side, so it begins at x = 27 and x = 20
        // is still white.
        const QImage iconPicture = drawFolderIcon(icon, true);  // whole, centred: 58 x 58 in the 86 x 58 window
        QCOMPARE(iconPicture.pixelColor(56, 60), QColor(Qt::blue));
        QCOMPARE(iconPicture.pixelColor(20, 60), QColor(Qt::white));
    }

    // An empty tile size stands for strips and an empty profile name for a file without a profile.
    void tiffPicturesComeFromTheFullDecode_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<QSize>("tile");
        QTest::addColumn<QString>("profile");
        QTest::newRow("striped RGB") << 3 << QSize() << "";
        QTest::newRow("tiled RGB") << 3 << QSize(64, 64) << "";
        QTest::newRow("CMYK with profile") << 4 << QSize() << "default_cmyk.icc";
        QTest::newRow("tiled CMYK without profile") << 4 << QSize(64, 64) << "";
    }
    void tiffPicturesComeFromTheFullDecode()
    {
        QFETCH(int, samples);
        QFETCH(QSize, tile);
        QFETCH(QString, profile);
        QTemporaryDir dir;
        const QString path = dir.path() + "/red.tif";
        test::TiffFixture fixture;
        fixture.width = 300;
        fixture.height = 200;
        fixture.samplesPerPixel = samples;
        fixture.photometric = samples == 4 ? 5 : 2;  // separated (CMYK) or RGB
        fixture.tileSize = tile;
        if (!profile.isEmpty())
            fixture.iccProfile = test::ghostscriptProfile(profile);
        // Red: R 220, G 20, B 20, or C 0, M 100 %, Y 100 %, K 0.
        const QByteArray pixel = samples == 4 ? QByteArray("\x00\xff\xff\x00", 4) : QByteArray("\xdc\x14\x14", 3);
        // The callback ignores the position and repeats one pixel over whatever buffer it gets,
        // which suits strips and tiles alike. The pixel has an explicit length because the CMYK
        // one begins with a zero byte, where a C string would end.
        QCOMPARE(test::writeTiff(path, fixture, [&](int, int, uint8_t* row, qsizetype size) {
                     for (qsizetype i = 0; i + pixel.size() <= size; i += pixel.size())
                         memcpy(row + i, pixel.constData(), size_t(pixel.size()));
                 }),
                 QString());
        QVERIFY(fileThumbnailQuick(path).isNull());  // no embedded preview: nothing cheap
        const QImage picture = fileThumbnail(path);
        QCOMPARE(picture.width(), 112);
        QVERIFY(picture.height() == 74 || picture.height() == 75);  // 74.67, rounded either way by the renderer
        const QColor centre = picture.pixelColor(56, 37);
        // The bounds are wide because CMYK values reach red through a colour conversion and need
        // not land on 220, 20, 20.
        QVERIFY2(centre.red() > 180 && centre.green() < 90 && centre.blue() < 90, qPrintable(centre.name()));
    }

    // The file exists and has content, so the null icon is not due to a missing file.
    void systemIconsDoNotExist()
    {
        QTemporaryDir dir;
        QVERIFY(test::writeFile(dir.path() + "/notes.txt", "text"));
        QVERIFY(systemFileIcon(dir.path() + "/notes.txt").isNull());
    }
};

// The .moc include that follows is needed because a Q_OBJECT class defined in a .cpp file gets its
// meta-object code from there.
ZORAVI_TEST_MAIN(TestThumbnailCache)
#include "tst_thumbnail_cache.moc"
