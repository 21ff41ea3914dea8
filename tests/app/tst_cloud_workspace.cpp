// Cloud processing in the real main window, against the real local service: no controller in a default start,
// where the rail does not offer the categories; started with every workflow, the categories and the display host, gallery images chosen and processed until the task panel shows them done and marks them, their
// results saved, and the window's drops, pastes, open button and Open shortcut going to the cloud panel only
// while a cloud category is current.
#include "account_service.h"
#include "drop_fixtures.h"
#include "support/test_main.h"
#include "window_environment.h"

#include "account/session.h"
#include "app/cloud_workspace.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "app/workflow_categories.h"
#include "app/workflow_nav.h"
#include "cloud/controller.h"
#include "cloud/image_input.h"
#include "cloud/panel.h"
#include "cloud/task_panel.h"
#include "folders/folder_scan.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_gallery_workspace.h"
#include "gallery/folder_image_list.h"
#include "imaging/image_preview_controller.h"
#include "support/continuous_tone.h"
#include "support/modal_user.h"
#include "support/tiff_writer.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <memory>

using namespace zoravi;

namespace {

QPushButton* buttonWithText(QWidget* parent, const QString& text)
{
    for (QPushButton* button : parent->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

class EventCounter : public QObject {
public:
    EventCounter(QEvent::Type type, int* count, QObject* parent)
        : QObject(parent)
        , type(type)
        , count(count)
    {
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == type)
            ++*count;
        return false;
    }

private:
    QEvent::Type type;
    int* count;
};

}  // namespace

class TestCloudWorkspace : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_account.start(0, &error), qPrintable(error));
    }

    void init()
    {
        m_environment = std::make_unique<test::WindowEnvironment>();
        m_session = std::make_unique<account::Session>(nullptr, m_environment->folder.filePath("session.dpapi"),
                                                       m_account.url(), 10000);
        m_session->signIn(test::AppAccountService::username, test::AppAccountService::password);
        QTRY_VERIFY_WITH_TIMEOUT(m_session->isSignedIn() && !m_session->isBusy(), zoravi::test::HangGuardMs);
        m_window.reset(
            mainWindowFactory({ QStringLiteral("zoravi"), QString::fromLatin1(allWorkflowsSwitch) }, *m_session));
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
        m_nav = m_window->findChild<WorkflowNav*>();
        m_categories = m_window->findChild<WorkflowCategories*>();
    }

    void cleanup()
    {
        m_window.reset();
        m_session.reset();
        m_environment.reset();
    }

    // Without the switch the two categories are registered hidden and nothing else is built: no controller to poll
    // the service, no panels, no task panel, the central widget left alone.
    void defaultStartHasNoCloudController()
    {
        m_window.reset(mainWindowFactory({ QStringLiteral("zoravi") }, *m_session));
        m_nav = m_window->findChild<WorkflowNav*>();
        m_categories = m_window->findChild<WorkflowCategories*>();
        QCOMPARE(m_window->findChildren<QObject*>("cloudPrintWorkspace").size(), 1);
        QVERIFY(!m_window->findChild<cloud::Controller*>());
        QVERIFY(!m_window->findChild<cloud::Panel*>() && !m_window->findChild<cloud::TaskPanel*>());
        QVERIFY(m_window->centralWidget()->objectName() != QStringLiteral("cloudPrintDisplayHost"));
        const int categories = m_categories->count();
        QCOMPARE(m_categories->button(categories - 2)->objectName(), QStringLiteral("autoColorsCategory"));
        QCOMPARE(m_categories->button(categories - 1)->objectName(), QStringLiteral("separationCategory"));
        for (int index : { categories - 2, categories - 1 }) {
            QAbstractButton* button = m_categories->button(index);
            QVERIFY(button->isHidden() && !button->isEnabled());
            QVERIFY(!button->property("workflowCategoryDrop").toBool());
            m_nav->setCategory(index, true);
        }
        QCOMPARE(m_nav->currentCategory(), 0);
        cloud::installWorkspace(m_window.get(), *m_session, true);
        QCOMPARE(m_categories->count(), categories);
        QVERIFY(!m_window->findChild<cloud::Controller*>());
    }

    void installsOnceWithOfferedCategoriesAndTheDisplayHost()
    {
        QCOMPARE(m_window->findChildren<QObject*>("cloudPrintWorkspace").size(), 1);
        QWidget* host = m_window->centralWidget();
        QCOMPARE(host->objectName(), QStringLiteral("cloudPrintDisplayHost"));
        QVERIFY(host->findChild<FolderGalleryWorkspace*>());
        auto* tasks = host->findChild<cloud::TaskPanel*>();
        QVERIFY(tasks && tasks->isHidden());

        const int categories = m_categories->count();
        for (const char* name : { "autoColorsCategory", "separationCategory" }) {
            auto* button = m_window->findChild<QAbstractButton*>(QString::fromLatin1(name));
            QVERIFY(button);
            QVERIFY(button->isVisible() && button->isEnabled());
            QCOMPARE(button->property("workflowCategoryDrop").toBool(), true);
        }
        QCOMPARE(m_categories->button(categories - 2)->text(), QStringLiteral("自动调色"));
        QCOMPARE(m_categories->button(categories - 1)->text(), QStringLiteral("图片分色"));
        // The separation panel, added second, is above the auto-colour panel in the workflow panel.
        const QList<cloud::Panel*> panels = m_window->findChildren<cloud::Panel*>();
        QCOMPARE(panels.size(), 2);

        cloud::installWorkspace(m_window.get(), *m_session, true);
        QCOMPARE(m_window->findChildren<QObject*>("cloudPrintWorkspace").size(), 1);
        QCOMPARE(m_categories->count(), categories);
        QCOMPARE(m_window->centralWidget(), host);
    }

    void windowWithoutWorkflowPanelGetsOnlyTheWorkspaceObject()
    {
        QMainWindow bare;
        auto* central = new QWidget(&bare);
        bare.setCentralWidget(central);
        cloud::installWorkspace(&bare, *m_session, true);
        cloud::installWorkspace(&bare, *m_session, true);
        QCOMPARE(bare.findChildren<QObject*>("cloudPrintWorkspace").size(), 1);
        QCOMPARE(bare.centralWidget(), central);
        QVERIFY(!bare.findChild<cloud::TaskPanel*>());
        QVERIFY(!bare.findChild<cloud::Panel*>());
    }

    // Gallery images chosen, a job started, the task panel moving to done, the gallery marks and the saved results.
    void galleryImagesAreProcessedAndSaved()
    {
        QTemporaryDir folder;
        const QString first = test::writeTonePng(folder.filePath("印花 A.png"), 64, 48, 3);
        const QString second = test::writeTonePng(folder.filePath("印花 B.png"), 48, 64, 7);
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QVERIFY(QDir(folder.path()).mkdir("样品"));
        m_window->openDirectory(folder.path());
        auto* browser = m_window->findChild<FolderBrowser*>();
        QTRY_COMPARE(browser->imageList()->count(), 3);

        enterCategory("separationCategory");
        auto* tasks = m_window->findChild<cloud::TaskPanel*>();
        QVERIFY(tasks->isVisible());
        QVERIFY(m_window->findChild<QPushButton*>("recentLocationsButton")->isHidden());

        // The folder and both images selected: two paths, a count of three.
        QItemSelectionModel* selection = browser->imageList()->selectionModel();
        for (int row = 0; row < 3; ++row)
            selection->select(browser->imageList()->model()->index(row, 0), QItemSelectionModel::Select);
        cloud::Panel* panel = currentPanel();
        const QString chosen = panel->findChild<QLabel*>("cloudPrintSelection")->text();
        QVERIFY2(chosen.startsWith(QStringLiteral("已选择 2 张图片")) && chosen.contains(QStringLiteral("另有 1 项")),
                 qPrintable(chosen));
        auto* start = panel->findChild<QPushButton*>("cloudPrintStart");
        QVERIFY(start->isEnabled());
        start->click();
        QTRY_VERIFY(tasks->isExpanded());  // once the files were checked

        auto* jobs = tasks->findChild<QTreeWidget*>("cloudPrintJobs");
        const QString done = cloud::stateText(QStringLiteral("completed"));
        QTRY_VERIFY_WITH_TIMEOUT(jobs->topLevelItemCount() == 2 && rowsInState(jobs, done) == 2, zoravi::test::HangGuardMs);
        auto* gallery = m_window->findChild<FolderGalleryView*>("folderGalleryView");
        QTRY_COMPARE(gallery->fileMark(first).text, done);
        QCOMPARE(gallery->fileMark(second).text, done);

        // Save the first job's results into a folder of the user's choice.
        QTemporaryDir target;
        test::ModalUser user;
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            test::ModalUser::typeAndAccept(dialog, target.path());
        });
        jobs->setCurrentItem(jobs->topLevelItem(0));
        QPushButton* save = buttonWithText(tasks, QStringLiteral("保存全部结果"));
        QVERIFY(save && save->isEnabled());
        save->click();
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(target.path()).entryList({ "Zoravi-*" }, QDir::Dirs).isEmpty(), zoravi::test::HangGuardMs);
        const QString results = QDir(target.path()).filePath(QDir(target.path()).entryList({ "Zoravi-*" }, QDir::Dirs).first());
        // The separation's result is the ZIP the panel promises.
        const QStringList saved = QDir(results).entryList(QDir::Files);
        QCOMPARE(saved.size(), 1);
        QVERIFY2(saved.first().endsWith(QStringLiteral("-separation.zip")), qPrintable(saved.first()));
        QFile zip(QDir(results).filePath(saved.first()));
        QVERIFY(zip.open(QIODevice::ReadOnly));
        QCOMPARE(zip.read(4), QByteArray("PK\x03\x04"));

        // Leaving the cloud categories hides the task panel, brings back the recent button and clears the marks.
        m_nav->setCategory(0, true);
        QVERIFY(tasks->isHidden());
        QVERIFY(!m_window->findChild<QPushButton*>("recentLocationsButton")->isHidden());
        QCOMPARE(gallery->fileMark(first).text, QString());
    }

    // Both cloud panels lie on the workflow card's own background: a point of a panel between its title and its
    // image input has the card's colour, as a point of the card beside the panel has.
    void panelsLieOnTheCard()
    {
        ui_theme::Controller* themes = ui_theme::controller();
        const auto restore = qScopeGuard([themes, previous = themes->theme()] { themes->setTheme(previous); });
        themes->setTheme(ui_theme::Dark);
        auto* card = m_window->findChild<QWidget*>("workflowPanel");
        for (const char* name : { "autoColorsCategory", "separationCategory" }) {
            enterCategory(name);
            cloud::Panel* panel = currentPanel();
            auto* scroll = qobject_cast<QScrollArea*>(panel->parentWidget()->parentWidget());
            QVERIFY(scroll);
            const QRect area(scroll->mapTo(card, QPoint(0, 0)), scroll->size());
            auto* input = panel->findChild<cloud::ImageInput*>();
            const int y = input->mapTo(card, QPoint(0, 0)).y() - 4;
            QVERIFY2(y > area.top() && area.left() > 4, name);
            const QImage shot = card->grab().toImage();
            QCOMPARE(shot.pixelColor(area.left() + 6, y), shot.pixelColor(area.left() - 4, y));
        }
    }

    // The auto-colour category as a designer meets it: the calibration dialog once the records are read, a
    // correction table, an adjustment whose small result shows its size and is saved and viewed, another category
    // that brings the folder back, and a job that fails becoming the job the details line speaks of.
    void autoColourFromTableToFailedJob()
    {
        QTemporaryDir folder;
        const QString product = test::writeTonePng(folder.filePath("product.png"), 64, 40, 3);
        const QString scan = test::writeTonePng(folder.filePath("scan.png"), 60, 60, 2);
        const QString broken = folder.filePath("broken.png");
        QFile junk(broken);
        QVERIFY(junk.open(QIODevice::WriteOnly) && junk.write("not an image at all") > 0);
        junk.close();
        m_window->openDirectory(folder.path());
        auto* browser = m_window->findChild<FolderBrowser*>();
        QTRY_COMPARE(browser->imageList()->count(), 3);
        enterCategory("autoColorsCategory");
        cloud::Panel* panel = currentPanel();
        auto* tasks = m_window->findChild<cloud::TaskPanel*>();
        auto* jobs = tasks->findChild<QTreeWidget*>("cloudPrintJobs");

        // Once the records are read, the dialog shows the correction data's state, not the reading.
        buttonWithText(panel, QStringLiteral("设置"))->click();
        QPointer<QWidget> dialog = m_window->findChild<QWidget*>("colorCalibrationDialog");
        QVERIFY(dialog && dialog->isVisible());
        const auto shows = [](QWidget* widget, const QString& text) {
            const QList<QLabel*> labels = widget->findChildren<QLabel*>();
            return std::any_of(labels.begin(), labels.end(), [&](QLabel* label) { return label->text() == text; });
        };
        QTRY_VERIFY(shows(dialog, QStringLiteral("未有")));
        QVERIFY(!shows(tasks, QStringLiteral("正在读取任务记录")));

        dialog->findChild<cloud::ImageInput*>("calibrationScanInput")->select(scan);
        dialog->findChild<QPushButton*>("generateColorData")->click();
        auto* controller = m_window->findChild<cloud::Controller*>();
        QTRY_COMPARE_WITH_TIMEOUT(controller->profiles().size(), 1, zoravi::test::HangGuardMs);
        dialog->close();

        panel->selectImage(product);
        auto* start = panel->findChild<QPushButton*>("cloudPrintStart");
        QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), zoravi::test::HangGuardMs);
        start->click();
        const QString done = cloud::stateText(QStringLiteral("completed"));
        QTRY_VERIFY_WITH_TIMEOUT(jobs->topLevelItemCount() == 2 && jobs->topLevelItem(0)->text(2) == done, zoravi::test::HangGuardMs);
        QCOMPARE(jobs->currentItem(), jobs->topLevelItem(0));
        // A result of some kilobytes shows its size, not "0.01 MB".
        const QString outputs = tasks->findChild<QLabel*>("cloudTaskOutput")->toolTip();
        QVERIFY2(outputs.contains(QStringLiteral("product-adjusted.tif · ")) && outputs.contains(QStringLiteral(" KB"))
                     && !outputs.contains(QStringLiteral(" MB")),
                 qPrintable(outputs));

        QTemporaryDir target;
        test::ModalUser user;
        user.then([&](QWidget* modal) {
            test::ModalUser::typeAndAccept(qobject_cast<QFileDialog*>(modal), target.path());
        });
        buttonWithText(tasks, QStringLiteral("保存全部结果"))->click();
        QPushButton* view = buttonWithText(tasks, QStringLiteral("查看已保存图片"));
        QTRY_VERIFY_WITH_TIMEOUT(view->isEnabled(), zoravi::test::HangGuardMs);
        view->click();
        auto* preview = m_window->findChild<ImagePreviewController*>();
        auto* gallery = m_window->findChild<FolderGalleryWorkspace*>();
        QTRY_VERIFY(preview->currentPath().startsWith(QDir(target.path()).absolutePath()));
        QVERIFY(!gallery->isGalleryShown());

        // Another category: the folder shown before the result comes back.
        enterCategory("categoryButton3");
        QVERIFY(gallery->isGalleryShown());
        QTRY_COMPARE(browser->imageList()->count(), 3);
        QVERIFY(browser->files().contains(product));

        // A job that fails becomes the current row, so the details line speaks of its failure.
        enterCategory("autoColorsCategory");
        tasks->setExpanded(true);
        QCOMPARE(jobs->currentItem()->text(2), done);
        panel->selectImage(broken);
        QTRY_VERIFY(start->isEnabled());
        start->click();
        const QString failed = cloud::stateText(QStringLiteral("failed"));
        QTRY_VERIFY_WITH_TIMEOUT(jobs->topLevelItemCount() == 3 && jobs->topLevelItem(0)->text(2) == failed, zoravi::test::HangGuardMs);
        QCOMPARE(jobs->currentItem(), jobs->topLevelItem(0));
        const QString message = tasks->findChild<QLabel*>("cloudTaskOutput")->toolTip();
        QVERIFY2(!message.isEmpty() && !message.startsWith(QStringLiteral("处理完成")), qPrintable(message));
    }

    void dropsGoToTheCloudPanelOnly()
    {
        QTemporaryDir folder;
        const QString image = test::writeTonePng(folder.filePath("drop.png"), 32, 32, 1);
        const QString other = test::writeTonePng(folder.filePath("other.png"), 32, 32, 2);
        enterCategory("autoColorsCategory");
        cloud::Panel* panel = currentPanel();
        QWidget* target = m_window->centralWidget()->findChild<FolderGalleryWorkspace*>();

        const QList<QList<QUrl>> refused {
            { QUrl::fromLocalFile(image), QUrl::fromLocalFile(other) },
            { QUrl::fromLocalFile(folder.path()) },
            { QUrl(QStringLiteral("https://example.com/a.png")) },
            { QUrl::fromLocalFile(folder.filePath("notes.txt")) },
        };
        // The window's own drop handling never sees a drag: the workspace takes every one first.
        int seen = 0;
        target->installEventFilter(new EventCounter(QEvent::DragEnter, &seen, target));
        for (const QList<QUrl>& urls : refused) {
            QVERIFY(!test::dragAndDrop(target, test::urlData(urls)));
            QCOMPARE(panel->imagePath(), QString());
        }
        QVERIFY(test::dragAndDrop(target, test::urlData({ QUrl::fromLocalFile(image) })));
        QCOMPARE(panel->imagePath(), image);
        QCOMPARE(seen, 0);

        // A pasted file goes to the panel as well.
        bool handled = false;
        emit m_window->pastedFileRequested(other, &handled);
        QVERIFY(handled);
        QCOMPARE(panel->imagePath(), other);

        // Outside the cloud categories the window keeps its drops and pastes.
        m_nav->setCategory(0, true);
        handled = false;
        emit m_window->pastedFileRequested(other, &handled);
        QVERIFY(!handled);
    }

    // A print file chosen through the window's open button, a 16-bit CMYK TIFF with its profile and no embedded
    // preview, shows its picture in either panel.
    void panelsShowTheChosenPrintFile()
    {
        QTemporaryDir folder;
        const QString print = folder.filePath(QStringLiteral("印花.tif"));
        test::TiffFixture fixture;
        fixture.width = 150;
        fixture.height = 100;
        fixture.samplesPerPixel = 4;
        fixture.bitsPerSample = 16;
        fixture.photometric = 5;
        fixture.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
        fixture.rowsPerStrip = 8;
        QVERIFY(!fixture.iccProfile.isEmpty());
        QCOMPARE(test::writeTiff(print, fixture, [](int, int y, uint8_t* row, qsizetype size) {
            test::fillContinuousTone(y, row, int(size / 4), 4, 5);
        }), QString());
        auto* open = m_window->findChild<QPushButton*>("openFilesButton");
        for (const char* name : { "separationCategory", "autoColorsCategory" }) {
            enterCategory(name);
            cloud::Panel* panel = currentPanel();
            test::ModalUser user;
            user.then([&print](QWidget* modal) {
                test::ModalUser::typeAndAccept(qobject_cast<QFileDialog*>(modal), print);
            });
            QTest::mouseClick(open, Qt::LeftButton);
            QTRY_COMPARE(panel->imagePath(), print);
            auto* button = panel->findChild<QPushButton*>("cloudPrintUpload");
            QTRY_VERIFY2_WITH_TIMEOUT(!button->icon().isNull(), qPrintable(button->text()), zoravi::test::HangGuardMs);
            QVERIFY(button->text().isEmpty());
        }
    }

    void openButtonAndShortcutOpenTheCloudChooser()
    {
        enterCategory("separationCategory");
        test::ModalUser user;
        auto* open = m_window->findChild<QPushButton*>("openFilesButton");
        QTest::mouseClick(open, Qt::LeftButton);
        QTRY_COMPARE(user.fileDialogs, QStringList { QStringLiteral("选择图片") });

        m_window->setFocus();
        QTest::keyClick(m_window.get(), Qt::Key_O, Qt::ControlModifier);
        // Only the cloud chooser: the window's own open dialog stayed shut.
        QTRY_COMPARE(user.fileDialogs.size(), 2);
        QCOMPARE(user.fileDialogs.last(), QStringLiteral("选择图片"));

        // Inside a line edit the key goes on to the line edit (and the window's own shortcut), never to the cloud.
        auto* edit = new QLineEdit(m_window->centralWidget());
        edit->show();
        QApplication::setActiveWindow(m_window.get());
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        int overrides = 0;
        auto* counter = new EventCounter(QEvent::ShortcutOverride, &overrides, edit);
        edit->installEventFilter(counter);
        QTest::keyClick(edit, Qt::Key_O, Qt::ControlModifier);
        QTest::qWait(200);
        QVERIFY(overrides > 0);
        QCOMPARE(user.fileDialogs.count(QStringLiteral("选择图片")), 2);
        delete edit;
    }

private:
    // Clicks the category on the rail.
    void enterCategory(const char* name)
    {
        auto* button = m_window->findChild<QAbstractButton*>(QString::fromLatin1(name));
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(button->isChecked());
    }

    cloud::Panel* currentPanel() const
    {
        for (cloud::Panel* panel : m_window->findChildren<cloud::Panel*>()) {
            if (panel->isVisible())
                return panel;
        }
        return nullptr;
    }

    static int rowsInState(QTreeWidget* jobs, const QString& text)
    {
        int count = 0;
        for (int row = 0; row < jobs->topLevelItemCount(); ++row) {
            const QTreeWidgetItem* item = jobs->topLevelItem(row);
            for (int column = 0; column < jobs->columnCount(); ++column)
                count += item->text(column) == text ? 1 : 0;
        }
        return count;
    }

    test::AppAccountService m_account;
    std::unique_ptr<test::WindowEnvironment> m_environment;
    std::unique_ptr<account::Session> m_session;
    std::unique_ptr<MainWindow> m_window;
    WorkflowNav* m_nav = nullptr;
    WorkflowCategories* m_categories = nullptr;
};

ZORAVI_TEST_MAIN(TestCloudWorkspace)
#include "tst_cloud_workspace.moc"
