// The results page on its own: paging of the filtered selection, the page-size choice of tag searches and the
// service's display batch of image searches, the status line, the pager's narrow layout, and previews closed by
// the match filter. The services are real but signed out, so nothing is fetched.
#include "account/session.h"
#include "support/test_main.h"
#include "website/download_controller.h"
#include "website/preview_dialog.h"
#include "website/result_card.h"
#include "website/results_view.h"
#include "website/results_viewport.h"
#include "website/thumbnail_loader.h"
#include "website/thumbnail_transport.h"

#include <QComboBox>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>


#include <memory>

using namespace zoravi;
using website::ResultsView;

namespace {

// Two different search ids. Passing the same id again stands for another poll of one search, and a
// different id for a new search.
const QString searchA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString searchB = QStringLiteral("fedcba9876543210fedcba9876543210");

// n rows of one website; every third a match and every fifth (not a match) similar when `kinds` is set.
QJsonArray makeRows(int n, const QString& library = QStringLiteral("站酷"), bool kinds = false, int first = 0)
{
    // The refs run on from `first`, so two arrays can be joined without repeating one: 60 rows
    // followed by 20 with first = 60 give r0 to r79.
    QJsonArray rows;
    for (int i = first; i < first + n; ++i) {
        QJsonObject row { { "ref", QStringLiteral("r%1").arg(i) },
                          { "name", QStringLiteral("图案 %1.jpg").arg(i) },
                          { "library_name", library } };
        // The match comes first, so rows divisible by both, such as 0 and 15, are matches. Of 12
        // rows, 0, 3, 6 and 9 are matches, and 5 and 10 are similar.
        if (kinds && i % 3 == 0)
            row.insert("match_type", "match");
        else if (kinds && i % 5 == 0)
            row.insert("match_type", "similar");
        rows.append(row);
    }
    return rows;
}

QJsonArray concat(QJsonArray a, const QJsonArray& b)
{
    for (const QJsonValue& value : b)
        a.append(value);
    return a;
}

// The reply of an image search, with the batch size in the place where displayBatchSize looks for
// it.
QJsonObject batchReply(int batch)
{
    return QJsonObject { { "search_kind", "image" },
                         { "search_settings", QJsonObject { { "display_batch_size", batch } } } };
}

}  // namespace

// Every test gets its own session, loader, download controller and view from init. Expectations on
// texts and pages use the QTRY macros, because the view may show a new selection only after the
// event loop has run.
class TestResultsView : public QObject {
    Q_OBJECT

private slots:
    // The order follows the references: the loader and the download controller refer to the
    // session, and the view refers to both of them.
    void init()
    {
        m_session = std::make_unique<account::Session>(nullptr, m_dir.filePath("session.dpapi"),
                                                       QUrl(QStringLiteral("http://127.0.0.1:9")), 1000);
        // The CDN stand-in address is closed: nothing leaves the machine.
        website::ThumbnailNetwork network;
        network.endpoints.thumbnailHost = QStringLiteral("127.0.0.1");
        m_loader = std::make_unique<website::ThumbnailLoader>(*m_session, nullptr, network);
        m_downloads = std::make_unique<website::DownloadController>(*m_session, nullptr, nullptr, QUrl(),
                                                                    m_dir.filePath("downloads"));
        m_view = std::make_unique<ResultsView>(*m_loader, *m_downloads);
        m_view->resize(900, 700);
        m_view->show();
        // Later tests click on widgets and ask whether they are visible, and both need the window
        // to be really on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), zoravi::test::HangGuardMs));
    }

    // Runs against the order of init, so nothing outlives what it refers to. Without it, the next
    // init would replace the session first, under a loader and a download controller that still
    // use it.
    void cleanup()
    {
        m_view.reset();
        m_downloads.reset();
        m_loader.reset();
        m_session.reset();
    }

    void emptySearchShowsOneEmptyPage()
    {
        // No rows still make one page, so the page number always has a valid value and the spin
        // box is held at 1.
        QTRY_COMPARE(info(), QStringLiteral("/ 1 页 · 0 张"));
        QCOMPARE(spin()->minimum(), 1);
        QCOMPARE(spin()->maximum(), 1);
        QVERIFY(!previous()->isEnabled());
        QVERIFY(!next()->isEnabled());
        // The default page size is the same 54 that displayBatchSize gives when a reply names
        // none.
        QCOMPARE(pageSize()->currentData().toInt(), 54);
    }

    void pagesFollowTheSelection()
    {
        // One row more than a page holds: 55 rows at 54 per page make 2 pages.
        m_view->setResults(searchA, makeRows(55), QImage());
        m_view->applyReply(batchReply(54));
        QTRY_COMPARE(info(), QStringLiteral("/ 2 页 · 55 张"));
        QVERIFY(!previous()->isEnabled());
        QVERIFY(next()->isEnabled());

        QTest::mouseClick(next(), Qt::LeftButton);
        QTRY_COMPARE(spin()->value(), 2);
        QCOMPARE(m_view->page(), 2);
        QVERIFY(previous()->isEnabled());
        QVERIFY(!next()->isEnabled());
        // Page 2 holds the one last row.
        QTRY_VERIFY(refsInWindow() == QStringList { QStringLiteral("r54") });

        // The spin box is a page choice too.
        spin()->setValue(1);
        QTRY_VERIFY(refsInWindow().contains(QStringLiteral("r0")));
        QCOMPARE(m_view->page(), 1);
    }

    void filtersResetThePageAndNewPollsClampIt()
    {
        // A tag search is paged by the user's choice: 18 per page.
        m_view->applyReply(QJsonObject { { "search_kind", "tags" } });
        // The item is looked up by its number and not by its text, so the wording of the box can
        // change without touching the test.
        pageSize()->setCurrentIndex(pageSize()->findData(18));
        // 60 + 20 = 80 rows. Four pages of 18 hold 72, so the last 8 need a fifth page.
        const QJsonArray rows = concat(makeRows(60, QStringLiteral("站酷")), makeRows(20, QStringLiteral("汇图网"), false, 60));
        m_view->setResults(searchA, rows, QImage());
        QTRY_COMPARE(info(), QStringLiteral("/ 5 页 · 80 张"));
        spin()->setValue(3);
        QTRY_COMPARE(m_view->page(), 3);

        // A website filter leaves 20 rows: back to page 1 of 2.
        m_view->setWebsiteFilter(QStringLiteral("website:汇图网"));
        QTRY_COMPARE(info(), QStringLiteral("/ 2 页 · 20 张"));
        QCOMPARE(m_view->page(), 1);

        // Without the filter on page 5, a poll that shrinks the rows clamps to the new last page.
        m_view->setWebsiteFilter(QString());
        QTRY_COMPARE(info(), QStringLiteral("/ 5 页 · 80 张"));
        spin()->setValue(5);
        QTRY_COMPARE(m_view->page(), 5);
        // The same search id, so this is a further poll and the page isn't reset. 40 rows at 18
        // per page make 3 pages, and page 5 becomes page 3.
        m_view->setResults(searchA, makeRows(40), QImage());
        QTRY_COMPARE(info(), QStringLiteral("/ 3 页 · 40 张"));
        QCOMPARE(m_view->page(), 3);
        // The spin box must follow the clamped page, or it would show a page that no longer
        // exists.
        QCOMPARE(spin()->value(), 3);
        QVERIFY(!next()->isEnabled());

        // An unknown match kind is ignored; "match" filters.
        m_view->setResults(searchA, makeRows(40, QStringLiteral("站酷"), true), QImage());
        QTRY_COMPARE(info(), QStringLiteral("/ 3 页 · 40 张"));
        m_view->setMatchFilter(QStringLiteral("bogus"));
        m_view->setMatchFilter(QStringLiteral("match"));
        // Of the rows 0 to 39, those divisible by 3 are 0, 3, and so on to 39: 14 rows, which fit
        // on one page of 18.
        QTRY_COMPARE(info(), QStringLiteral("/ 1 页 · 14 张"));
        QCOMPARE(m_view->page(), 1);
    }

    void pageSizeFollowsTheSearchKind()
    {
        // Tag search: the box is offered and keeps the user's choice.
        m_view->applyReply(QJsonObject { { "search_kind", "tags" } });
        QVERIFY(pageSize()->isVisible());
        pageSize()->setCurrentIndex(pageSize()->findData(36));
        // Replies come again with each poll, so a repeated one must not put the user's 36 back to
        // the default.
        m_view->applyReply(QJsonObject { { "search_kind", "tags" } });
        QCOMPARE(pageSize()->currentData().toInt(), 36);

        // An image search with a batch of 60: a new "每批" item, chosen and hidden; pages of 60.
        const int items = pageSize()->count();
        m_view->setResults(searchA, makeRows(130), QImage());
        m_view->applyReply(batchReply(60));
        // The batch size comes from the service, so the user is offered no choice. The hidden box
        // still holds the value that the paging uses.
        QVERIFY(!pageSize()->isVisible());
        QCOMPARE(pageSize()->count(), items + 1);
        QCOMPARE(pageSize()->currentText(), QStringLiteral("每批 60 张"));
        // 130 rows at 60 per page: 60 + 60 + 10, so 3 pages.
        QTRY_COMPARE(info(), QStringLiteral("/ 3 页 · 130 张"));

        // A later search with a batch of 54 takes the existing "每页" item; the 60 item stays.
        m_view->setResults(searchB, makeRows(130), QImage());
        m_view->applyReply(batchReply(54));
        // 130 rows make 3 pages with 54 as well as with 60, so the page line can't tell the two
        // sizes apart. The text of the chosen item does.
        QCOMPARE(pageSize()->currentText(), QStringLiteral("每页 54 张"));
        QCOMPARE(pageSize()->count(), items + 1);
        QTRY_COMPARE(info(), QStringLiteral("/ 3 页 · 130 张"));
        // No batch in the reply means 54 as well.
        m_view->applyReply(QJsonObject { { "search_kind", "image" } });
        QCOMPARE(pageSize()->currentData().toInt(), 54);
    }

    void statusLineComposition_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("timing");
        QTest::addColumn<QString>("shown");
        // While the search runs, its own progress text is left out and only the timing is shown.
        QTest::newRow("running, searching text hidden") << true << "搜索中，已找到 3 张" << "用时 2.1 秒" << "用时 2.1 秒";
        // Any other text is kept, in front of the timing and separated from it by two spaces.
        QTest::newRow("running, other text first") << true << "网络较慢，正在重试" << "用时 2.1 秒"
                                                   << "网络较慢，正在重试  用时 2.1 秒";
        // A running search never leaves the line empty; with neither text nor timing it shows this
        // fallback.
        QTest::newRow("running, nothing") << true << "" << "" << "搜索中.....";
        QTest::newRow("running, text only") << true << "正在上传" << "" << "正在上传";
        QTest::newRow("ended with text") << false << "搜索完成" << "用时 9.0 秒" << "搜索完成  用时 9.0 秒";
        QTest::newRow("ended, timing only") << false << "" << "用时 9.0 秒" << "用时 9.0 秒";
        // The tags must appear as typed. A label that guesses its format would show the word in
        // bold.
        QTest::newRow("markup literally") << false << "<b>失败</b>" << "" << "<b>失败</b>";
    }

    void statusLineComposition()
    {
        QFETCH(bool, running);
        QFETCH(QString, status);
        QFETCH(QString, timing);
        QFETCH(QString, shown);
        m_view->setTiming(timing);
        m_view->setStatus(status, running);
        // Read without waiting: the two setters above must have updated the label by the time they
        // return.
        QCOMPARE(statusLabel()->text(), shown);
        QVERIFY(statusLabel()->isVisible());
        // Status text can contain anything, so the label has to be fixed to plain text and not
        // left to detect markup.
        QCOMPARE(statusLabel()->textFormat(), Qt::PlainText);
    }

    void statusLineHiddenOverGroupedResults()
    {
        // Of these 30 rows 10 are matches and 4 are similar (5, 10, 20 and 25), so the selection
        // is grouped by kind. One page of 54 holds them all.
        m_view->setResults(searchA, makeRows(30, QStringLiteral("站酷"), true), QImage());
        QTRY_COMPARE(info(), QStringLiteral("/ 1 页 · 30 张"));
        // With the search ended and neither text nor timing to show, the line is hidden and takes
        // no room above the results.
        m_view->setStatus(QString(), false);
        QVERIFY(statusLabel()->isHidden());
        // Grouped: the match rows come first.
        QCOMPARE(m_view->selection().first().toObject().value("match_type").toString(), QStringLiteral("match"));
    }

    void pagerStacksWhenNarrow()
    {
        // The way up goes from the box to its group and then to the pager, whose layout must be a
        // grid. Another widget put in between would break this lookup.
        auto* grid = qobject_cast<QGridLayout*>(pageSize()->parentWidget()->parentWidget()->layout());
        QVERIFY(grid);
        QWidget* group = pageSize()->parentWidget();
        int row, column, span;
        // 519 is the widest narrow layout, with the group in row 1, column 0. One pixel more puts
        // it beside the rest, in row 0, column 1.
        m_view->resize(519, 600);
        QTRY_VERIFY(m_view->width() == 519);
        // getItemPosition needs four addresses. The two spans are of no interest here and share
        // one variable.
        grid->getItemPosition(grid->indexOf(group), &row, &column, &span, &span);
        QCOMPARE(std::pair(row, column), std::pair(1, 0));
        m_view->resize(520, 600);
        QTRY_VERIFY(m_view->width() == 520);
        grid->getItemPosition(grid->indexOf(group), &row, &column, &span, &span);
        QCOMPARE(std::pair(row, column), std::pair(0, 1));
    }

    void matchFilterClosesPreviewsWebsiteFilterDoesNot()
    {
        m_view->setResults(searchA, makeRows(12, QStringLiteral("站酷"), true), QImage());
        QTRY_COMPARE(info(), QStringLiteral("/ 1 页 · 12 张"));
        auto* viewport = m_view->viewport();
        // The card may be made only after the event loop has run, so the test waits until it
        // exists and is visible before it clicks.
        QTRY_VERIFY(viewport->cardFor(QStringLiteral("r0")) && viewport->cardFor(QStringLiteral("r0"))->isVisible());
        QTest::mouseClick(viewport->cardFor(QStringLiteral("r0"))->findChild<QPushButton*>("websiteResultImage"),
                          Qt::LeftButton);
        // A QPointer turns null when the dialog is deleted, so the test can go on asking about it
        // after it has been closed.
        QPointer<website::PreviewDialog> dialog = m_view->findChild<website::PreviewDialog*>();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->index(), 0);
        // Window modality blocks input to the window of the view but not to other windows of the
        // program. The calls below reach the view directly and are not held up by it.
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);

        // All twelve rows are from 站酷, so this filter keeps every row and the preview's row
        // remains in the selection.
        m_view->setWebsiteFilter(QStringLiteral("website:站酷"));
        QTRY_COMPARE(info(), QStringLiteral("/ 1 页 · 12 张"));
        QVERIFY(dialog && dialog->isVisible());
        // The preview shows r0, a match, which this filter removes; only r5 and r10 are left.
        m_view->setMatchFilter(QStringLiteral("similar"));
        // Both outcomes count as closed: a dialog that has been deleted and one that is merely
        // hidden.
        QTRY_VERIFY(dialog.isNull() || !dialog->isVisible());

    }

private:
    // These accessors look the widgets up by object name on every call, because init builds a new
    // view for each test. Renaming an object in the view makes findChild return null, and the test
    // would then crash instead of failing.
    QString info() const { return m_view->findChild<QLabel*>("websitePageInfo")->text(); }
    QLabel* statusLabel() const { return m_view->findChild<QLabel*>("websiteSearchStatus"); }
    QSpinBox* spin() const { return m_view->findChild<QSpinBox*>("websitePage"); }
    QComboBox* pageSize() const { return m_view->findChild<QComboBox*>("websitePageSize"); }
    QPushButton* previous() const { return m_view->findChild<QPushButton*>("websitePreviousPage"); }
    QPushButton* next() const { return m_view->findChild<QPushButton*>("websiteNextPage"); }
    // Gives the refs of the rows the viewport holds at present, in their order, so a test can tell
    // which page is shown.
    QStringList refsInWindow() const
    {
        QStringList refs;
        for (const QJsonValue& row : m_view->viewport()->windowRows())
            refs.append(row.toObject().value("ref").toString());
        return refs;
    }

    // Members are destroyed in reverse order, so the folder, declared first, goes last, after the
    // services that were given paths inside it.
    QTemporaryDir m_dir;
    std::unique_ptr<account::Session> m_session;
    std::unique_ptr<website::ThumbnailLoader> m_loader;
    std::unique_ptr<website::DownloadController> m_downloads;
    std::unique_ptr<ResultsView> m_view;
};

ZORAVI_TEST_MAIN(TestResultsView)
#include "tst_results_view.moc"
