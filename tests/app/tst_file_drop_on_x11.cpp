// Thumbnails dragged inside the main window, on a real X server where a drag knows its source widget: the gallery
// and the file list refuse their own thumbnails, the canvas page takes them as an ordinary drop. This executable
// runs Qt on the X server itself.
#include "app/file_drop.h"
#include "app/main_window.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_gallery_workspace.h"
#include "gallery/folder_image_list.h"
#include "imaging/canvas.h"
#include "imaging/image_preview_controller.h"
#include "support/fake_input.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "window_environment.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDrag>
#include <QDropEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

using namespace zoravi;

namespace {

struct Outcome {
    bool entered = false;
    bool dropped = false;
};

// Runs a real drag whose source is the given view and, while it is under way, moves it onto the target and drops
// it there as the window system would deliver it.
Outcome dragFromOnto(QWidget* source, QWidget* target, const QStringList& files)
{
    Outcome outcome;
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& file : files)
        urls.append(QUrl::fromLocalFile(file));
    data->setUrls(urls);
    QTimer::singleShot(0, target, [&outcome, target, data] {
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        outcome.entered = enter.isAccepted();
        if (outcome.entered) {
            QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &drop);
            outcome.dropped = drop.isAccepted();
        }
        QDrag::cancel();
    });
    auto* drag = new QDrag(source);
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction);
    return outcome;
}

}  // namespace

class FileDropOnX11Test : public QObject {
    Q_OBJECT

    test::WindowEnvironment environment;
    QTemporaryDir root;

public:
    // Qt runs on the test's X server here, not offscreen; without one every test skips.
    static void initMain() { test::useTestDisplay(); }

private slots:
    void initTestCase()
    {
        if (test::testDisplay().isEmpty())
            QSKIP("no X server (scripts/test.sh starts one)");
        for (const char* name : { "one.png", "two.png" })
            QCOMPARE(test::writePng(root.filePath(QLatin1String(name)), {}), QString());
    }

    void thumbnailsAreNotDroppedBackOnTheirViews()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        auto* browser = window.findChild<FolderBrowser*>();
        auto* gallery = window.findChild<FolderGalleryWorkspace*>();
        auto* drop = window.findChild<FileDrop*>();
        QSignalSpy dropped(drop, &FileDrop::fileDropped);
        window.openDirectory(root.path());
        QTRY_COMPARE(browser->imageList()->count(), 2);
        QVERIFY(gallery->isGalleryShown());
        const QStringList files { root.filePath(QStringLiteral("one.png")), root.filePath(QStringLiteral("two.png")) };

        FolderGalleryView* galleryView = browser->galleryView();
        Outcome outcome = dragFromOnto(galleryView, galleryView->viewport(), files);
        QVERIFY(!outcome.entered);
        // Anywhere on the gallery page, its header included.
        outcome = dragFromOnto(galleryView, gallery->findChild<QWidget*>(QStringLiteral("folderGalleryHeader")), files);
        QVERIFY(!outcome.entered);
        QCOMPARE(dropped.count(), 0);

        // Back on the canvas page the file list is shown: its thumbnails dropped on the canvas open the first one.
        gallery->findChild<QAbstractButton*>(QStringLiteral("galleryBackButton"))->click();
        QVERIFY(!gallery->isGalleryShown());
        QTRY_VERIFY(browser->isVisible());
        FolderImageList* list = browser->imageList();
        outcome = dragFromOnto(list, list->viewport(), files);
        QVERIFY(!outcome.entered);
        QCOMPARE(dropped.count(), 0);
        auto* canvas = window.findChild<Canvas*>();
        outcome = dragFromOnto(list, canvas->viewport(), files);
        QVERIFY(outcome.entered && outcome.dropped);
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(dropped.first(), (QVariantList { files.first(), true }));
        QTRY_COMPARE(window.findChild<ImagePreviewController*>()->currentPath(), files.first());
    }
};

ZORAVI_TEST_MAIN(FileDropOnX11Test)

#include "tst_file_drop_on_x11.moc"
