// The cloud image input offscreen: the file-type rule, refusals with their text (unsupported names, folders and
// pipes named like images), previews made off the GUI thread with the newest choice winning, files whose preview
// cannot be made (hostile headers, garbage), print TIFFs decoded in full, drops, the busy lock and the
// file dialog.
#include "cloud/image_input.h"
#include "cloud_fixtures.h"

#include "gallery/thumbnail_cache.h"
#include "imaging/image_completeness.h"

#include "support/continuous_tone.h"
#include "support/damaged_images.h"
#include "support/hostile_images.h"
#include "support/modal_user.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QUrl>

#include <cstddef>
#include <cstring>
#include <new>

#include <sys/stat.h>

using namespace zoravi;
using namespace zoravi::cloud;

namespace {

using zoravi::test::WorkerWaitMs;

QString writeSizedPhoto(const QString& path, int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        test::fillContinuousTone(y, image.scanLine(y), width, 3, seed);
    return image.save(path) ? path : QString();
}

// Whether the drag (enter, then drop) is taken by the widget.
std::pair<bool, bool> drag(QWidget* target, const QList<QUrl>& urls)
{
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QCoreApplication::sendEvent(target, &drop);
    return { enter.isAccepted(), drop.isAccepted() };
}

}  // namespace

class TestImageInput : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_input = std::make_unique<ImageInput>();
        m_button = m_input->findChild<QPushButton*>("cloudPrintUpload");
        m_error = m_input->findChild<QLabel*>("cloudPrintInputError");
        QVERIFY(m_button && m_error);
    }

    void cleanup()
    {
        m_input.reset();
        // Previews still on the pool finish before their files go.
        QThreadPool::globalInstance()->waitForDone();
        m_dir.reset();
    }

    void supportedNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("supported");
        QTest::newRow("PHOTO.JPG") << "/data/PHOTO.JPG" << true;
        QTest::newRow("scan.TIFF") << "/data/scan.TIFF" << true;
        QTest::newRow("tif") << "/data/布样.tif" << true;
        QTest::newRow("png") << "relative/a.png" << true;
        QTest::newRow("jpeg") << "/data/a.b.jpeg" << true;
        QTest::newRow("scan.tif.bak") << "/data/scan.tif.bak" << false;
        QTest::newRow("webp") << "/data/image.webp" << false;
        QTest::newRow("psd") << "/data/layers.psd" << false;
        QTest::newRow("no suffix") << "/data/tif" << false;
        QTest::newRow("dot in the folder only") << "/data/pictures.png/readme" << false;
        QTest::newRow("empty") << "" << false;
    }

    void supportedNames()
    {
        QFETCH(QString, path);
        QFETCH(bool, supported);
        QCOMPARE(isSupportedCloudImage(path), supported);
    }

    void initialState()
    {
        QCOMPARE(m_button->text(), QStringLiteral("点击选择或拖放您的图片\nTIFF / PNG / JPG · ≤1 GiB"));
        QCOMPARE(m_button->accessibleName(), QStringLiteral("选择或更换图片"));
        QCOMPARE(m_button->height(), 110);
        QVERIFY(m_button->isEnabled());
        QVERIFY(m_error->isHidden());
        QVERIFY(m_input->path().isEmpty());
        QVERIFY(m_input->acceptDrops());
    }

    // Refused paths leave the accepted one as it was and emit nothing; the next accepted path hides the text.
    void refusalsShowTheirText()
    {
        const QString photo = writeSizedPhoto(m_dir->filePath("photo.png"), 64, 48, 1);
        QVERIFY(!photo.isEmpty());
        m_input->show();
        m_input->select(photo);
        QSignalSpy changed(m_input.get(), &ImageInput::changed);

        QVERIFY(QDir(m_dir->path()).mkdir("folder.tif"));
        QVERIFY(::mkfifo(QFile::encodeName(m_dir->filePath("pipe.png")).constData(), 0600) == 0);
        QFile other(m_dir->filePath("notes.txt"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        for (const char* name : { "notes.txt", "folder.tif", "pipe.png", "missing.jpg" }) {
            m_error->clear();
            m_error->hide();
            m_input->select(m_dir->filePath(name));
            QCOMPARE(m_error->text(), QStringLiteral("仅支持 TIFF、PNG、JPG"));
            QVERIFY2(m_error->isVisible(), qPrintable(name));
            QCOMPARE(m_input->path(), photo);
        }
        QCOMPARE(changed.count(), 0);

        const QString second = writeSizedPhoto(m_dir->filePath("second.jpg"), 40, 40, 2);
        m_input->select(second);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_input->path(), second);
        QVERIFY(m_error->isHidden());
        QVERIFY(m_error->text().isEmpty());
    }

    void previewArrivesOffTheGuiThread()
    {
        const QString photo = writeSizedPhoto(m_dir->filePath("photo.png"), 200, 120, 3);
        QSignalSpy changed(m_input.get(), &ImageInput::changed);
        m_input->select(photo);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_input->path(), photo);
        // The preview is not made inside select().
        QCOMPARE(m_button->text(), QStringLiteral("正在加载预览…"));
        QVERIFY(m_button->icon().isNull());
        QTRY_VERIFY_WITH_TIMEOUT(!m_button->icon().isNull(), WorkerWaitMs);
        QVERIFY(m_button->text().isEmpty());
        // Kept for the disabled mode too, so the picture stays while the picker is busy.
        QVERIFY(!m_button->icon().pixmap(QSize(220, 100), QIcon::Disabled).isNull());
        QVERIFY(m_button->icon().availableSizes(QIcon::Disabled).size() == 1);
    }

    // Two choices before the first preview arrives: only the second preview is shown.
    void newestChoiceWins()
    {
        const QString first = writeSizedPhoto(m_dir->filePath("first.png"), 300, 200, 4);
        const QString second = writeSizedPhoto(m_dir->filePath("second.png"), 90, 160, 5);
        m_input->select(first);
        m_input->select(second);
        QTRY_VERIFY_WITH_TIMEOUT(!m_button->icon().isNull(), WorkerWaitMs);
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(50);
        QCOMPARE(m_input->path(), second);
        const QImage expected = fileThumbnailQuick(second);
        QVERIFY(!expected.isNull());
        QCOMPARE(m_button->icon().availableSizes().value(0), expected.size());
        QCOMPARE(m_button->icon().pixmap(expected.size()).toImage().convertToFormat(QImage::Format_RGB888),
                 expected.convertToFormat(QImage::Format_RGB888));
    }

    // A print file without an embedded preview (a 16-bit CMYK TIFF with its profile) shows its picture, decoded in
    // full, as the gallery shows it.
    void printTiffShowsItsPicture()
    {
        const QString path = m_dir->filePath("cmyk.tif");
        test::TiffFixture fixture;
        fixture.width = 120;
        fixture.height = 80;
        fixture.samplesPerPixel = 4;
        fixture.bitsPerSample = 16;
        fixture.photometric = 5;
        fixture.iccProfile = test::ghostscriptProfile("default_cmyk.icc");
        fixture.rowsPerStrip = 16;
        QVERIFY(!fixture.iccProfile.isEmpty());
        const QString error = test::writeTiff(path, fixture, [](int, int y, uint8_t* row, qsizetype size) {
            test::fillContinuousTone(y, row, int(size / 4), 4, 7);
        });
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(fileThumbnailQuick(path).isNull());

        m_input->select(path);
        QTRY_VERIFY_WITH_TIMEOUT(!m_button->icon().isNull(), WorkerWaitMs);
        QVERIFY(m_button->text().isEmpty());
        const QImage expected = fileThumbnail(path);
        QVERIFY(!expected.isNull());
        QCOMPARE(m_button->icon().pixmap(expected.size()).toImage().convertToFormat(QImage::Format_RGB888),
                 expected.convertToFormat(QImage::Format_RGB888));
    }

    // Files that give no preview at all are still accepted, with the text in place of the picture (the service
    // judges headers that claim more than their bytes hold).
    void filesWithoutPreview_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("garbage named tif") << "garbage.tif";
        QTest::newRow("empty jpeg") << "empty.jpg";
        for (const QString& name : test::hostileImageNames())
            if (isSupportedCloudImage(name))
                QTest::newRow(qPrintable("hostile " + name)) << name;
    }

    void filesWithoutPreview()
    {
        QFETCH(QString, name);
        const QString path = m_dir->filePath(name);
        if (name.startsWith("garbage")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("II*\0", 4) + QByteArray(4000, '\x7f'));
        } else if (name == "empty.jpg") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            QCOMPARE(test::writeHostileImage(path), QString());
        }
        QSignalSpy changed(m_input.get(), &ImageInput::changed);
        m_input->select(path);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_input->path(), path);
        QTRY_COMPARE_WITH_TIMEOUT(m_button->text(), QStringLiteral("已选择图片，点击可更换"), WorkerWaitMs);
        QVERIFY(m_button->icon().isNull());
        QVERIFY(m_error->isHidden());
    }

    // The job's decoder only warns about data cut short or damaged: such a file is refused here, by name and with
    // the reason, and the start button has nothing to send; a JPEG that lacks only its end marker is taken.
    void damagedFilesAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : test::damagedCloudImageNames())
            QTest::newRow(qPrintable(name)) << name;
    }

    void damagedFilesAreRefused()
    {
        QFETCH(QString, name);
        const QString path = m_dir->filePath(name);
        QCOMPARE(test::writeDamagedImage(path), QString());
        QSignalSpy changed(m_input.get(), &ImageInput::changed);
        m_input->select(path);
        QTRY_VERIFY_WITH_TIMEOUT(!m_error->isHidden(), WorkerWaitMs);
        QVERIFY2(m_error->text().startsWith(QStringLiteral("无法读取 %1：").arg(name)), qPrintable(m_error->text()));
        QVERIFY(m_error->text().size() > name.size() + 10);
        QVERIFY(m_input->path().isEmpty());
        QCOMPARE(changed.count(), 2);
    }

    // A PNG whose first chunk runs past the end of the file is cut short.
    void garbagePngIsRefused()
    {
        const QString path = m_dir->filePath("garbage.png");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(4000, '\x7f'));
        file.close();
        m_input->select(path);
        QTRY_VERIFY_WITH_TIMEOUT(!m_error->isHidden(), WorkerWaitMs);
        QCOMPARE(m_error->text(), QStringLiteral("无法读取 garbage.png：%1").arg(cutShortImageText(QStringLiteral("PNG"))));
        QVERIFY(m_input->path().isEmpty());
    }

    void jpegWithoutEndMarkerIsTaken()
    {
        const QString path = m_dir->filePath("no-end.jpg");
        QCOMPARE(test::writeJpegWithoutEndMarker(path, false), QString());
        m_input->select(path);
        QTRY_VERIFY_WITH_TIMEOUT(!m_button->icon().isNull(), WorkerWaitMs);
        QCOMPARE(m_input->path(), path);
        QVERIFY(m_error->isHidden());
    }

    void drops()
    {
        const QString photo = writeSizedPhoto(m_dir->filePath("drop.tiff"), 32, 32, 8);
        const QString other = writeSizedPhoto(m_dir->filePath("other.png"), 32, 32, 9);
        QVERIFY(QDir(m_dir->path()).mkdir("folder"));
        QVERIFY(QDir(m_dir->path()).mkdir("folder.png"));
        QSignalSpy changed(m_input.get(), &ImageInput::changed);

        const QList<QList<QUrl>> refused {
            { QUrl::fromLocalFile(photo), QUrl::fromLocalFile(other) },
            { QUrl::fromLocalFile(m_dir->filePath("folder")) },
            { QUrl::fromLocalFile(m_dir->filePath("folder.png")) },
            { QUrl("https://example.com/a.png") },
            { QUrl::fromLocalFile(m_dir->filePath("a.webp")) },
            {},
        };
        for (const QList<QUrl>& urls : refused) {
            const auto [entered, dropped] = drag(m_input.get(), urls);
            QVERIFY(!entered);
            QVERIFY(!dropped);
        }
        QCOMPARE(changed.count(), 0);
        QVERIFY(m_error->text().isEmpty());

        const auto [entered, dropped] = drag(m_input.get(), { QUrl::fromLocalFile(photo) });
        QVERIFY(entered);
        QVERIFY(dropped);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_input->path(), photo);
    }

    void busyIgnoresEverything()
    {
        const QString photo = writeSizedPhoto(m_dir->filePath("a.png"), 32, 32, 10);
        m_input->setBusy(true);
        QVERIFY(!m_button->isEnabled());
        QCOMPARE(m_button->cursor().shape(), Qt::ArrowCursor);
        QSignalSpy changed(m_input.get(), &ImageInput::changed);
        test::ModalUser user;
        m_input->chooseFile();
        QTest::mouseClick(m_button, Qt::LeftButton);
        m_input->select(photo);
        m_input->select(m_dir->filePath("refused.webp"));
        const auto [entered, dropped] = drag(m_input.get(), { QUrl::fromLocalFile(photo) });
        QVERIFY(!entered && !dropped);
        QVERIFY(user.fileDialogs.isEmpty());
        QCOMPARE(changed.count(), 0);
        QVERIFY(m_input->path().isEmpty());
        QVERIFY(m_error->isHidden());

        m_input->setBusy(false);
        QCOMPARE(m_button->cursor().shape(), Qt::PointingHandCursor);
        m_input->select(photo);
        QCOMPARE(changed.count(), 1);
    }

    void fileDialog()
    {
        const QString photo = writeSizedPhoto(m_dir->filePath("chosen.jpeg"), 32, 32, 11);
        QSignalSpy changed(m_input.get(), &ImageInput::changed);
        test::ModalUser user;
        // Cancelled: nothing changes.
        m_button->click();
        QCOMPARE(user.fileDialogs, (QStringList { QStringLiteral("选择图片") }));
        QCOMPARE(changed.count(), 0);
        QVERIFY(m_input->path().isEmpty());

        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            QVERIFY(dialog->nameFilters().join(";").contains("*.tif *.tiff *.png *.jpg *.jpeg"));
            test::ModalUser::typeAndAccept(dialog, photo);
        });
        m_input->chooseFile();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_input->path(), photo);
    }

    // Destroying the input with a preview on its way: the late result goes nowhere. The input lives in storage of
    // the test's own, overwritten once it is destroyed so that its generation matches the preview's and its button
    // is no valid address: a result that still reached the input would end the program here, in every build.
    void destroyedWhileLoading()
    {
        const QString photo = writeSizedPhoto(m_dir->filePath("late.png"), 400, 300, 12);
        alignas(ImageInput) std::byte storage[sizeof(ImageInput)];
        static_assert(sizeof(ImageInput) % sizeof(quint64) == 0);
        auto* input = new (storage) ImageInput;
        input->select(photo);
        QCOMPARE(input->findChild<QPushButton*>("cloudPrintUpload")->text(), QString::fromUtf8("正在加载预览…"));
        input->~ImageInput();
        const quint64 firstGeneration = 1;
        for (std::size_t at = 0; at < sizeof(storage); at += sizeof(quint64))
            std::memcpy(storage + at, &firstGeneration, sizeof(quint64));
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ImageInput> m_input;
    QPushButton* m_button = nullptr;
    QLabel* m_error = nullptr;
};

ZORAVI_TEST_MAIN(TestImageInput)
#include "tst_image_input.moc"
