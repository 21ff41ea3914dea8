// The result preview dialog (offscreen) against the real local service run in-process: opened window-modal
// without a loop of its own over a parent window, it shows the large preview of a real search on the imaging
// canvas, navigates with buttons and keys, keeps the view when a larger picture arrives after a zoom, shows
// service texts literally, places itself on the first show and deletes itself when closed.
#include "library_service.h"
#include "support/tool_tip_text.h"
#include "thumbnail_fixtures.h"

#include "account/session.h"
#include "imaging/canvas.h"
#include "service/app/http_service.h"
#include "service/jobs/material_library.h"
#include "support/material_pictures.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "website/download_actions.h"
#include "website/download_controller.h"
#include "website/preview_dialog.h"
#include "website/search_controller.h"
#include "website/thumbnail_loader.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace zoravi;
using namespace zoravi::website;

namespace {

using test::LibraryPassword;
using test::LibraryUsername;
using test::shownToolTip;

// Finds a child by object name and by type, so a widget of another class under the same name is
// not found either. Most callers use the result directly; the warning tells which name was missing
// before a null pointer is used.
template<typename T>
T* part(QWidget* dialog, const char* name)
{
    T* widget = dialog->findChild<T*>(QLatin1String(name));
    if (!widget)
        qWarning("no %s", name);
    return widget;
}

// The colour rises from left to right and from top to bottom: with a width of 120 the red part
// runs from 0 to 119 * 255 / 120 = 252. The tests tell pictures apart by size, not by content.
QImage gradientPicture(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x * 255 / size.width(), y * 255 / size.height(), 90));
    return image;
}

// On-screen width of the shown picture.
double shownWidth(Canvas* canvas)
{
    // The extent is in picture pixels, so a picture 200 wide at a zoom of 1.5 takes up 300 on
    // screen. Comparing this product makes pictures of different sizes comparable.
    return canvas->repeatExtent().width() * canvas->relativeZoom();
}

}  // namespace

// The service, the session, one search and the parent window are shared by all tests. Each test
// opens its own dialog and waits until it is destroyed, so the next one finds neither a modal
// window nor a leftover child of the parent.
class TestPreviewDialog : public QObject {
    Q_OBJECT

private:
    // A window-modal dialog over the parent window, shown as the results page shows it.
    QPointer<PreviewDialog> open(const QJsonArray& rows, int index, const QImage& query = QImage())
    {
        // Owned by the parent window until closing deletes it. The returned QPointer then turns
        // null, which is what the tests wait for.
        auto* dialog = new PreviewDialog(*m_loader, *m_downloads, m_searchId, rows, index, query, m_parent.get());
        // Has to come before show(): Qt applies a change of modality to a visible window only
        // after it has been hidden and shown again.
        dialog->setWindowModality(Qt::WindowModal);
        dialog->show();
        return dialog;
    }

    // The ref is a number padded to 64 hexadecimal digits, n = 1 ending in fa001, which the
    // service does not know. Each test uses numbers of its own, so the shared loader's state for
    // one ref does not reach another test.
    QJsonObject fakeRow(int n, const QString& name)
    {
        return { { "ref", test::hexNumber(quint64(0xfa000 + n), 64) }, { "name", name }, { "library_name", "站酷" } };
    }

private slots:
    // Builds the chain from the bottom up: directories, service and session, a search that
    // supplies the rows, then the loader and downloads that the dialogs borrow.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // Both variables have to be set before the service starts, so that data and cache paths
        // taken from them lie in the temporary directory and not in the user's own.
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root.filePath("xdg").toUtf8());
        m_cache = std::make_unique<test::ScopedEnv>("XDG_CACHE_HOME", m_root.filePath("cache").toUtf8());
        m_cdn = std::make_unique<test::CdnStandIn>();
        QVERIFY(m_cdn->isListening());

        test::LibraryService started;
        // Returns an empty text on success; otherwise the reason becomes the message of the failed
        // check.
        const QString failure = test::startLibraryService(m_root.path(), LibraryUsername, LibraryPassword, started);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        m_service = std::move(started.service);
        m_session = std::move(started.session);

        // Needed for this one search. The id and the rows are copied out, so the controller can
        // end with this function.
        SearchController controller(*m_session);
        controller.resetSearch();
        controller.searchTags(QStringLiteral("牡丹"));
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(controller.state(), QStringLiteral("complete"));
        m_searchId = controller.searchId();
        m_rows = controller.results();
        // The navigation tests rely on exactly three rows, with 2 as the last index.
        QCOMPARE(m_rows.size(), 3);

        m_loader = std::make_unique<ThumbnailLoader>(*m_session, nullptr, m_cdn->network());
        m_downloads = std::make_unique<DownloadController>(*m_session, nullptr,
                                                           std::function<QString(const QString&)>(), QUrl(),
                                                           m_root.filePath("downloads"));
        // Shown and exposed before any dialog opens, since the dialogs are modal to this window
        // and the placement test asks it for its screen.
        m_parent = std::make_unique<QWidget>();
        m_parent->resize(900, 600);
        m_parent->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_parent.get(), zoravi::test::HangGuardMs));
    }

    // Users go before what they use. The parent comes first because it would take any dialog still
    // open with it, and dialogs hold the loader and the downloads; the session and service follow,
    // and the environment is restored last.
    void cleanupTestCase()
    {
        m_parent.reset();
        m_downloads.reset();
        m_loader.reset();
        m_session.reset();
        m_service.reset();
        m_cdn.reset();
        m_cache.reset();
        m_xdg.reset();
    }

    // Window-modal over the results window, shown without a blocking loop; the large preview of the real
    // search arrives on the canvas; the close button destroys the dialog.
    void showsTheLargePreviewOnTheCanvasWindowModal()
    {
        // The query picture is a third argument of its own, shown beside the preview; the check on
        // its label further down depends on it.
        QPointer<PreviewDialog> dialog = open(m_rows, 0, gradientPicture({ 120, 90 }));
        // Reaching this line at all means show() returned: there is no loop of the dialog's own.
        QVERIFY(QTest::qWaitForWindowExposed(dialog, zoravi::test::HangGuardMs));
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(QApplication::activeModalWidget(), dialog.data());
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("以图搜图 · 图片预览"));

        Canvas* canvas = part<Canvas>(dialog, "websitePreviewCanvas");
        QVERIFY(canvas);
        // The picture comes from the service, so this waits; 640 by 480 is the large preview,
        // clearly different from the 120 by 90 query.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->previewImage().size(), QSize(640, 480), zoravi::test::HangGuardMs);
        QCOMPARE(canvas->repeatExtent(), QRectF(0, 0, 640, 480));
        QVERIFY(dialog->fitMode());
        QVERIFY(part<QLabel>(dialog, "websitePreviewStatus")->text().isEmpty());
        QTRY_VERIFY(part<QLabel>(dialog, "websitePreviewZoom")->text().endsWith(u'%'));
        for (const char* name : { "websitePreviewFit", "websitePreviewPixels" })
            QVERIFY(part<QPushButton>(dialog, name)->isEnabled());
        QTRY_VERIFY(!part<QLabel>(dialog, "websitePreviewQuery")->pixmap().isNull());
        QVERIFY(dialog->caption().startsWith(QStringLiteral("1 / 3 · ")));
        QVERIFY(dialog->caption().endsWith(QStringLiteral(" · 站酷")));

        QTest::mouseClick(part<QPushButton>(dialog, "websitePreviewClose"), Qt::LeftButton);
        // Deletion on close is deferred to the event loop, so the pointer has to be polled and is
        // not yet null right after the click.
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(m_parent->findChildren<PreviewDialog*>().isEmpty());
        // Its connection to the shared loader went with it.
        emit m_loader->ready(m_rows.at(0).toObject().value("ref").toString(), true, gradientPicture({ 10, 10 }));
    }

    // Now in memory, the large preview shows during construction and the status is cleared at once.
    void aCachedLargePreviewShowsAtOnce()
    {
        const QString ref = m_rows.at(0).toObject().value("ref").toString();
        // The wait relies on the preceding test, which had the preview of this same row loaded
        // through the shared loader.
        QTRY_VERIFY_WITH_TIMEOUT(!m_loader->cached(ref, true).isNull(), zoravi::test::HangGuardMs);
        QPointer<PreviewDialog> dialog = open(m_rows, 0);
        // Read directly after opening, with no event loop in between, so a picture that arrived
        // later through a signal would fail here.
        QCOMPARE(dialog->previewImage().size(), QSize(640, 480));
        QVERIFY(part<QLabel>(dialog, "websitePreviewStatus")->text().isEmpty());
        // Escape has to destroy the dialog just as the close button does, not merely hide it.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(dialog.isNull());
    }

    // A start index outside the rows is moved to the nearest one: with three rows 99 becomes 2 and
    // -5 becomes 0.
    void navigationStaysWithinTheRows_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("shown");
        QTest::newRow("beyond the end") << 99 << 2;
        QTest::newRow("negative") << -5 << 0;
        QTest::newRow("middle") << 1 << 1;
    }

    void navigationStaysWithinTheRows()
    {
        QFETCH(int, index);
        QFETCH(int, shown);
        QPointer<PreviewDialog> dialog = open(m_rows, index);
        // Qt delivers shortcuts in the active window only, so the key clicks wait until the dialog
        // has become that.
        QApplication::setActiveWindow(dialog);
        QTRY_COMPARE(QApplication::activeWindow(), dialog.data());
        QCOMPARE(dialog->index(), shown);
        auto* previous = part<QPushButton>(dialog, "websitePreviewPrevious");
        auto* next = part<QPushButton>(dialog, "websitePreviewNext");
        QCOMPARE(previous->isEnabled(), shown > 0);
        QCOMPARE(next->isEnabled(), shown < 2);

        QTest::keyClick(dialog, Qt::Key_Left);
        // One step back from the start, held at the first row: 2 gives 1, while 1 and 0 both give
        // 0.
        QCOMPARE(dialog->index(), std::max(0, shown - 1));
        QTest::keyClick(dialog, Qt::Key_Left);
        QTest::keyClick(dialog, Qt::Key_Left);
        // Three steps back in total reach the first row from any of the three starts, with at
        // least one key press at the end of the list that must do nothing.
        QCOMPARE(dialog->index(), 0);
        QVERIFY(!previous->isEnabled());
        QTest::mouseClick(next, Qt::LeftButton);
        QCOMPARE(dialog->index(), 1);
        QTest::keyClick(dialog, Qt::Key_Right);
        QTest::keyClick(dialog, Qt::Key_Right);
        // From row 1 the first key reaches 2 and the second has no effect: there is no wrapping
        // round to the start.
        QCOMPARE(dialog->index(), 2);
        QVERIFY(!next->isEnabled());
        QVERIFY(dialog->caption().startsWith(QStringLiteral("3 / 3 · ")));
        // Each row asks for its own large preview; the last one arrives from the service.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->previewImage().size(), QSize(640, 480), zoravi::test::HangGuardMs);
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

    // With no row to show, index 0 refers to nothing. The dialog must still open, with an empty
    // caption and its controls disabled, and must still close, here through the button in the
    // title bar.
    void anEmptyRowListShowsNothing()
    {
        QPointer<PreviewDialog> dialog = open(QJsonArray(), 0);
        QVERIFY(dialog->caption().isEmpty());
        QVERIFY(!part<QPushButton>(dialog, "websitePreviewPrevious")->isEnabled());
        QVERIFY(!part<QPushButton>(dialog, "websitePreviewNext")->isEnabled());
        QCOMPARE(part<QLabel>(dialog, "websitePreviewZoom")->text(), QStringLiteral("—"));
        QVERIFY(!part<QToolButton>(dialog, "websitePreviewZoomIn")->isEnabled());
        QTest::mouseClick(part<QToolButton>(dialog, "websitePreviewTitleClose"), Qt::LeftButton);
        QTRY_VERIFY(dialog.isNull());
    }

    // Names and library names come from the service: the title shows them as typed; a result the service does
    // not have ends with the unavailable status and no picture.
    void serviceTextsShowLiterally()
    {
        // Markup in both texts: treated as rich text, the tags would vanish from the title and
        // change its look.
        QJsonObject row = fakeRow(1, QStringLiteral("<b>x</b>.tif"));
        row["library_name"] = QStringLiteral("<i>lib</i>");
        QPointer<PreviewDialog> dialog = open(QJsonArray { row }, 0);
        QVERIFY(QTest::qWaitForWindowExposed(dialog, zoravi::test::HangGuardMs));
        QLabel* title = part<QLabel>(dialog, "websitePreviewTitle");
        QCOMPARE(title->textFormat(), Qt::PlainText);
        QCOMPARE(dialog->caption(), QStringLiteral("1 / 1 · <b>x</b>.tif · <i>lib</i>"));
        // The label holds a version shortened to its own width, while caption() stays complete.
        // The width may still change during layout, so the expected text is worked out again on
        // each attempt.
        QTRY_COMPARE(title->text(), title->fontMetrics().elidedText(dialog->caption(), Qt::ElideMiddle, title->width()));
        // A tool tip has no text format setting; Qt guesses rich text from the content. The
        // comparison is therefore made through shownToolTip() and not on the stored string.
        QCOMPARE(shownToolTip(title->toolTip()), dialog->caption());
        QCOMPARE(part<QLabel>(dialog, "websitePreviewStatus")->textFormat(), Qt::PlainText);
        QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>(dialog, "websitePreviewStatus")->text(),
                                  QStringLiteral("大图暂不可用，请关闭后重试"), zoravi::test::HangGuardMs);
        QVERIFY(dialog->previewImage().isNull());
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

    // In fit mode a new picture is fitted; after a zoom it keeps the on-screen width; a left double-click fits
    // again, a right one does not.
    void aLargerPictureKeepsTheZoomedView()
    {
        // The service does not have this row, so the pictures in this test are those emitted
        // below, in known sizes.
        const QJsonObject row = fakeRow(2, QStringLiteral("swatch.png"));
        const QString ref = row.value("ref").toString();
        QPointer<PreviewDialog> dialog = open(QJsonArray { row }, 0);
        QApplication::setActiveWindow(dialog);
        QTRY_COMPARE(QApplication::activeWindow(), dialog.data());
        Canvas* canvas = part<Canvas>(dialog, "websitePreviewCanvas");
        // The loader's answers, as it announces them to every listener.
        emit m_loader->ready(ref, false, gradientPicture({ 50, 25 }));  // thumbnails are ignored here
        QVERIFY(dialog->previewImage().isNull());
        // The slot runs inside the emit, so the picture can be checked on the next line without
        // waiting.
        emit m_loader->ready(ref, true, gradientPicture({ 200, 100 }));
        QCOMPARE(dialog->previewImage().size(), QSize(200, 100));
        QVERIFY(dialog->fitMode());

        QTest::keyClick(dialog, Qt::Key_Plus);
        QVERIFY(!dialog->fitMode());
        // Taken after the zoom and before the larger picture arrives; this is the width that has
        // to survive.
        const double width = shownWidth(canvas);
        // Twice as many pixels, so the zoom has to halve: 200 * z equals 400 * z / 2. The view
        // stays put while the detail doubles.
        emit m_loader->ready(ref, true, gradientPicture({ 400, 200 }));
        QCOMPARE(canvas->repeatExtent().width(), 400.0);
        QVERIFY(qAbs(shownWidth(canvas) - width) < 1.0);
        QVERIFY(!dialog->fitMode());

        QTest::mouseDClick(canvas->viewport(), Qt::RightButton);
        QVERIFY(!dialog->fitMode());
        QTest::mouseDClick(canvas->viewport(), Qt::LeftButton);
        QVERIFY(dialog->fitMode());
        const double fitted = shownWidth(canvas);
        // Same proportions as the picture before, so fitting it to the unchanged window gives the
        // same width, up to rounding.
        emit m_loader->ready(ref, true, gradientPicture({ 800, 400 }));
        QVERIFY(qAbs(shownWidth(canvas) - fitted) < 2.0);  // refitted to the same window

        // One picture pixel to one screen pixel, whatever the zoom was before; the label has to
        // follow.
        QTest::keyClick(dialog, Qt::Key_1);
        QCOMPARE(canvas->relativeZoom(), 1.0);
        QCOMPARE(part<QLabel>(dialog, "websitePreviewZoom")->text(), QStringLiteral("100%"));
        QTest::keyClick(dialog, Qt::Key_F);
        QVERIFY(dialog->fitMode());
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

    // Checks the size rule against the screen the test happens to run on, so the expected values
    // are computed and not written as constants.
    void firstShowTakesMostOfTheScreen()
    {
        QPointer<PreviewDialog> dialog = open(m_rows, 0);
        const QRect area = m_parent->screen()->availableGeometry();
        // 80 percent of the width and 90 of the height, raised to at least 500 by 360, then
        // limited to leave 32 free. An area of 1920 by 1080 gives 1536 by 972. One of 500 by 340
        // gives 468 by 308: the limit is applied last and wins over the minimum.
        const int w = std::min(std::max(qRound(0.8 * area.width()), 500), area.width() - 32);
        const int h = std::min(std::max(qRound(0.9 * area.height()), 360), area.height() - 32);
        QCOMPARE(dialog->size(), QSize(w, h));
        // Centred in the available area, not over the parent window: for 1920 by 1080 that is an
        // offset of 192 and 54.
        QCOMPARE(dialog->pos(), area.topLeft() + QPoint((area.width() - w) / 2, (area.height() - h) / 2));
        // A second show keeps the user's size.
        dialog->resize(600, 400);
        // Hiding does not close the dialog, so it is not deleted and the same object is shown a
        // second time.
        dialog->hide();
        dialog->show();
        QCOMPARE(dialog->size(), QSize(600, 400));
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

    void theMaximiseButtonTogglesFullScreen()
    {
        QPointer<PreviewDialog> dialog = open(m_rows, 0);
        QVERIFY(QTest::qWaitForWindowExposed(dialog, zoravi::test::HangGuardMs));
        auto* maximise = part<QToolButton>(dialog, "websitePreviewMaximize");
        // Looked up directly, not through part(), so there is no warning if it is missing; the
        // check below tests the pointer before using it.
        QWidget* corners = dialog->findChild<QWidget*>("roundedPopupCorners");
        QCOMPARE(maximise->text(), QStringLiteral("□"));
        QCOMPARE(maximise->toolTip(), QStringLiteral("全屏"));
        QVERIFY(corners && corners->isVisible());
        QTest::mouseClick(maximise, Qt::LeftButton);
        // The window system confirms the new state later, and the button's sign follows that
        // change, so both are polled.
        QTRY_VERIFY(dialog->isFullScreen());
        QTRY_COMPARE(maximise->text(), QStringLiteral("❐"));
        QCOMPARE(maximise->toolTip(), QStringLiteral("还原"));
        // The rounded corners are meant for a floating window and must be gone while it fills the
        // screen, then return with the normal size.
        QVERIFY(!corners->isVisible());
        QTest::mouseClick(maximise, Qt::LeftButton);
        QTRY_VERIFY(!dialog->isFullScreen());
        QTRY_COMPARE(maximise->text(), QStringLiteral("□"));
        QVERIFY(corners->isVisible());
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

    void originalSiteAndDownloadsFollowTheRow()
    {
        // This row has no "source_url", yet its site button is expected to show: the button
        // depends on the library, not on a link already being known.
        QJsonObject offered = fakeRow(3, QStringLiteral("a.tif"));
        offered["can_download"] = true;
        // Has no "can_download" and belongs to a library without original-site links, so both
        // controls have to disappear on this row.
        QJsonObject withheld = fakeRow(4, QStringLiteral("b.tif"));
        withheld["library_name"] = QStringLiteral("Patternbank");
        QPointer<PreviewDialog> dialog = open(QJsonArray { offered, withheld }, 0);
        QSignalSpy sources(dialog.data(), &PreviewDialog::sourceRequested);
        auto* site = part<QPushButton>(dialog, "websitePreviewOriginalSite");
        auto* downloads = dialog->findChild<DownloadActions*>();
        QVERIFY(site->isVisible() && downloads->isVisible());
        QTest::mouseClick(site, Qt::LeftButton);
        QCOMPARE(sources.size(), 1);
        // The signal carries the search id, the unchanged row and the clicked button, the same
        // three values that MetadataController::openSource() takes as id, object and anchor.
        QCOMPARE(sources[0][0].toString(), m_searchId);
        QCOMPARE(sources[0][1].toJsonObject(), offered);
        QCOMPARE(sources[0][2].value<QWidget*>(), static_cast<QWidget*>(site));

        // The controls were visible on the first row, so this proves that they are updated on
        // navigation and not just set when the dialog opens.
        QTest::mouseClick(part<QPushButton>(dialog, "websitePreviewNext"), Qt::LeftButton);
        QVERIFY(!site->isVisible());
        QVERIFY(!downloads->isVisible());
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

private:
    // Declared first and so destroyed last, after the members whose files lie inside it.
    QTemporaryDir m_root;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::unique_ptr<test::ScopedEnv> m_cache;
    std::unique_ptr<test::CdnStandIn> m_cdn;
    std::unique_ptr<service::HttpService> m_service;
    std::unique_ptr<account::Session> m_session;
    std::unique_ptr<ThumbnailLoader> m_loader;
    std::unique_ptr<DownloadController> m_downloads;
    std::unique_ptr<QWidget> m_parent;
    QString m_searchId;
    QJsonArray m_rows;
};

ZORAVI_TEST_MAIN(TestPreviewDialog)
#include "tst_preview_dialog.moc"
