// The image-search workspace in the real main window against the real local service and its material library:
// the category and the results page, a dropped image searched and shown as cards, a tag search paged, the panel's
// chips and counts following the search, service names shown literally, Ctrl+V from outside the window, the open
// button replaced by the query dialog, and drops the workspace refuses.
#include "account_service.h"
#include "drop_fixtures.h"
#include "support/test_main.h"
#include "window_environment.h"

#include "account/session.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "app/website_workspace.h"
#include "app/workflow_categories.h"
#include "app/workflow_nav.h"
#include "service/jobs/material_library.h"
#include "support/material_pictures.h"
#include "support/modal_user.h"
#include "website/result_card.h"
#include "website/result_records.h"
#include "website/results_view.h"
#include "website/results_viewport.h"
#include "website/search_controller.h"
#include "website/search_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>

#include <algorithm>
#include <memory>

using namespace zoravi;
using test::continuousTonePicture;
using test::nearDuplicateJpeg;
using test::writeMaterialPicture;

namespace {

// Read as rich text, this would lose its tags and show as 花型库, so a widget that interprets the
// name can be told from one that shows it as it is.
const QString markupLibrary = QStringLiteral("<b>花型</b>库");
// No slash: it is a file name too.
const QString markupName = QStringLiteral("<b>腰果花<u>&amp;.jpg");
// The paging test relies on this number: 54 rows on the first page leave 6 for the second, and 18
// per page give three full pages and a fourth of 6. If it changes, the literal 54 and the page
// totals there must change with it.
constexpr int taggedPictures = 60;

// Reduces a tooltip to the text a user would read, choosing between rich and plain text by the
// same guess Qt makes for tooltips. A name escaped as &lt;b&gt; comes back as <b>, while one put
// unescaped into rich text comes back without its tags, so comparing the result with the raw name
// catches missing escaping.
QString shownToolTip(const QString& toolTip)
{
    QTextDocument document;
    if (Qt::mightBeRichText(toolTip))
        document.setHtml(toolTip);
    else
        document.setPlainText(toolTip);
    return document.toPlainText();
}

}  // namespace

// The service and its picture library are set up once and shared by all the tests, while init and
// cleanup give each test its own environment folder, session and window. A test may therefore
// count on an idle search controller at its start, but not on the library being changed by another
// test.
class TestWebsiteWorkspace : public QObject {
    Q_OBJECT

private slots:
    // The service has to be started first, because the library is built on its store. The folders
    // are filled before they are added, so nothing here depends on files being noticed later.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_account.start(0, &error), qPrintable(error));

        // Five unrelated pictures of one website, sixty small ones tagged "paisley" and one from a library whose
        // name, like the file's, looks like markup.
        const QString site = m_pictures.filePath("site");
        const QString tagged = m_pictures.filePath("tagged");
        const QString marked = m_pictures.filePath("marked");
        for (const QString& folder : { site, tagged, marked })
            QVERIFY(QDir().mkpath(folder));
        // The seed is also the file name. A test that makes its query from seed 13 at the same 400
        // by 300 size can therefore expect the card 13.jpg.
        for (quint32 seed = 11; seed <= 15; ++seed) {
            QCOMPARE(writeMaterialPicture(site + QStringLiteral("/%1.jpg").arg(seed),
                                          continuousTonePicture(seed, { 400, 300 })),
                     QString());
        }
        // Seeds 100 to 159 stay clear of 11 to 15 and 31, so none of these repeats a picture the
        // image searches look for. The names are padded to two digits, from paisley-00 to
        // paisley-59.
        for (int i = 0; i < taggedPictures; ++i) {
            QCOMPARE(writeMaterialPicture(tagged + QStringLiteral("/paisley-%1.jpg").arg(i, 2, 10, QLatin1Char('0')),
                                          continuousTonePicture(100 + i, { 64, 48 }), QString(),
                                          QStringLiteral("paisley")),
                     QString());
        }
        // This is the only picture with the tag 腰果花, so a search for that tag has exactly one row
        // to return.
        QCOMPARE(writeMaterialPicture(marked + QLatin1Char('/') + markupName, continuousTonePicture(31, { 200, 150 }),
                                      QString(), QStringLiteral("腰果花")),
                 QString());

        // The library works on the store of the running service, so the folders added here are the
        // ones its searches find.
        service::MaterialLibrary library(m_account.service->store());
        QVERIFY(library.prepare());
        QVERIFY(library.addFolder(site, QStringLiteral("站酷")));
        QVERIFY(library.addFolder(tagged, QStringLiteral("汇图网")));
        QVERIFY(library.addFolder(marked, markupLibrary));
    }

    // The order matters: the session file lies in the environment's folder, and the window is
    // built on the session.
    void init()
    {
        m_environment = std::make_unique<test::WindowEnvironment>();
        m_session = std::make_unique<account::Session>(nullptr, m_environment->folder.filePath("session.dpapi"),
                                                       m_account.url(), 10000);
        m_session->signIn(test::AppAccountService::username, test::AppAccountService::password);
        // Signing in finishes later, through the event loop. The window is made only once the
        // session is signed in and idle, so no test begins in the middle of it.
        QTRY_VERIFY_WITH_TIMEOUT(m_session->isSignedIn() && !m_session->isBusy(), zoravi::test::HangGuardMs);
        m_window.reset(mainWindowFactory({ QStringLiteral("zoravi") }, *m_session));
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
        // The tests set keyboard focus and send keys, and focus is only given to widgets of an
        // active window.
        QVERIFY(QTest::qWaitForWindowActive(m_window.get(), zoravi::test::HangGuardMs));
        // These objects belong to the window and are looked up again for each test, because
        // cleanup destroys the window they came from.
        m_categories = m_window->findChild<WorkflowCategories*>();
        m_nav = m_window->findChild<WorkflowNav*>();
        m_category = m_window->findChild<QAbstractButton*>("websiteSearchCategory");
        m_search = m_window->findChild<website::SearchController*>();
        m_view = m_window->findChild<website::ResultsView*>();
        m_panel = m_window->findChild<website::SearchPanel*>();
        // A failure here makes Qt Test skip the test function, which is why the tests use these
        // pointers without checking them again.
        QVERIFY(m_categories && m_nav && m_category && m_search && m_view && m_panel);
    }

    // Tears down in the reverse order of init, so the window goes before the session it refers to,
    // and the session before the folder with its file. The clipboard outlives the window, so it is
    // emptied to keep one test's picture from reaching the next.
    void cleanup()
    {
        QApplication::clipboard()->clear();
        m_window.reset();
        m_session.reset();
        m_environment.reset();
    }

    void installsTheCategoryAndTheResultsPage()
    {
        QCOMPARE(m_window->findChildren<QObject*>("websiteSearchWorkspace").size(), 1);
        QCOMPARE(m_category->text(), QStringLiteral("以图搜图"));
        QVERIFY(m_category->isVisible() && m_category->isEnabled());
        QVERIFY(m_category->property("workflowCategoryDrop").toBool());
        // The cloud categories come after this one, which is the eighth of the rail.
        QCOMPARE(m_categories->button(m_categories->count() - 3), m_category);
        // Both positions can hold only on a rail of ten buttons, since 7 equals 10 - 3. Adding or
        // removing a category on either side breaks one of the two checks.
        QCOMPARE(m_categories->button(7), m_category);

        // Before any search the panel offers a chip for each of the thirty known websites that has one, three
        // per row, in the known order.
        QList<QPushButton*> chips;
        // The panel has other push buttons too, such as the upload area and the tag search. Only
        // those carrying a sourceKey property count as chips.
        for (QPushButton* button : m_panel->findChildren<QPushButton*>()) {
            if (button->property("sourceKey").isValid())
                chips.append(button);
        }
        QCOMPARE(chips.size(), 30);
        QGridLayout* grid = nullptr;
        // The grid is recognised by what it holds: indexOf gives -1 for a layout that does not
        // contain the first chip.
        for (QGridLayout* layout : m_panel->findChildren<QGridLayout*>()) {
            if (layout->indexOf(chips.first()) >= 0)
                grid = layout;
        }
        QVERIFY(grid);
        // Sized in advance so that each chip can be written to the slot of its grid cell, whatever
        // order findChildren returned them in. Row 9, column 2 is slot 9 * 3 + 2 = 29, the last of
        // thirty.
        QStringList names(chips.size());
        for (QPushButton* chip : chips) {
            int row = 0;
            int column = 0;
            int rows = 0;
            int columns = 0;
            grid->getItemPosition(grid->indexOf(chip), &row, &column, &rows, &columns);
            // Also guards the write below, which would run past the list for a cell outside the
            // expected grid.
            QVERIFY(column < 3 && row * 3 + column < chips.size());
            names[row * 3 + column] = chip->property("sourceName").toString();
        }
        QCOMPARE(names.first(), QStringLiteral("昵图网"));
        QCOMPARE(names.last(), QStringLiteral("集集王国"));
        for (const char* withoutChip : { "大作", "我图网", "POP箱包", "素材公社", "琳琅花型", "雅韵花型", "菜鸟图库" })
            QVERIFY(!names.contains(QString::fromUtf8(withoutChip)));
        // removeDuplicates returns how many entries it dropped, so 0 means that every name is
        // different. It may alter the list, so it comes after the other checks on it.
        QCOMPARE(names.removeDuplicates(), 0);

        // The results view shares a stack with the gallery, which is page 0 and the one shown at
        // the start.
        auto* stack = qobject_cast<QStackedWidget*>(m_view->parentWidget());
        QVERIFY(stack);
        QCOMPARE(stack->count(), 2);
        QCOMPARE(stack->currentIndex(), 0);
        // The panel sits in a scroll area first in the workflow panel.
        auto* workflowPanel = m_window->findChild<QWidget*>("workflowPanel");
        // A scroll area holds its widget inside a viewport, so the area itself is two parents up
        // from the panel.
        auto* scroll = qobject_cast<QScrollArea*>(m_panel->parentWidget()->parentWidget());
        QVERIFY(scroll);
        QVERIFY(workflowPanel->layout()->indexOf(scroll) >= 0);

        // Installing a second time on the same window must add neither another workspace object
        // nor another category.
        const int count = m_categories->count();
        website::installWorkspace(m_window.get(), *m_session);
        QCOMPARE(m_window->findChildren<QObject*>("websiteSearchWorkspace").size(), 1);
        QCOMPARE(m_categories->count(), count);

        // A plain main window has no rail or workflow panel to attach to. The workspace object is
        // still created there, but the central widget stays in place and no search panel appears.
        QMainWindow bare;
        auto* central = new QWidget(&bare);
        bare.setCentralWidget(central);
        website::installWorkspace(&bare, *m_session);
        QCOMPARE(bare.findChildren<QObject*>("websiteSearchWorkspace").size(), 1);
        QCOMPARE(bare.centralWidget(), central);
        QVERIFY(!bare.findChild<website::SearchPanel*>());
    }

    void enteringAndLeavingTheCategory()
    {
        auto* stack = qobject_cast<QStackedWidget*>(m_view->parentWidget());
        auto* recent = m_window->findChild<QPushButton*>("recentLocationsButton");
        // The button must start out enabled, or finding it disabled inside the category would
        // prove nothing.
        QVERIFY(recent && recent->isEnabled());
        QTest::mouseClick(m_category, Qt::LeftButton);
        QCOMPARE(stack->currentWidget(), m_view);
        QVERIFY(m_panel->isVisible());
        QVERIFY(!recent->isEnabled());
        QWidget* info = m_window->findChild<QWidget*>("workspaceInfoPanel");
        // The info panel is optional here: a window without one passes too.
        QVERIFY(!info || info->isHidden());

        // A folder opened shows the gallery; the category again shows the results.
        QTemporaryDir folder;
        qobject_cast<MainWindow*>(m_window.get())->openDirectory(folder.path());
        QCOMPARE(stack->currentIndex(), 0);
        // The button is still disabled although the gallery is showing, so opening a folder
        // changes the page without leaving the category.
        QVERIFY(!recent->isEnabled());
        QTest::mouseClick(m_category, Qt::LeftButton);
        QCOMPARE(stack->currentWidget(), m_view);

        // Choosing another category does leave it: the gallery returns and the recent locations
        // button is enabled again.
        m_nav->setCategory(0, true);
        QCOMPARE(stack->currentIndex(), 0);
        QVERIFY(recent->isEnabled());
    }

    // The rail takes the drop, switches to the category and hands it on to the page: the search runs and cards fill.
    void aDroppedImageIsSearchedAndShownAsCards()
    {
        const QString query = m_scratch.filePath("found online.jpg");
        // The query is a near duplicate made from seed 13, not a copy of the stored file, so the
        // match has to come from the picture itself and not from its name or bytes.
        QVERIFY(writeFile(query, nearDuplicateJpeg(continuousTonePicture(13, { 400, 300 }), 0.8)));
        // Checked before the drop, so that the checked state afterwards can only come from the
        // drop.
        QVERIFY(!m_category->isChecked());
        QVERIFY(test::dragAndDrop(m_category, test::urlData({ QUrl::fromLocalFile(query) })));
        QVERIFY(m_category->isChecked());
        QCOMPARE(qobject_cast<QStackedWidget*>(m_view->parentWidget())->currentWidget(), m_view);
        // Not being busy is not enough, as that also holds before a search and after one that did
        // not succeed. The state must read complete as well.
        QTRY_VERIFY_WITH_TIMEOUT(!m_search->isBusy() && m_search->state() == QLatin1String("complete"), zoravi::test::HangGuardMs);
        QVERIFY(!m_search->results().isEmpty());

        // The original is a card with its thumbnail from the service.
        website::ResultCard* card = nullptr;
        // The condition is evaluated again on each try, so card is looked up anew until the
        // thumbnail has arrived. The order of the two halves keeps a missing card from being
        // dereferenced.
        QTRY_VERIFY_WITH_TIMEOUT((card = cardNamed(QStringLiteral("13.jpg"))) && !card->thumbnail().isNull(), zoravi::test::HangGuardMs);
        QVERIFY(card->isVisible());
        // The query image is on the upload area; the website chip counts the rows.
        QVERIFY(!m_panel->findChild<QPushButton*>("websiteUpload")->icon().isNull());
        const website::Source site = sourceOf(card->row());
        QVERIFY(site.count >= 1);
        // The chip is reached through the controller's group for the card's row, which checks the
        // card, the controller and the panel against one another.
        QPushButton* chip = chipFor(site.key);
        QVERIFY(chip);
        QCOMPARE(chip->property("sourceName").toString(), QStringLiteral("站酷"));
        QCOMPARE(chip->property("countLabel").toString(), QString::number(site.count));
        // The filter for everything counts the whole result list, not just the cards on the page.
        QCOMPARE(m_panel->findChild<QPushButton*>("websiteMatchFilterAll")->text(),
                 QStringLiteral("全部 %1").arg(m_search->results().size()));
        // Grouped results without a status text: no status line.
        QVERIFY(m_view->findChild<QLabel*>("websiteSearchStatus")->isHidden());

        // The original site of a result without a link: the reading notice and then the service's answer appear
        // just below the button that asked, not at the far corner of the panel.
        auto* siteButton = card->findChild<QPushButton*>("websiteOriginalSite");
        QVERIFY(siteButton && siteButton->isVisible());
        QTest::mouseClick(siteButton, Qt::LeftButton);
        // The reading notice is itself a tooltip, so waiting for any tooltip would stop too early.
        // Its text is excluded to wait for the answer that replaces it.
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible() && !QToolTip::text().isEmpty()
                                     && QToolTip::text() != QStringLiteral("正在读取原文件备注…"),
                                 zoravi::test::HangGuardMs);
        QLabel* tip = nullptr;
        // QToolTip does not hand out its widget, so the tip is found among the top-level widgets
        // by the object name Qt gives its label.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
                tip = qobject_cast<QLabel*>(widget);
        QVERIFY(tip);
        // The tip may sit up to 40 pixels away from this point. With the point at 100,200, a tip
        // whose corner is at 110,215 passes, because its widened rectangle starts at 70,175.
        const QPoint below = siteButton->mapToGlobal(QPoint(0, siteButton->height()));
        // At the button's lower corner (on its left where the screen's edge leaves no room on its right).
        QVERIFY2(tip->geometry().adjusted(-40, -40, 40, 40).contains(below),
                 qPrintable(QStringLiteral("%1,%2 %5x%6 vs %3,%4 (%7)")
                               .arg(tip->x()).arg(tip->y()).arg(below.x()).arg(below.y())
                               .arg(tip->width()).arg(tip->height()).arg(QToolTip::text())));
    }

    void aTagSearchIsPagedWithAStatusLine()
    {
        QTest::mouseClick(m_category, Qt::LeftButton);
        auto* query = m_panel->findChild<QLineEdit*>("websiteTagQuery");
        query->setFocus();
        // The spaces around the word must not count as part of the tag: all sixty pictures are
        // still expected. This search is started with Return, while the literal names test uses
        // the button.
        QTest::keyClicks(query, QStringLiteral(" paisley "));
        QTest::keyClick(query, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!m_search->isBusy() && m_search->state() == QLatin1String("complete"), zoravi::test::HangGuardMs);
        QCOMPARE(m_search->results().size(), taggedPictures);

        auto* info = m_view->findChild<QLabel*>("websitePageInfo");
        // Sixty rows at the initial page size of 54 make two pages.
        QTRY_COMPARE(info->text(), QStringLiteral("/ 2 页 · %1 张").arg(taggedPictures));
        auto* pageSize = m_view->findChild<QComboBox*>("websitePageSize");
        QVERIFY(pageSize->isVisible());
        auto* status = m_view->findChild<QLabel*>("websiteSearchStatus");
        QVERIFY(status->isVisible());
        QVERIFY(!status->text().isEmpty());

        // Page 2 shows only the last six rows; 18 per page makes four pages.
        QTest::mouseClick(m_view->findChild<QPushButton*>("websiteNextPage"), Qt::LeftButton);
        // The next button is disabled on the last page, which shows that the move has taken
        // effect.
        QTRY_VERIFY(!m_view->findChild<QPushButton*>("websiteNextPage")->isEnabled());
        QCOMPARE(m_view->page(), 2);
        QStringList lastRefs;
        // selection() spans all the pages, so index 54 is the first row of page 2 and the loop
        // collects the refs of rows 54 to 59.
        for (qsizetype i = 54; i < m_view->selection().size(); ++i)
            lastRefs.append(m_view->selection().at(i).toObject().value("ref").toString());
        QCOMPARE(lastRefs.size(), taggedPictures - 54);
        // Cards of the first page may still be visible just after the switch, so this is polled.
        // The check for an empty list is needed because all_of is true when there is nothing to
        // test.
        const auto showsLastRows = [&] {
            const QList<website::ResultCard*> cards = visibleCards();
            return !cards.isEmpty() && std::all_of(cards.cbegin(), cards.cend(), [&](website::ResultCard* card) {
                return lastRefs.contains(card->row().value("ref").toString());
            });
        };
        QTRY_VERIFY(showsLastRows());
        // The entry is picked by its data, not by its label. Changing the size also leads from
        // page 2 back to page 1.
        pageSize->setCurrentIndex(pageSize->findData(18));
        QTRY_COMPARE(info->text(), QStringLiteral("/ 4 页 · %1 张").arg(taggedPictures));
        QCOMPARE(m_view->page(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!visibleCards().isEmpty(), zoravi::test::HangGuardMs);

        // The website chip follows the search and filters the page.
        const website::Source tagged = sourceOf(m_search->results().first().toObject());
        // All the tagged pictures come from one library, so its count equals the total, and
        // filtering by its chip further down leaves the same four pages.
        QCOMPARE(tagged.count, taggedPictures);
        QPushButton* chip = chipFor(tagged.key);
        QVERIFY(chip);
        QCOMPARE(chip->property("countLabel").toString(), QString::number(taggedPictures));
        QTest::mouseClick(chip, Qt::LeftButton);
        QVERIFY(chip->isChecked());
        QTRY_COMPARE(info->text(), QStringLiteral("/ 4 页 · %1 张").arg(taggedPictures));
        QCOMPARE(m_panel->websiteFilter(), chip->property("sourceKey").toString());
    }

    void serviceNamesShowLiterally()
    {
        QTest::mouseClick(m_category, Qt::LeftButton);
        auto* query = m_panel->findChild<QLineEdit*>("websiteTagQuery");
        query->setText(QStringLiteral("腰果花"));
        QTest::mouseClick(m_panel->findChild<QPushButton*>("websiteTagSearch"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!m_search->isBusy() && m_search->state() == QLatin1String("complete"), zoravi::test::HangGuardMs);

        QPushButton* chip = chipFor(sourceOf(m_search->results().first().toObject()).key);
        QVERIFY(chip);
        // The property holds the raw name and is compared directly. The tooltip may be rich text,
        // so it goes through shownToolTip first.
        QCOMPARE(chip->property("sourceName").toString(), markupLibrary);
        QVERIFY(shownToolTip(chip->toolTip()).startsWith(markupLibrary + QStringLiteral("：本轮已返回 1 张")));

        website::ResultCard* card = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((card = cardNamed(markupName)), zoravi::test::HangGuardMs);
        // Whatever shows the name or the library on the card shows the characters as they are.
        bool nameShown = false;
        // A QLabel guesses its format by default and would take the tags as markup, so a label
        // containing them must be set to plain text.
        for (QLabel* label : card->findChildren<QLabel*>()) {
            if (label->text().contains(QStringLiteral("<b>"))) {
                QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
                nameShown = true;
            }
            if (label->toolTip().contains(QStringLiteral("花型")))
                QVERIFY2(shownToolTip(label->toolTip()).contains(markupLibrary), qPrintable(label->toolTip()));
        }
        // The name may be on a button instead of a label, and either one counts as shown.
        for (QPushButton* button : card->findChildren<QPushButton*>()) {
            if (button->text() == markupName)
                nameShown = true;
            if (button->toolTip().contains(QStringLiteral("腰果花")))
                QVERIFY2(shownToolTip(button->toolTip()).contains(markupName), qPrintable(button->toolTip()));
        }
        // Without this, a card that shows the name nowhere would pass both loops.
        QVERIFY(nameShown);
    }

    // Ctrl+V with the pointer outside the window searches a copied picture from any category.
    void ctrlVFromOutsideSearchesTheClipboardImage()
    {
        // Made from seed 14, so the stored match is 14.jpg.
        QApplication::clipboard()->setImage(continuousTonePicture(14, { 400, 300 }));
        QVERIFY(!m_category->isChecked());
        QWidget* target = m_window->centralWidget();

        // Over the window, with another category current: untouched.
        QCursor::setPos(m_window->frameGeometry().center());
        // The key goes to the same widget here and below, so the position of the pointer is the
        // only difference between the two cases.
        QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
        QVERIFY(!m_category->isChecked());
        QCOMPARE(m_search->state(), QStringLiteral("idle"));

        QCursor::setPos(m_window->frameGeometry().topLeft() - QPoint(5, 5));
        // Confirms that the pointer really left the window. A screen edge could have stopped it,
        // and the key press would then repeat the first case.
        QVERIFY(!m_window->frameGeometry().contains(QCursor::pos()));
        QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
        // The switch and the start of the search happen while the key is handled, so both are
        // checked without waiting.
        QVERIFY(m_category->isChecked());
        QVERIFY(m_search->isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!m_search->isBusy() && m_search->state() == QLatin1String("complete"), zoravi::test::HangGuardMs);
        QTRY_VERIFY_WITH_TIMEOUT(cardNamed(QStringLiteral("14.jpg")), zoravi::test::HangGuardMs);

        // In a line edit over the window it pastes text and starts nothing.
        QApplication::clipboard()->setText(QStringLiteral("花卉"));
        QCursor::setPos(m_window->frameGeometry().center());
        auto* query = m_panel->findChild<QLineEdit*>("websiteTagQuery");
        query->setFocus();
        // The earlier search has already completed, so the state alone could not show whether
        // another one ran. An unchanged id does.
        const QString searchId = m_search->searchId();
        QTest::keyClick(query, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(query->text(), QStringLiteral("花卉"));
        QVERIFY(!m_search->isBusy());
        QCOMPARE(m_search->searchId(), searchId);
    }

    void theOpenButtonOpensTheQueryDialog()
    {
        const QString query = m_scratch.filePath("QUERY.JPG");
        QVERIFY(writeFile(query, nearDuplicateJpeg(continuousTonePicture(12, { 400, 300 }), 0.9)));
        QTest::mouseClick(m_category, Qt::LeftButton);
        auto* open = m_window->findChild<QPushButton*>("openFilesButton");
        QVERIFY(open);

        // The steps for the dialog are set up before the click that opens it, since a modal dialog
        // can hold up the code after the click. The filters are copied out because the dialog may
        // be gone by the time they are checked.
        test::ModalUser user;
        QStringList filters;
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            filters = dialog->nameFilters();
            test::ModalUser::typeAndAccept(dialog, query);
        });
        QTest::mouseClick(open, Qt::LeftButton);
        // Comparing the whole list also shows that no second file dialog was opened.
        QTRY_COMPARE(user.fileDialogs, QStringList { QStringLiteral("上传查询图片") });
        // The query file ends in capital letters, and name filters can be case-sensitive, so the
        // capital form has to be listed too.
        QVERIFY(filters.join(QLatin1Char(' ')).contains(QStringLiteral("*.JPG")));
        QVERIFY(filters.join(QLatin1Char(' ')).contains(QStringLiteral("*.tif")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_search->isBusy() && m_search->state() == QLatin1String("complete"), zoravi::test::HangGuardMs);
        QTRY_VERIFY_WITH_TIMEOUT(cardNamed(QStringLiteral("12.jpg")), zoravi::test::HangGuardMs);
    }

    void refusedDropsAreConsumed()
    {
        const QString first = m_scratch.filePath("a.jpg");
        const QString second = m_scratch.filePath("b.jpg");
        QVERIFY(writeFile(first, nearDuplicateJpeg(continuousTonePicture(11, { 400, 300 }), 0.9)));
        QVERIFY(writeFile(second, nearDuplicateJpeg(continuousTonePicture(12, { 400, 300 }), 0.9)));
        QTest::mouseClick(m_category, Qt::LeftButton);

        auto* text = new QMimeData;
        text->setText(QStringLiteral("只是文字"));
        const QList<QMimeData*> refused { test::urlData({ QUrl::fromLocalFile(first), QUrl::fromLocalFile(second) }),
                                          test::urlData({ QUrl(QStringLiteral("https://example.com/a.jpg")) }), text };
        // The three cases are more than one file, an address that is not local, and plain text.
        // None may be accepted or start a search.
        for (QMimeData* data : refused)
            QVERIFY(!test::dragAndDrop(m_view, data));
        QCOMPARE(m_search->state(), QStringLiteral("idle"));
        QVERIFY(!m_search->isBusy());

        // One local file on the results page is taken.
        QVERIFY(test::dragAndDrop(m_view, test::urlData({ QUrl::fromLocalFile(first) })));
        // The search starts during the drop itself, which lets the next drop meet a running one.
        QVERIFY(m_search->isBusy());
        // While it runs, a second drop is refused.
        QVERIFY(!test::dragAndDrop(m_view, test::urlData({ QUrl::fromLocalFile(second) })));
        // Waits for the running search to end before cleanup destroys the window.
        QTRY_VERIFY_WITH_TIMEOUT(!m_search->isBusy(), zoravi::test::HangGuardMs);
    }

private:
    // Succeeds only if the file opens and takes all the bytes, since write returns -1 or a smaller
    // count otherwise. The file is closed on return, so the caller can use it straight away.
    static bool writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    // Returns the first visible card whose row has exactly this name, or null, so it can be polled
    // while the cards are still being filled. Hidden cards are passed over.
    website::ResultCard* cardNamed(const QString& name) const
    {
        for (website::ResultCard* card : m_view->findChildren<website::ResultCard*>()) {
            if (card->isVisible() && card->row().value("name").toString() == name)
                return card;
        }
        return nullptr;
    }

    // Visible here means shown by Qt, so a card scrolled out of sight still counts.
    QList<website::ResultCard*> visibleCards() const
    {
        QList<website::ResultCard*> cards;
        for (website::ResultCard* card : m_view->findChildren<website::ResultCard*>()) {
            if (card->isVisible())
                cards.append(card);
        }
        return cards;
    }

    // The controller's website group of a row.
    website::Source sourceOf(const QJsonObject& row) const
    {
        // The key is worked out from the row by the same function for each comparison. A row
        // without a group gives a default Source.
        for (const website::Source& source : m_search->sources()) {
            if (source.key == website::sourceKey(row))
                return source;
        }
        return {};
    }

    // Finds the chip of a website, or null if there is none. The key must not be empty: a button
    // without the property reads as an empty string and would match.
    QPushButton* chipFor(const QString& key) const
    {
        for (QPushButton* button : m_panel->findChildren<QPushButton*>()) {
            if (button->property("sourceKey").toString() == key)
                return button;
        }
        return nullptr;
    }

    // Members are destroyed in reverse order, so the service, declared first, outlives the session
    // and the window that use it.
    test::AppAccountService m_account;
    // Holds the library's pictures for the whole run. The query images go to a separate folder, so
    // they never become part of the library.
    QTemporaryDir m_pictures;
    QTemporaryDir m_scratch;
    std::unique_ptr<test::WindowEnvironment> m_environment;
    std::unique_ptr<account::Session> m_session;
    // Kept as the base type the factory's result is stored in. A test that needs openDirectory
    // casts it to MainWindow.
    std::unique_ptr<QMainWindow> m_window;
    // This and the pointers below are owned by the window and are valid only between init and
    // cleanup.
    WorkflowCategories* m_categories = nullptr;
    WorkflowNav* m_nav = nullptr;
    QAbstractButton* m_category = nullptr;
    website::SearchController* m_search = nullptr;
    website::ResultsView* m_view = nullptr;
    website::SearchPanel* m_panel = nullptr;
};

// The moc output is included after this because the class with Q_OBJECT is declared in a source
// file and not in a header.
ZORAVI_TEST_MAIN(TestWebsiteWorkspace)
#include "tst_website_workspace.moc"
