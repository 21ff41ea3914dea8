// The image-search panel as the workspace drives it: chips and counts following the search state, the website and
// match filters with their signals, the tag search row, the upload area, and service names shown literally.
#include "support/test_main.h"
#include "support/tool_tip_text.h"
#include "website/result_records.h"
#include "website/search_panel.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace zoravi;
using website::SearchPanel;
using website::Source;
using test::shownToolTip;

namespace {

// The key is "website:" plus the name, which is why the filter signal for 汇图网 is expected to carry
// "website:汇图网". The numbers are total, match and similar in that order, and the last two need not
// add up to the total: 站酷 with 5, 2, 1 is valid input.
Source source(const QString& name, int count, int match = 0, int similar = 0)
{
    return Source { QStringLiteral("website:") + name, name, count, match, similar };
}

// The chips in grid order.
QList<QPushButton*> chips(SearchPanel& panel)
{
    QList<QPushButton*> found;
    for (QPushButton* button : panel.findChildren<QPushButton*>()) {
        // The upload, tag search and match filter buttons are push buttons too. Only chips carry
        // the sourceKey property, so it separates them without relying on object names.
        if (button->property("sourceKey").isValid())
            found.append(button);
    }
    // The chips must sit in the grid found here, because indexOf returns -1 for a widget the
    // layout does not hold and no position could be read for it.
    auto* grid = panel.findChild<QGridLayout*>();
    // findChildren follows the object tree, not the layout, so the tests sort before they use
    // indexes. Row is compared before column: (0, 2) comes before (1, 0). Both spans go into the
    // same variable because they are not used.
    std::sort(found.begin(), found.end(), [grid](QPushButton* a, QPushButton* b) {
        int ra, ca, rb, cb, span;
        grid->getItemPosition(grid->indexOf(a), &ra, &ca, &span, &span);
        grid->getItemPosition(grid->indexOf(b), &rb, &cb, &span, &span);
        return std::pair(ra, ca) < std::pair(rb, cb);
    });
    return found;
}

// The suffix is case-sensitive: "All" is capitalised, "match" and "similar" are not. A wrong
// suffix gives a null pointer, which callers use unchecked.
QPushButton* matchButton(SearchPanel& panel, const char* suffix)
{
    return panel.findChild<QPushButton*>(QStringLiteral("websiteMatchFilter") + QLatin1String(suffix));
}

// A picture with strong colour that varies from pixel to pixel, so that a greyed copy is easy to
// tell apart. At (100, 10) it is red 140, green 190 and blue 1000 % 256 = 232.
QImage colourImage()
{
    QImage image(120, 80, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(40 + x, 200 - y, (x * y) % 256));
    }
    return image;
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot it is named after. Each test builds its own panel, so no filter or count carries over.
class TestSearchPanel : public QObject {
    Q_OBJECT

private slots:
    void idlePanelShowsPlaceholderChips()
    {
        SearchPanel panel;
        const QList<QPushButton*> shown = chips(panel);
        // Without this check the loop below would pass on a panel that has no chips at all.
        QVERIFY(!shown.isEmpty());
        for (QPushButton* chip : shown) {
            QCOMPARE(chip->property("countLabel").toString(), QStringLiteral("—"));
            QCOMPARE(chip->property("hasResults").toBool(), false);
            QVERIFY(website::showsSourceButton(chip->property("sourceName").toString()));
        }
        // The total shows 0 while the chips show a dash: the dash means no count is known yet.
        QCOMPARE(matchButton(panel, "All")->text(), QStringLiteral("全部 0"));
        QVERIFY(matchButton(panel, "All")->isChecked());
        // Nothing to choose before the first state arrives.
        QSignalSpy choose(&panel, &SearchPanel::choose);
        panel.findChild<QPushButton*>("websiteUpload")->click();
        QVERIFY(choose.isEmpty());
    }

    // Only the label of a source with zero results depends on the status. Zero is shown as a
    // number just for a complete search; a running one shows "…", and partial and idle show "—".
    void countTextsFollowTheSearchState_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("emptyCount");
        QTest::newRow("running") << "running" << "…";
        QTest::newRow("complete") << "complete" << "0";
        QTest::newRow("partial") << "partial" << "—";
        QTest::newRow("idle") << "idle" << "—";
    }

    void countTextsFollowTheSearchState()
    {
        QFETCH(QString, status);
        QFETCH(QString, emptyCount);
        SearchPanel panel;
        // The running flag is derived from the status so that the two arguments agree. The source
        // with 5 results is the control, as its label must be the same in all four rows.
        panel.setState(status == QLatin1String("running"), true, QImage(),
                       { source("站酷", 5, 2, 1), source("汇图网", 0) }, status);
        const QList<QPushButton*> shown = chips(panel);
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown.at(0)->property("countLabel").toString(), QStringLiteral("5"));
        QCOMPARE(shown.at(0)->text(), QStringLiteral("站酷 5"));
        QVERIFY(shown.at(0)->property("hasResults").toBool());
        QCOMPARE(shown.at(1)->property("countLabel").toString(), emptyCount);
        QCOMPARE(shown.at(1)->text(), QStringLiteral("汇图网 ") + emptyCount);
        QCOMPARE(matchButton(panel, "All")->text(), QStringLiteral("全部 5"));
        QCOMPARE(matchButton(panel, "match")->text(), QStringLiteral("匹配 2"));
        QCOMPARE(matchButton(panel, "similar")->text(), QStringLiteral("相似 1"));
    }

    void websitesWithoutChipAreCountedButNotShown()
    {
        SearchPanel panel;
        panel.setState(false, true, QImage(), { source("站酷", 3, 1, 0), source("我图网", 4, 2, 2) },
                       QStringLiteral("complete"));
        // 我图网 gets no chip, yet its rows stay in the totals: 3 + 4 = 7 overall and 1 + 2 = 3
        // matches. Totals must therefore be summed over the sources, not over the chips.
        QCOMPARE(chips(panel).size(), 1);
        QCOMPARE(matchButton(panel, "All")->text(), QStringLiteral("全部 7"));
        QCOMPARE(matchButton(panel, "match")->text(), QStringLiteral("匹配 3"));
    }

    void chipAndMatchClicksSetTheFilters()
    {
        SearchPanel panel;
        panel.setState(false, true, QImage(),
                       { source("站酷", 6, 2, 3), source("汇图网", 4, 1, 1), source("瓦栏", 2, 0, 2) },
                       QStringLiteral("complete"));
        QSignalSpy filters(&panel, &SearchPanel::filter);
        QSignalSpy kinds(&panel, &SearchPanel::matchFilter);
        QList<QPushButton*> shown = chips(panel);

        // A website chosen: only its chip checked, "全部" no longer checked.
        QTest::mouseClick(shown.at(1), Qt::LeftButton);
        // takeFirst also removes the signal from the spy, so the later isEmpty and size checks see
        // only what came after it.
        QCOMPARE(filters.takeFirst().at(0).toString(), QStringLiteral("website:汇图网"));
        QVERIFY(shown.at(1)->isChecked());
        QVERIFY(!shown.at(0)->isChecked());
        QVERIFY(!matchButton(panel, "All")->isChecked());

        // "匹配" keeps the website and counts only its match rows.
        QTest::mouseClick(matchButton(panel, "match"), Qt::LeftButton);
        QCOMPARE(kinds.takeFirst().at(0).toString(), QStringLiteral("match"));
        QVERIFY(filters.isEmpty());
        QCOMPARE(panel.websiteFilter(), QStringLiteral("website:汇图网"));
        // The match and similar counts now come from 汇图网 alone, 1 and 1, while "全部" keeps the sum
        // over all websites, 6 + 4 + 2 = 12.
        QCOMPARE(matchButton(panel, "match")->text(), QStringLiteral("匹配 1"));
        QCOMPARE(matchButton(panel, "similar")->text(), QStringLiteral("相似 1"));
        QCOMPARE(matchButton(panel, "All")->text(), QStringLiteral("全部 12"));
        QVERIFY(matchButton(panel, "match")->isChecked());

        // The same chip again removes the website filter; "全部" stays unchecked while "匹配" is chosen.
        QTest::mouseClick(shown.at(1), Qt::LeftButton);
        // An empty string stands for no filter, in the signals as well as in the getters.
        QCOMPARE(filters.takeFirst().at(0).toString(), QString());
        QVERIFY(!shown.at(1)->isChecked());
        QVERIFY(!matchButton(panel, "All")->isChecked());
        // With the website filter gone the count covers all three sources again: 2 + 1 + 0 = 3.
        QCOMPARE(matchButton(panel, "match")->text(), QStringLiteral("匹配 3"));

        // "全部" clears the website filter first, then the match filter; a click on it leaves it checked.
        QTest::mouseClick(shown.at(2), Qt::LeftButton);
        // Drops the signal from choosing 瓦栏, so the size check below counts only what the click on
        // "全部" sends.
        filters.clear();
        QTest::mouseClick(matchButton(panel, "All"), Qt::LeftButton);
        QCOMPARE(filters.size(), 1);
        QCOMPARE(filters.takeFirst().at(0).toString(), QString());
        QCOMPARE(kinds.takeLast().at(0).toString(), QString());
        QVERIFY(matchButton(panel, "All")->isChecked());
        QVERIFY(!matchButton(panel, "match")->isChecked());
        QTest::mouseClick(matchButton(panel, "All"), Qt::LeftButton);
        QVERIFY(matchButton(panel, "All")->isChecked());
        for (QPushButton* chip : chips(panel))
            QVERIFY(!chip->isChecked());
    }

    void chipsAreRecreatedOnlyWhenTheirNumberChanges()
    {
        SearchPanel panel;
        panel.setState(true, true, QImage(), { source("站酷", 1), source("汇图网", 1) }, QStringLiteral("running"));
        QList<QPushButton*> before = chips(panel);
        // Checks the second chip, so the steps below can tell whether the check survives a
        // re-label and a rebuild.
        QTest::mouseClick(before.at(1), Qt::LeftButton);

        // Only counts change: the same chips, re-labelled, the check kept.
        panel.setState(true, true, QImage(), { source("站酷", 4), source("汇图网", 2) }, QStringLiteral("running"));
        // This compares pointers: the widgets themselves must be the same, in the same order, not
        // just equal in number.
        QCOMPARE(chips(panel), before);
        QCOMPARE(before.at(0)->property("countLabel").toString(), QStringLiteral("4"));
        QVERIFY(before.at(1)->isChecked());

        // One more website: new chips, the website filter kept and shown on its new chip.
        QPointer<QPushButton> old = before.at(0);
        panel.setState(true, true, QImage(), { source("站酷", 4), source("汇图网", 2), source("瓦栏", 1) },
                       QStringLiteral("running"));
        // QPointer turns null when the widget is deleted. QTRY_VERIFY keeps processing events
        // while it waits, so deferred deletion passes too. From here on the pointers in before
        // must not be used.
        QTRY_VERIFY(old.isNull());
        const QList<QPushButton*> after = chips(panel);
        QCOMPARE(after.size(), 3);
        QVERIFY(after.at(1)->isChecked());

        // Seven chips: rows of 3, 3 and 1.
        QList<Source> seven;
        for (const char* name : { "站酷", "汇图网", "瓦栏", "DFV", "Pinterest", "POP", "Freepik" })
            seven.append(source(QString::fromUtf8(name), 1));
        panel.setState(false, true, QImage(), seven, QStringLiteral("complete"));
        auto* grid = panel.findChild<QGridLayout*>();
        QList<int> perRow(3, 0);
        for (QPushButton* chip : chips(panel)) {
            int row, column, span;
            grid->getItemPosition(grid->indexOf(chip), &row, &column, &span, &span);
            // Keeps the index into perRow in range; a fourth row would fail here instead of
            // writing past the list.
            QVERIFY(row < 3);
            ++perRow[row];
        }
        QCOMPARE(perRow, QList<int>({ 3, 3, 1 }));
    }

    void resetFiltersEmptiesThemWithoutSignals()
    {
        SearchPanel panel;
        panel.setState(false, true, QImage(), { source("站酷", 2, 1, 1) }, QStringLiteral("complete"));
        QTest::mouseClick(chips(panel).at(0), Qt::LeftButton);
        QTest::mouseClick(matchButton(panel, "similar"), Qt::LeftButton);
        // The spies are created after the two clicks, so they can record only what resetFilters
        // sends.
        QSignalSpy filters(&panel, &SearchPanel::filter);
        QSignalSpy kinds(&panel, &SearchPanel::matchFilter);
        panel.resetFilters();
        QVERIFY(filters.isEmpty() && kinds.isEmpty());
        QCOMPARE(panel.websiteFilter(), QString());
        QCOMPARE(panel.matchFilterKind(), QString());
        QVERIFY(matchButton(panel, "All")->isChecked());
        QVERIFY(!chips(panel).at(0)->isChecked());
    }

    void tagSearchSendsTrimmedQueriesOnlyWhenReady()
    {
        SearchPanel panel;
        panel.show();
        QSignalSpy tags(&panel, &SearchPanel::tags);
        auto* query = panel.findChild<QLineEdit*>("websiteTagQuery");
        auto* button = panel.findChild<QPushButton*>("websiteTagSearch");
        QCOMPARE(query->maxLength(), 512);

        panel.setState(false, true, QImage(), {}, QStringLiteral("idle"));
        query->setText(QStringLiteral("   \t "));
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::keyClick(query, Qt::Key_Return);
        // Whitespace trims to nothing, and neither the button nor the Return key may send an empty
        // query.
        QVERIFY(tags.isEmpty());

        query->setText(QStringLiteral("  paisley 腰果花 "));
        QTest::keyClick(query, Qt::Key_Return);
        QCOMPARE(tags.size(), 1);
        QCOMPARE(tags.takeFirst().at(0).toString(), QStringLiteral("paisley 腰果花"));
        // The field keeps its text after a search, so the button sends the same query again. The
        // spy was emptied just before, so a size of 1 is this click alone.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(tags.size(), 1);

        // While a search runs (or signed out) the row is disabled and sends nothing.
        tags.clear();
        // The query text is still in the field, so the silence below comes from the running state
        // and not from an empty query.
        panel.setState(true, true, QImage(), {}, QStringLiteral("running"));
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::keyClick(query, Qt::Key_Return);
        QVERIFY(tags.isEmpty());

        panel.clearTagQuery();
        QCOMPARE(query->text(), QString());
    }

    void uploadAreaChoosesOnlyWhenReadyAndKeepsTheQueryInColour()
    {
        SearchPanel panel;
        panel.show();
        QSignalSpy choose(&panel, &SearchPanel::choose);
        auto* upload = panel.findChild<QPushButton*>("websiteUpload");

        panel.setState(false, false, QImage(), {}, QStringLiteral("idle"));
        QVERIFY(!upload->isEnabled());
        QVERIFY(!upload->toolTip().isEmpty());

        panel.setState(false, true, QImage(), {}, QStringLiteral("idle"));
        QVERIFY(upload->isEnabled());
        QCOMPARE(upload->text(), QStringLiteral("点击上传图片或拖放图片\n支持 Ctrl+V 粘贴"));
        QCOMPARE(upload->toolTip(), QStringLiteral("点击此处选图或换图，选图后自动搜索"));
        QTest::mouseClick(upload, Qt::LeftButton);
        QCOMPARE(choose.size(), 1);

        const QImage query = colourImage();
        panel.setState(true, true, query, {}, QStringLiteral("running"));
        // The upload button stays enabled during a search, so Qt does not block the click; the
        // panel itself must ignore it, and choose stays at 1.
        QVERIFY(upload->isEnabled());
        QCOMPARE(upload->text(), QString());
        QCOMPARE(upload->toolTip(), QStringLiteral("搜索中，请等待完成"));
        QCOMPARE(upload->iconSize(), QSize(220, 100));
        QTest::mouseClick(upload, Qt::LeftButton);
        QCOMPARE(choose.size(), 1);

        // The disabled-mode picture is the query itself, not a greyed copy.
        const QImage normal = upload->icon().pixmap(QSize(120, 80), QIcon::Normal).toImage();
        // When an icon has no picture of its own for the disabled mode, Qt makes a greyed one from
        // the normal picture, and the comparison below would fail.
        const QImage disabled = upload->icon().pixmap(QSize(120, 80), QIcon::Disabled).toImage();
        QCOMPARE(disabled, normal);
        // Equality alone would also hold if both pictures were grey. The source pixel here is
        // (140, 190, 232), with a saturation of about 101, well above the limit.
        QVERIFY(disabled.pixelColor(100, 10).saturation() > 40);
    }

    void serviceNamesShowLiterally()
    {
        SearchPanel panel;
        // The name mixes tags, an entity and a bare ampersand, so it would change visibly if it
        // were read as rich text or unescaped on the way.
        const QString name = QStringLiteral("<b>图库</b>&amp;<img src=x>");
        panel.setState(false, true, QImage(), { Source { QStringLiteral("library:7"), name, 3, 1, 0 } },
                       QStringLiteral("complete"));
        const QList<QPushButton*> shown = chips(panel);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.at(0)->property("sourceName").toString(), name);
        // The expected text contains the raw name, so the markup has to come through the tool tip
        // unchanged, followed by the count of 3.
        QCOMPARE(shownToolTip(shown.at(0)->toolTip()),
                 name + QStringLiteral("：本轮已返回 3 张，筛选不会补搜；再次点击可取消网站筛选"));
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included below it.
ZORAVI_TEST_MAIN(TestSearchPanel)
#include "tst_search_panel.moc"
