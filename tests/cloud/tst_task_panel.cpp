// The cloud task panel against a real controller fed by the scripted loopback server: the summary line per state
// group, the rows reconciled in place across polls (same row objects, selection kept, no selection signals), the
// row texts, the job buttons per state, the output line, the single save slot and a theme switch.
#include "cloud/controller.h"
#include "cloud/task_panel.h"

#include "cloud_fixtures.h"
#include "scripted_account.h"
#include "support/modal_user.h"
#include "support/test_main.h"
#include "support/theme_settings.h"

#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QDateTime>
#include <QFileDialog>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

using namespace zoravi;
using namespace zoravi::cloud;
using test::hexId;
using test::HttpRequest;
using test::jsonReply;
using test::ScriptedAccount;

namespace {

using zoravi::test::WorkerWaitMs;

// The number sets id, name and creation time together, so a higher n is a newer record: job 3 is
// created at 1700000003 and lists above job 2.
QJsonObject listedJob(int n, const QString& state, const QString& action = QStringLiteral("separation"))
{
    return { { "id", hexId(n) },
             { "state", state },
             { "action", action },
             { "created", 1700000000 + n },
             { "name", QStringLiteral("布样-%1.tif").arg(n) } };
}

}  // namespace

class TestTaskPanel : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_theme = std::make_unique<test::ThemeSettingsScope>(ui_theme::Dark);
        m_account = std::make_unique<ScriptedAccount>();
        QVERIFY(m_account->start());
        m_serverJobs = QJsonArray();
        // The handler reads m_serverJobs at each request, so poll() can change the list without
        // registering the route again.
        m_account->route("GET", "jobs", [this](const HttpRequest&) { return jsonReply({ { "jobs", m_serverJobs } }); });
        m_account->route("GET", "profiles", jsonReply({ { "profiles", QJsonArray() } }));
        m_controller = std::make_unique<Controller>(m_account->session(), nullptr, 600000);
        m_panel = std::make_unique<TaskPanel>(*m_controller);
        m_panel->resize(900, 320);
        QVERIFY(m_account->signIn(3));
        // Lets the refresh that follows the sign-in finish, so that each test starts from an idle
        // controller.
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRefreshing(), WorkerWaitMs);
        // The widgets are looked up by object name, so renaming them in the panel breaks every
        // test here.
        m_tree = m_panel->findChild<QTreeWidget*>("cloudPrintJobs");
        m_summary = m_panel->findChild<QPushButton*>("cloudTaskSummary");
        QVERIFY(m_tree && m_summary);
    }

    void cleanup()
    {
        // The panel refers to the controller, and the controller to the account's session, so they
        // are taken down in that order. Leaving it to the assignments in init() would replace the
        // account under a living controller.
        m_panel.reset();
        m_controller.reset();
        m_account.reset();
        m_theme.reset();
    }

    void emptyListCollapsed()
    {
        m_panel->setSeparationMode(true);
        // The part for records that need a look is left out entirely when its count is zero.
        QCOMPARE(m_summary->text(), QStringLiteral("分色任务：0项  ·  处理中 0  ·  等待 0  ·  已完成 0    ▴ 展开进度"));
        QVERIFY(!m_panel->isExpanded());
        QVERIFY(!m_tree->currentItem());
        QCOMPARE(m_panel->currentJobId(), QString());
        QVERIFY(button("刷新记录")->isEnabled());
        // These all act on a current record, and an empty list has none; refreshing needs no
        // record.
        for (const char* text : { "继续原任务", "取消任务", "保存全部结果", "打开结果目录", "查看已保存图片" })
            QVERIFY2(!button(text)->isEnabled(), text);

        // The summary button folds the pane out and in.
        m_summary->click();
        QVERIFY(m_panel->isExpanded());
        QVERIFY(m_summary->text().endsWith(QStringLiteral("    ▾ 收起")));
        m_summary->click();
        QVERIFY(!m_panel->isExpanded());
    }

    void summaryCountsPerGroup_data()
    {
        QTest::addColumn<QJsonArray>("jobs");
        QTest::addColumn<bool>("separation");
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("rows");

        // Failed and paused share the "need a look" group, giving 2, and the running one makes 1
        // in progress: together the total of 3.
        QTest::newRow("failed, paused, running")
            << QJsonArray { listedJob(1, "failed"), listedJob(2, "paused"), listedJob(3, "running") } << true << false
            << QStringLiteral("分色任务：3项  ·  处理中 1  ·  等待 0  ·  已完成 0  ·  需查看 2    ▴ 展开进度") << 3;
        // The groups add up to 0 + 1 + 1 = 2 while the total says 3; the cancelled record makes
        // the difference.
        QTest::newRow("cancelled counts in the total only, uploading waits")
            << QJsonArray { listedJob(1, "cancelled"), listedJob(2, "uploading"), listedJob(3, "completed") } << true << true
            << QStringLiteral("分色任务：3项  ·  处理中 0  ·  等待 1  ·  已完成 1    ▾ 收起") << 3;
        // An unrecognised state counts as waiting, so the record does not vanish from the groups.
        // Archiving counts as in progress and expired as needing a look.
        QTest::newRow("an unknown state waits")
            << QJsonArray { listedJob(1, "mystery"), listedJob(2, "archiving"), listedJob(3, "expired") } << true << false
            << QStringLiteral("分色任务：3项  ·  处理中 1  ·  等待 1  ·  已完成 0  ·  需查看 1    ▴ 展开进度") << 3;
        // The same three records as in the next row. The mode filters both the counts and the
        // rows, so the running separation shows up in neither.
        QTest::newRow("auto colour lists tables and adjustments, not separations")
            << QJsonArray { listedJob(1, "completed", "colors-profile"), listedJob(2, "queued", "colors-apply"),
                            listedJob(3, "running", "separation") }
            << false << false << QStringLiteral("调色任务：2项  ·  处理中 0  ·  等待 1  ·  已完成 1    ▴ 展开进度") << 2;
        QTest::newRow("separation mode leaves the others out")
            << QJsonArray { listedJob(1, "completed", "colors-profile"), listedJob(2, "queued", "colors-apply"),
                            listedJob(3, "running", "separation") }
            << true << false << QStringLiteral("分色任务：1项  ·  处理中 1  ·  等待 0  ·  已完成 0    ▴ 展开进度") << 1;
    }

    void summaryCountsPerGroup()
    {
        QFETCH(QJsonArray, jobs);
        QFETCH(bool, separation);
        QFETCH(bool, expanded);
        QFETCH(QString, summary);
        QFETCH(int, rows);
        m_panel->setSeparationMode(separation);
        // Set before the poll, so the folded rows show that the tree is filled even while the pane
        // is closed.
        m_panel->setExpanded(expanded);
        poll(jobs);
        QCOMPARE(m_summary->text(), summary);
        QCOMPARE(m_tree->topLevelItemCount(), rows);
        // The newest record is first and current when nothing was selected before.
        QCOMPARE(m_tree->currentItem(), m_tree->topLevelItem(0));
    }

    void rowsAreReconciledInPlace()
    {
        m_panel->setSeparationMode(true);
        poll({ listedJob(3, "queued"), listedJob(2, "queued"), listedJob(1, "running") });
        QCOMPARE(ids(), (QStringList { hexId(3), hexId(2), hexId(1) }));
        // These raw pointers are compared and read after later polls, which works only as long as
        // the panel reuses its items instead of rebuilding the tree.
        QTreeWidgetItem* second = m_tree->topLevelItem(1);
        QTreeWidgetItem* third = m_tree->topLevelItem(2);
        m_tree->setCurrentItem(second);
        QCOMPARE(m_panel->currentJobId(), hexId(2));
        // Created after the selection above, so it counts only signals caused by the polls.
        QSignalSpy selection(m_tree, &QTreeWidget::itemSelectionChanged);

        // Progress and a newer record: the rows stay the same objects, the selected one stays current.
        QJsonObject running = listedJob(2, "running");
        running.insert("progress", 40);
        // The new job 4 pushes the selected row from index 1 to index 2 while its state and
        // progress change in the same poll.
        poll({ listedJob(4, "queued"), listedJob(3, "queued"), running, listedJob(1, "completed") });
        QCOMPARE(ids(), (QStringList { hexId(4), hexId(3), hexId(2), hexId(1) }));
        QCOMPARE(m_tree->topLevelItem(2), second);
        QCOMPARE(m_tree->topLevelItem(3), third);
        QCOMPARE(m_tree->currentItem(), second);
        QCOMPARE(second->text(2), QStringLiteral("处理中"));
        QCOMPARE(second->text(3), QStringLiteral("40%"));
        QCOMPARE(third->text(2), QStringLiteral("已完成"));
        // Clearing and restoring the selection would look the same in the end but would emit here,
        // and listeners would react to a choice the user never made.
        QCOMPARE(selection.count(), 0);

        // A record that moves keeps its row and stays current.
        QJsonObject moved = running;
        // Later than every other creation time, so the record has to travel from index 2 to the
        // top.
        moved.insert("created", 1800000000);
        poll({ listedJob(4, "queued"), listedJob(3, "queued"), moved, listedJob(1, "completed") });
        // The server still lists the moved record third, so the order shown comes from the
        // creation time and not from the reply.
        QCOMPARE(ids(), (QStringList { hexId(2), hexId(4), hexId(3), hexId(1) }));
        QCOMPARE(m_tree->topLevelItem(0), second);
        QCOMPARE(m_tree->currentItem(), second);

        // The selected record leaves the list: its row goes and the first row becomes current.
        poll({ listedJob(4, "queued"), listedJob(3, "queued"), listedJob(1, "completed") });
        QCOMPARE(ids(), (QStringList { hexId(4), hexId(3), hexId(1) }));
        // The selected record is gone, so there is nothing to restore and the newest one takes
        // over.
        QCOMPARE(m_tree->currentItem(), m_tree->topLevelItem(0));
        QCOMPARE(m_tree->topLevelItem(2), third);
        QCOMPARE(m_panel->currentJobId(), hexId(4));
    }

    void rowTexts()
    {
        const qint64 created = 1700000000;
        QJsonObject labelled = listedJob(1, "completed", "colors-profile");
        labelled.insert("label", "春季面料");
        labelled.insert("progress", 100);
        // The fraction must not push the time into the next second: 1700000000.9876 becomes
        // 1700000000987 ms and still shows second 1700000000.
        labelled.insert("created", created + 0.9876);
        labelled.insert("message", "完成");
        QJsonObject fractional = listedJob(2, "weird-state", "colors-apply");
        // Not a whole number, so it is shown as 0% and not rounded to 12% or 13%.
        fractional.insert("progress", 12.5);
        // Without a creation time the record counts as made at the epoch, which is also the date
        // its row shows.
        fractional.remove("created");
        QJsonObject textual = listedJob(3, "failed", "something-else");
        // A number sent as text is not converted, so this row shows 0% as well.
        textual.insert("progress", "80");
        // No mode is set in this test, so the panel's initial one applies; it lists every action
        // except separations, including the unknown one.
        poll({ textual, fractional, labelled });

        const QTreeWidgetItem* row = item(hexId(1));
        QCOMPARE(row->text(0), QStringLiteral("春季面料"));
        QCOMPARE(row->toolTip(0), QStringLiteral("春季面料"));
        QCOMPARE(row->text(1), QStringLiteral("生成校正表"));
        QCOMPARE(row->text(2), QStringLiteral("已完成"));
        QCOMPARE(row->toolTip(2), QStringLiteral("完成"));
        QCOMPARE(row->foreground(2).color(), QColor::fromString(ui_theme::colors().statusSuccess));
        QCOMPARE(row->text(3), QStringLiteral("100%"));
        QCOMPARE(row->text(4), QDateTime::fromMSecsSinceEpoch(created * 1000 + 987).toString("yyyy-MM-dd HH:mm:ss"));

        row = item(hexId(2));
        QCOMPARE(row->text(0), QStringLiteral("布样-2.tif"));
        QCOMPARE(row->text(1), QStringLiteral("调色"));
        // An unknown state is shown as received, in the muted colour, so a state added on the
        // service stays readable.
        QCOMPARE(row->text(2), QStringLiteral("weird-state"));
        QCOMPARE(row->foreground(2).color(), QColor::fromString(ui_theme::colors().muted));
        QCOMPARE(row->text(3), QStringLiteral("0%"));
        QCOMPARE(row->text(4), QDateTime::fromMSecsSinceEpoch(0).toString("yyyy-MM-dd HH:mm:ss"));

        row = item(hexId(3));
        // An action without a name of its own falls back to the text used for colour adjustments.
        QCOMPARE(row->text(1), QStringLiteral("调色"));
        QCOMPARE(row->text(2), QStringLiteral("失败"));
        QCOMPARE(row->text(3), QStringLiteral("0%"));
    }

    void stateTable_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("save");
        // The state doubles as the name of the data row, so a failure report names it directly.
        const auto row = [](const char* state, const char* text, bool resume, bool cancel, bool save) {
            QTest::newRow(state) << QString::fromLatin1(state) << QString::fromUtf8(text) << resume << cancel << save;
        };
        row("creating", "准备中", false, true, false);
        // Uploading and paused are the only states that offer continuing, since both may still
        // depend on this computer.
        row("uploading", "上传中", true, true, false);
        row("queued", "排队中", false, true, false);
        row("running", "处理中", false, true, false);
        row("archiving", "保存结果中", false, true, false);
        // Only a completed record offers saving, and there is nothing left to cancel.
        row("completed", "已完成", false, false, true);
        row("failed", "失败", false, false, false);
        row("uncertain", "待核对", false, true, false);
        row("cancelled", "已取消", false, false, false);
        row("expired", "已过期", false, false, false);
        row("paused", "待继续", true, true, false);
        // States are compared case-sensitively. This one counts as unknown: the raw text is shown,
        // cancelling stays possible and saving is not offered.
        row("Completed", "Completed", false, true, false);
    }

    void stateTable()
    {
        QFETCH(QString, state);
        QFETCH(QString, text);
        QFETCH(bool, resume);
        QFETCH(bool, cancel);
        QFETCH(bool, save);
        m_panel->setSeparationMode(true);
        poll({ listedJob(1, state) });
        // Both the shared lookup and the table cell are checked, so the two cannot drift apart.
        QCOMPARE(stateText(state), text);
        QCOMPARE(m_tree->topLevelItem(0)->text(2), text);
        QCOMPARE(button("继续原任务")->isEnabled(), resume);
        QCOMPARE(button("取消任务")->isEnabled(), cancel);
        QCOMPARE(button("保存全部结果")->isEnabled(), save);
        // Nothing has been saved in this test, so opening a folder or an image stays off even for
        // a completed record.
        QVERIFY(!button("打开结果目录")->isEnabled());
        QVERIFY(!button("查看已保存图片")->isEnabled());
    }

    void outputLine()
    {
        QJsonObject withOutputs = listedJob(1, "completed", "colors-apply");
        withOutputs.insert("message", "");
        // The sizes cover both units and the precision: 1048576 bytes are 1.00 MB, 524288 are 512
        // KB, and 3100 / 1024 = 3.027 is cut to 3.02 and not rounded to 3.03. Three digits are
        // kept in each case.
        withOutputs.insert("outputs", QJsonArray { QJsonObject { { "name", "a.tif" }, { "size", 1048576 } },
                                                   QJsonObject { { "name", "b.tif" }, { "size", 524288 } },
                                                   QJsonObject { { "name", "c.json" }, { "size", 3100 } } });
        QJsonObject withPoints = listedJob(2, "completed", "colors-profile");
        withPoints.insert("message", "拟合完成");
        withPoints.insert("result", QJsonObject { { "points", 37 } });
        QJsonObject badPoints = listedJob(3, "completed", "colors-profile");
        // A count that is not a number has to show as 0 without dropping that part of the line.
        badPoints.insert("result", QJsonObject { { "points", "many" } });
        poll({ badPoints, withPoints, withOutputs });

        auto* output = outputLabel();
        m_tree->setCurrentItem(item(hexId(1)));
        // Each output is preceded by three spaces, so a line with an empty message starts with
        // them.
        QCOMPARE(output->toolTip(), QStringLiteral("   a.tif · 1.00 MB   b.tif · 512 KB   c.json · 3.02 KB"));
        m_tree->setCurrentItem(item(hexId(2)));
        QCOMPARE(output->toolTip(), QStringLiteral("拟合完成   拟合色块：37"));
        m_tree->setCurrentItem(item(hexId(3)));
        QCOMPARE(output->toolTip(), QStringLiteral("   拟合色块：0"));

        // A narrow panel elides the line; the tool tip keeps all of it.
        m_tree->setCurrentItem(item(hexId(1)));
        m_panel->resize(140, 320);
        // Called directly because the panel is never shown in this test, and Qt holds back the
        // resize event of a hidden widget until it is shown.
        m_panel->updateDetails();
        QVERIFY(output->text() != output->toolTip());
        // U+2026 is the single ellipsis character that Qt's text eliding puts in.
        QVERIFY(output->text().endsWith(QChar(0x2026)));
    }

    // While one save waits for its tickets, no other completed job offers a save; cancelling the folder chooser
    // starts nothing.
    void oneSaveAtATime()
    {
        // The answer is kept back, so the first save stays unfinished for the rest of the test.
        m_account->route("POST", "jobs/" + hexId(2).toLatin1() + "/download-tickets",
                         test::held(jsonReply({ { "files", QJsonArray() } })));
        m_panel->setSeparationMode(true);
        poll({ listedJob(2, "completed"), listedJob(1, "completed") });
        m_tree->setCurrentItem(item(hexId(2)));
        QVERIFY(button("保存全部结果")->isEnabled());

        test::ModalUser user;
        // No action has been queued for the dialog yet, so this first chooser is dismissed without
        // a folder.
        button("保存全部结果")->click();
        QCOMPARE(user.fileDialogs, (QStringList { QStringLiteral("选择结果保存位置") }));
        QVERIFY(!m_controller->isBusy());

        QTemporaryDir target;
        // Queued before the click, because the click does not return until the chooser has closed.
        user.then([&](QWidget* modal) {
            test::ModalUser::typeAndAccept(qobject_cast<QFileDialog*>(modal), target.path());
        });
        button("保存全部结果")->click();
        QVERIFY(m_controller->isBusy());
        // Makes sure the save has reached the service before the list is polled again, so the
        // checks below run in the middle of it.
        QTRY_COMPARE_WITH_TIMEOUT(m_account->cloudRequests("POST", "jobs/" + hexId(2).toLatin1() + "/download-tickets").size(),
                                  1, WorkerWaitMs);
        // Polling updates the rows and buttons, and must not free the save slot while the first
        // save is still waiting.
        poll({ listedJob(2, "completed"), listedJob(1, "completed") });
        QVERIFY(!button("保存全部结果")->isEnabled());
        m_tree->setCurrentItem(item(hexId(1)));
        // The slot belongs to the controller and not to a record, so another completed job cannot
        // start a save either.
        QVERIFY(!button("保存全部结果")->isEnabled());
        QVERIFY(!button("打开结果目录")->isEnabled());
    }

    void actionsGoToTheController()
    {
        m_account->route("POST", "jobs/" + hexId(1).toLatin1() + "/cancel", jsonReply({}));
        m_panel->setSeparationMode(true);
        poll({ listedJob(1, "queued"), listedJob(2, "paused") });
        // The panel only announces a resume with the job id; cancelling, in contrast, leads to a
        // request that the account can observe.
        QSignalSpy resume(m_panel.get(), &TaskPanel::resumeRequested);
        m_tree->setCurrentItem(item(hexId(2)));
        button("继续原任务")->click();
        QCOMPARE(resume.count(), 1);
        QCOMPARE(resume.first().first().toString(), hexId(2));

        m_tree->setCurrentItem(item(hexId(1)));
        button("取消任务")->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_account->cloudRequests("POST", "jobs/" + hexId(1).toLatin1() + "/cancel").size(), 1,
                                  WorkerWaitMs);

        const int before = int(m_account->cloudRequests("GET", "jobs").size());
        // A refresh may still be running at this point; waiting for it keeps the click from
        // falling into that cycle.
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRefreshing(), WorkerWaitMs);
        button("刷新记录")->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_account->cloudRequests("GET", "jobs").size() > before, WorkerWaitMs);
    }

    void themeSwitchRecoloursAndKeepsTheSelection()
    {
        m_panel->setSeparationMode(true);
        poll({ listedJob(2, "completed"), listedJob(1, "running") });
        m_tree->setCurrentItem(item(hexId(1)));
        auto* pane = m_panel->findChild<QWidget*>("cloudTaskDetails");
        QVERIFY(pane->styleSheet().contains(ui_theme::colors(ui_theme::Dark).panel));
        ui_theme::controller()->setTheme(ui_theme::Light);
        // The new style may arrive only after the event loop has run, so this check retries; once
        // it passes, the row colours are compared directly.
        QTRY_VERIFY(pane->styleSheet().contains(ui_theme::colors(ui_theme::Light).panel));
        QCOMPARE(item(hexId(2))->foreground(2).color(),
                 QColor::fromString(ui_theme::colors(ui_theme::Light).statusSuccess));
        // The status colours are stored on the items and do not come from the style sheet, so they
        // have to be set again for the new theme.
        QCOMPARE(item(hexId(1))->foreground(2).color(), QColor::fromString(ui_theme::colors(ui_theme::Light).accent));
        QCOMPARE(m_panel->currentJobId(), hexId(1));
    }

private:
    // One polling cycle with the given server list; the panel is rebuilt from the controller's records.
    void poll(const QJsonArray& jobs)
    {
        m_serverJobs = jobs;
        // A refresh already under way could still deliver the previous list, so it has to end
        // before the new one starts.
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRefreshing(), WorkerWaitMs);
        // Both conditions are needed below: an idle controller alone would pass before the refresh
        // has begun, and a new profiles request alone would pass before its reply has been
        // handled.
        const int before = int(m_account->cloudRequests("GET", "profiles").size());
        m_controller->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRefreshing()
                                     && m_account->cloudRequests("GET", "profiles").size() > before,
                                 WorkerWaitMs);
        // Expects every listed job to become one record, so callers must pass distinct ids that
        // the controller accepts.
        QCOMPARE(m_controller->records().size(), jobs.size());
    }

    QStringList ids() const
    {
        // Column 0 keeps the job id under Qt::UserRole; the visible text is a name or label and
        // need not be unique.
        QStringList list;
        for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
            list.append(m_tree->topLevelItem(i)->data(0, Qt::UserRole).toString());
        return list;
    }

    QTreeWidgetItem* item(const QString& id) const
    {
        // Searches by id because row positions follow the creation time. The result is null when
        // the job is not listed in the current mode.
        for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
            if (m_tree->topLevelItem(i)->data(0, Qt::UserRole).toString() == id)
                return m_tree->topLevelItem(i);
        return nullptr;
    }

    QPushButton* button(const char* text) const
    {
        // Buttons are found by their visible text, so rewording one in the panel also means
        // changing it here.
        for (QPushButton* candidate : m_panel->findChildren<QPushButton*>())
            if (candidate->text() == QString::fromUtf8(text))
                return candidate;
        // Aborts the run, which is why no return follows: a misspelt text stops here and never
        // reaches a caller as a null button.
        qFatal("no button %s", text);
    }

    QLabel* outputLabel() const
    {
        // The single line under the tree: the pane's second label.
        return m_panel->findChild<QWidget*>("cloudTaskDetails")
            ->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)
            .value(1);
    }

    // Declared in order of dependence, so that the reverse destruction order matches the one in
    // cleanup().
    std::unique_ptr<test::ThemeSettingsScope> m_theme;
    std::unique_ptr<ScriptedAccount> m_account;
    std::unique_ptr<Controller> m_controller;
    std::unique_ptr<TaskPanel> m_panel;
    // Owned by the panel and fetched anew in init(); after cleanup() it no longer points to a
    // living widget.
    QTreeWidget* m_tree = nullptr;
    QPushButton* m_summary = nullptr;
    // The list the fake service currently returns; a change becomes visible to the panel only
    // through the next refresh.
    QJsonArray m_serverJobs;
};

ZORAVI_TEST_MAIN(TestTaskPanel)
#include "tst_task_panel.moc"
