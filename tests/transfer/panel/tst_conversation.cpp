// The conversation view of one computer against a scripted transfer service whose task records the test sets:
// which tasks each list shows, the order of rows and batches, rows and their widgets kept across rebuilds, the
// selection and scroll position, the status tool tips, and a batch file written only when a task is new.
#include "controller_rig.h"
#include "transfer/engine/controller.h"
#include "transfer/panel/conversation.h"
#include "transfer/panel/conversation_delegate.h"
#include "transfer/panel/conversation_list.h"
#include "transfer/payload/file.h"
#include "transfer/panel/history_item.h"
#include "transfer/panel/status_texts.h"
#include "transfer/panel/task_actions.h"
#include "support/contrast_ratio.h"
#include "support/drawn_texts.h"
#include "support/test_main.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <cmath>
#include <memory>
#include <sys/stat.h>

using namespace zoravi;
using namespace zoravi::test;
using transfer::Conversation;

namespace {

const QString rigOwn = ControllerRig::ownId;
const QString rigPeer = ControllerRig::peerId;
const QString other = QStringLiteral("dddddddddddddddddddddddddddddddd");
// Seconds; a whole hour a few hours back, so that an offer made then is not yet a day old (the engine lets such
// offers expire, and an expired task is a finished one).
const qint64 baseTime = (QDateTime::currentSecsSinceEpoch() - 3 * 3600) / 3600 * 3600;

QString group(int n)
{
    return QString::number(n).rightJustified(32, QLatin1Char('e'));
}

// A record as the service lists it; a negative time leaves every time key out.
QJsonObject record(int n, const QString& sender, const QString& recipient, const QString& state, qint64 seconds,
                   const QString& name)
{
    QJsonObject task = ControllerRig::task(ControllerRig::id(n), sender, recipient, state, name);
    task.remove("created");
    task.remove("updated");
    if (seconds >= 0) {
        task.insert("created", seconds);
        task.insert("updated", seconds);
        if (state == "completed")
            task.insert("completed_at", seconds);
    }
    return task;
}

QStringList names(const Conversation& view)
{
    QStringList list;
    for (int i = 0; i < view.list()->topLevelItemCount(); ++i)
        list.append(view.list()->topLevelItem(i)->data(0, transfer::TaskRowRole).toJsonObject().value("name").toString());
    return list;
}

QTreeWidgetItem* itemOf(const Conversation& view, const QString& id)
{
    for (int i = 0; i < view.list()->topLevelItemCount(); ++i) {
        if (view.list()->topLevelItem(i)->data(0, transfer::TaskIdRole).toString() == id)
            return view.list()->topLevelItem(i);
    }
    return nullptr;
}

QString emptyText(const Conversation& view)
{
    const auto* label = view.findChild<QLabel*>("transferConversationEmpty");
    return label && label->isVisibleTo(view.list()) ? label->text() : QString();
}

QString batchFilePath()
{
    return QFileInfo(transfer::settingsPath()).absolutePath()
        + QStringLiteral("/transfer-state/%1/batches-%2.json").arg(ScriptedTransferRpc::userId).arg(rigOwn);
}

bool writeBatchFile(const QJsonObject& groups)
{
    QDir().mkpath(QFileInfo(batchFilePath()).path());
    QFile file(batchFilePath());
    return file.open(QIODevice::WriteOnly)
        && file.write(QJsonDocument(QJsonObject { { "version", 1 }, { "groups", groups } }).toJson()) > 0;
}

}  // namespace

class TestConversation : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_rig = std::make_unique<ControllerRig>();
    }

    void cleanup()
    {
        m_view.reset();
        m_rig.reset();
    }

    void listsTasksOfThePeerByDirectionAndState_data()
    {
        QTest::addColumn<QString>("peerId");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("empty");
        // Newest first: the record number is also its minute.
        QTest::newRow("no computer chosen") << QString() << 0 << QStringList() << "请选择一台电脑";
        // Cancelled, declined and expired tasks are over: they stand with the finished ones of their direction.
        QTest::newRow("transferring: every unfinished state, both directions")
            << rigPeer << 0 << QStringList { "error-in", "offered-in" } << "";
        QTest::newRow("received") << rigPeer << 1 << QStringList { "done-in-2", "done-in-1", "declined-in" } << "";
        QTest::newRow("sent") << rigPeer << 2 << QStringList { "done-out", "expired-out", "cancelled-out" } << "";
        QTest::newRow("a computer without tasks, transferring") << group(1) << 0 << QStringList() << "暂无传输中的文件";
        QTest::newRow("a computer without tasks, sent") << group(1) << 2 << QStringList() << "暂无已完成文件";
    }

    void listsTasksOfThePeerByDirectionAndState()
    {
        QFETCH(QString, peerId);
        QFETCH(int, mode);
        QFETCH(QStringList, expected);
        QFETCH(QString, empty);
        m_rig->setTasks({
            record(1, rigPeer, rigOwn, "offered", baseTime + 60, "offered-in"),
            record(2, rigOwn, rigPeer, "cancelled", baseTime + 120, "cancelled-out"),
            record(3, rigPeer, rigOwn, "declined", baseTime + 180, "declined-in"),
            record(4, rigOwn, rigPeer, "expired", baseTime + 240, "expired-out"),
            record(5, rigPeer, rigOwn, "error", baseTime + 300, "error-in"),
            record(6, rigPeer, rigOwn, "completed", baseTime + 360, "done-in-1"),
            record(7, rigPeer, rigOwn, "completed", baseTime + 420, "done-in-2"),
            record(8, rigOwn, rigPeer, "completed", baseTime + 480, "done-out"),
            // Another computer's tasks, in both directions, never show.
            record(9, other, rigOwn, "completed", baseTime + 540, "other-in"),
            record(10, rigOwn, other, "offered", baseTime + 600, "other-out"),
            record(11, other, rigOwn, "offered", baseTime + 660, "other-offer"),
        });
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        QSignalSpy selected(m_view.get(), &Conversation::selectedTask);
        m_view->setPeer(peerId);
        m_view->setMode(mode);
        QCOMPARE(names(*m_view), expected);
        QCOMPARE(emptyText(*m_view), empty);
        // Every pass ends by telling the (empty) selection, also a pass that changed nothing.
        selected.clear();
        m_view->refresh();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.last().first().toJsonObject(), QJsonObject());

        for (int i = 0; i < m_view->list()->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = m_view->list()->topLevelItem(i);
            const QJsonObject row = item->data(0, transfer::TaskRowRole).toJsonObject();
            const bool outgoing = row.value("outgoing").toBool();
            QVERIFY(row.contains("local_path"));
            QVERIFY2(item->text(0).startsWith(row.value("name").toString() + "\n" + (outgoing ? "发送" : "接收")
                                              + " · 1000 B · "),
                     qPrintable(item->text(0)));
        }
    }

    void rowsStandInBatchesNewestFirst_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QJsonArray>("tasks");
        QTest::addColumn<QJsonObject>("groups");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<QList<bool>>("starts");

        // A at 10:00 and 10:05, B at 10:03: batches by their newest task.
        QTest::newRow("two sent batches")
            << 2
            << QJsonArray { record(1, rigOwn, rigPeer, "completed", baseTime, "a-1000"),
                            record(2, rigOwn, rigPeer, "completed", baseTime + 300, "a-1005"),
                            record(3, rigOwn, rigPeer, "completed", baseTime + 180, "b-1003") }
            << QJsonObject { { ControllerRig::id(1), group(1) }, { ControllerRig::id(2), group(1) },
                             { ControllerRig::id(3), group(2) } }
            << QStringList { "a-1005", "a-1000", "b-1003" } << QList<bool> { false, false, true };
        // Equal newest times: the greater group id first; a task without any time ends its batch.
        QTest::newRow("equal batch times, untimed task")
            << 1
            << QJsonArray { record(1, rigPeer, rigOwn, "completed", baseTime, "low-group"),
                            record(2, rigPeer, rigOwn, "completed", baseTime, "high-group"),
                            record(3, rigPeer, rigOwn, "completed", -1, "high-untimed"),
                            record(4, rigPeer, rigOwn, "completed", baseTime - 60, "high-earlier") }
            << QJsonObject { { ControllerRig::id(1), group(1) }, { ControllerRig::id(2), group(2) },
                             { ControllerRig::id(3), group(2) }, { ControllerRig::id(4), group(2) } }
            << QStringList { "high-group", "high-earlier", "high-untimed", "low-group" }
            << QList<bool> { false, false, false, true };
        // The transferring list ignores batches: newest first, no separator.
        QTest::newRow("transferring list")
            << 0
            << QJsonArray { record(1, rigOwn, rigPeer, "offered", baseTime + 60, "first"),
                            record(2, rigPeer, rigOwn, "accepted", baseTime + 240, "third"),
                            record(3, rigOwn, rigPeer, "relay_requested", baseTime + 120, "second") }
            << QJsonObject { { ControllerRig::id(1), group(1) }, { ControllerRig::id(2), group(2) },
                             { ControllerRig::id(3), group(3) } }
            << QStringList { "third", "second", "first" } << QList<bool> { false, false, false };
        // Files offered together share their time: they stand by name, whatever order the service lists them in.
        QTest::newRow("offered together")
            << 0
            << QJsonArray { record(4, rigPeer, rigOwn, "offered", baseTime, "花型 03.tif"),
                            record(1, rigPeer, rigOwn, "offered", baseTime, "b.tif"),
                            record(3, rigPeer, rigOwn, "offered", baseTime, "A.tif"),
                            record(5, rigPeer, rigOwn, "offered", baseTime, "花型 01.tif"),
                            record(2, rigPeer, rigOwn, "offered", baseTime, "c.tif") }
            << QJsonObject {}
            << QStringList { "A.tif", "b.tif", "c.tif", "花型 01.tif", "花型 03.tif" }
            << QList<bool> { false, false, false, false, false };
        QTest::newRow("received together")
            << 1
            << QJsonArray { record(2, rigPeer, rigOwn, "completed", baseTime, "z.tif"),
                            record(1, rigPeer, rigOwn, "completed", baseTime, "y.tif"),
                            record(3, rigPeer, rigOwn, "completed", baseTime, "x.tif") }
            << QJsonObject { { ControllerRig::id(1), group(1) }, { ControllerRig::id(2), group(1) },
                             { ControllerRig::id(3), group(1) } }
            << QStringList { "x.tif", "y.tif", "z.tif" } << QList<bool> { false, false, false };
    }

    void rowsStandInBatchesNewestFirst()
    {
        QFETCH(int, mode);
        QFETCH(QJsonArray, tasks);
        QFETCH(QJsonObject, groups);
        QFETCH(QStringList, order);
        QFETCH(QList<bool>, starts);
        QVERIFY(writeBatchFile(groups));
        m_rig->setTasks(tasks);
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);
        m_view->setMode(mode);
        QCOMPARE(names(*m_view), order);
        for (int i = 0; i < order.size(); ++i) {
            const QTreeWidgetItem* item = m_view->list()->topLevelItem(i);
            const QString id = item->data(0, transfer::TaskIdRole).toString();
            QCOMPARE(item->data(0, transfer::BatchStartRole).toBool(), starts.at(i));
            QCOMPARE(item->data(0, Qt::SizeHintRole).toSize(), QSize(0, starts.at(i) ? 62 : 54));
            QCOMPARE(item->data(0, transfer::BatchKeyRole).toString(),
                     mode == 0 ? QString() : groups.value(id).toString());
            if (mode == 0)
                QCOMPARE(item->data(0, transfer::BatchTimeRole).toLongLong(), 0);
        }
        // The untimed task says so in its tool tip.
        for (int i = 0; i < order.size(); ++i) {
            const QTreeWidgetItem* item = m_view->list()->topLevelItem(i);
            if (order.at(i).endsWith("untimed"))
                QCOMPARE(item->toolTip(0), order.at(i) + "\n完成时间：时间未记录");
        }
    }

    // Many files sent together, each above the size that is taken unasked: one 接受 takes the whole offer, and
    // nothing offered apart from it.
    void oneAcceptTakesTheFilesOfferedTogether()
    {
        QVERIFY(writeBatchFile({ { ControllerRig::id(1), group(1) }, { ControllerRig::id(2), group(1) },
                                 { ControllerRig::id(3), group(1) }, { ControllerRig::id(4), group(2) } }));
        m_rig->setTasks({ record(1, rigPeer, rigOwn, "offered", baseTime, "a.tif"),
                          record(2, rigPeer, rigOwn, "offered", baseTime, "b.tif"),
                          record(3, rigPeer, rigOwn, "offered", baseTime, "c.tif"),
                          record(4, rigPeer, rigOwn, "offered", baseTime - 600, "earlier.tif") });
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);
        m_view->setMode(transfer::Transferring);
        QTreeWidgetItem* first = itemOf(*m_view, ControllerRig::id(2));
        QVERIFY(first);
        auto* actions = qobject_cast<transfer::TaskActions*>(m_view->list()->itemWidget(first, 2));
        QVERIFY(actions);
        auto* accept = actions->findChild<QPushButton*>("transferAccept");
        QVERIFY(accept && !accept->isHidden());
        QCOMPARE(accept->toolTip(), QStringLiteral("接受一起发送的 3 个文件"));
        accept->click();
        QTRY_COMPARE(m_rig->rpc().calls("accept").size(), 3);
        QStringList accepted;
        for (const QJsonObject& call : m_rig->rpc().calls("accept"))
            accepted.append(call.value("id").toString());
        accepted.sort();
        QCOMPARE(accepted, (QStringList { ControllerRig::id(1), ControllerRig::id(2), ControllerRig::id(3) }));
        // The one offered on its own is still this user's choice.
        QCOMPARE(m_rig->rpc().calls("accept").size(), 3);
    }

    // A task that ended for a reason says that reason on its row, not a bare "已取消" that reads as the other
    // side's cancel; a plain cancel still says "已取消".
    void endedRowSaysWhyItEnded()
    {
        QJsonObject changed = record(1, rigOwn, rigPeer, "cancelled", baseTime, "changed.tif");
        changed.insert("error", "源文件已改变，请重新发送");
        m_rig->setTasks({ changed, record(2, rigOwn, rigPeer, "cancelled", baseTime - 60, "plain.tif") });
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);
        m_view->setMode(transfer::Sent);
        QTreeWidgetItem* ended = itemOf(*m_view, ControllerRig::id(1));
        QVERIFY(ended);
        QCOMPARE(ended->text(1), QStringLiteral("源文件已改变，请重新发送"));
        QCOMPARE(itemOf(*m_view, ControllerRig::id(2))->text(1), QStringLiteral("已取消"));
    }

    // A file this user cancels leaves the transferring list and stands among the sent ones as "已取消", not with the
    // passing text of the cancel under way.
    void ownCancelEndsAsCancelled()
    {
        m_rig->setTasks({ record(1, rigOwn, rigPeer, "offered", baseTime, "mine.tif") });
        QVERIFY(m_rig->start());
        m_rig->rpc().on("cancel", m_rig->movesTaskTo("cancelled"));
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);
        m_rig->controller().cancel(ControllerRig::id(1));
        QTRY_COMPARE(m_rig->view(ControllerRig::id(1)).value("state").toString(), QStringLiteral("cancelled"));
        QVERIFY(m_rig->heartbeat());
        m_view->setMode(transfer::Sent);
        QTreeWidgetItem* row = itemOf(*m_view, ControllerRig::id(1));
        QVERIFY(row);
        QCOMPARE(row->text(1), QStringLiteral("已取消"));
    }

    void completedRowsShowTheirStatusThroughOneLabel()
    {
        QVERIFY(writeBatchFile({}));
        QJsonObject failed = record(3, rigPeer, rigOwn, "error", baseTime + 30, "failed");
        failed.insert("error", "磁盘已满");
        m_rig->setTasks({ record(1, rigPeer, rigOwn, "completed", baseTime, "kept"),
                          record(2, rigPeer, rigOwn, "offered", baseTime + 20, "offered"), failed });
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);

        // Unfinished rows carry their status as text; the tool tip is the error when there is one.
        QTreeWidgetItem* offered = itemOf(*m_view, ControllerRig::id(2));
        QVERIFY(offered && !offered->text(1).isEmpty());
        QCOMPARE(offered->toolTip(1), offered->text(1));
        QVERIFY(!m_view->list()->itemWidget(offered, 1));
        QCOMPARE(offered->toolTip(0), QStringLiteral("offered\n开始时间：")
                                          + QDateTime::fromSecsSinceEpoch(baseTime + 20).toString("yyyy-MM-dd HH:mm:ss"));
        QCOMPARE(itemOf(*m_view, ControllerRig::id(3))->toolTip(1), QStringLiteral("磁盘已满"));

        m_view->setMode(transfer::Received);
        QTreeWidgetItem* kept = itemOf(*m_view, ControllerRig::id(1));
        QVERIFY(kept);
        QCOMPARE(kept->text(1), QString());
        auto* label = qobject_cast<QLabel*>(m_view->list()->itemWidget(kept, 1));
        QVERIFY(label);
        QCOMPARE(label->objectName(), QStringLiteral("transferCompletedStatus"));
        QCOMPARE(label->text(), kept->toolTip(1));
        auto* actions = qobject_cast<transfer::TaskActions*>(m_view->list()->itemWidget(kept, 2));
        QVERIFY(actions);

        // A new completed task rebuilds the list: the kept row keeps its widgets, and gets no second label.
        m_rig->setTasks({ record(1, rigPeer, rigOwn, "completed", baseTime, "kept"),
                          record(4, rigPeer, rigOwn, "completed", baseTime + 60, "new") });
        QVERIFY(m_rig->heartbeat());
        QCOMPARE(names(*m_view), (QStringList { "new", "kept" }));
        QCOMPARE(itemOf(*m_view, ControllerRig::id(1)), kept);
        QCOMPARE(m_view->list()->itemWidget(kept, 1), label);
        QCOMPARE(m_view->list()->itemWidget(kept, 2), actions);
        QCOMPARE(actions->task().value("name").toString(), QStringLiteral("kept"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(m_view->list()->findChildren<QLabel*>("transferCompletedStatus").size(), 2);
        QCOMPARE(m_view->list()->findChildren<transfer::TaskActions*>().size(), 2);
    }

    void selectionAndScrollSurviveRefreshes()
    {
        QVERIFY(writeBatchFile({}));
        QJsonArray tasks;
        for (int n = 1; n <= 30; ++n)
            tasks.append(record(n, rigPeer, rigOwn, "offered", baseTime + n * 60, QStringLiteral("file-%1").arg(n)));
        m_rig->setTasks(tasks);
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->resize(520, 300);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), zoravi::test::HangGuardMs));
        m_view->setPeer(rigPeer);
        QCOMPARE(m_view->list()->topLevelItemCount(), 30);
        // Icons are looked up for the rows in sight only, and for the others once they are scrolled to.
        QTreeWidgetItem* top = m_view->list()->topLevelItem(0);
        QTreeWidgetItem* bottom = m_view->list()->topLevelItem(29);
        QVERIFY(!top->icon(0).isNull());
        QVERIFY(bottom->icon(0).isNull());
        m_view->list()->verticalScrollBar()->setValue(m_view->list()->verticalScrollBar()->maximum());
        QVERIFY(!bottom->icon(0).isNull());
        m_view->list()->verticalScrollBar()->setValue(0);

        // A user's click tells the row; selectTask itself is silent.
        QSignalSpy selected(m_view.get(), &Conversation::selectedTask);
        m_view->list()->setCurrentItem(itemOf(*m_view, ControllerRig::id(20)));
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.last().first().toJsonObject().value("id").toString(), ControllerRig::id(20));
        QScrollBar* bar = m_view->list()->verticalScrollBar();
        QVERIFY(bar->maximum() > 4);
        bar->setValue(bar->maximum() / 2);
        const int scroll = bar->value();
        QVERIFY(scroll > 0);

        // Unchanged rows: one selection report per pass, nothing moves.
        selected.clear();
        m_view->refresh();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.last().first().toJsonObject().value("id").toString(), ControllerRig::id(20));
        QCOMPARE(bar->value(), scroll);

        // A new task rebuilds the list: the current row and the scroll position stay.
        tasks.append(record(31, rigPeer, rigOwn, "offered", baseTime + 31 * 60, "file-31"));
        m_rig->setTasks(tasks);
        selected.clear();
        QVERIFY(m_rig->heartbeat());
        QCOMPARE(m_view->list()->topLevelItemCount(), 31);
        QCOMPARE(m_view->list()->currentItem(), itemOf(*m_view, ControllerRig::id(20)));
        QCOMPARE(bar->value(), scroll);
        QVERIFY(!selected.isEmpty());
        QCOMPARE(selected.last().first().toJsonObject().value("id").toString(), ControllerRig::id(20));

        // The current task finishes and leaves the list: no current row, and the report carries nothing.
        tasks.replace(19, record(20, rigPeer, rigOwn, "completed", baseTime + 20 * 60, "file-20"));
        m_rig->setTasks(tasks);
        selected.clear();
        QVERIFY(m_rig->heartbeat());
        QCOMPARE(m_view->list()->topLevelItemCount(), 30);
        QVERIFY(!itemOf(*m_view, ControllerRig::id(20)));
        QVERIFY(!m_view->list()->currentItem());
        QVERIFY(!selected.isEmpty());
        QCOMPARE(selected.last().first().toJsonObject(), QJsonObject());

        // selectTask brings a task to the top, silently; the same peer or mode again changes nothing.
        selected.clear();
        m_view->selectTask(ControllerRig::id(5));
        QCOMPARE(selected.size(), 0);
        QCOMPARE(m_view->list()->currentItem(), itemOf(*m_view, ControllerRig::id(5)));
        const int selectedScroll = bar->value();
        m_view->setPeer(rigPeer);
        m_view->setMode(transfer::Transferring);
        QCOMPARE(m_view->list()->currentItem(), itemOf(*m_view, ControllerRig::id(5)));
        QCOMPARE(bar->value(), selectedScroll);
        QCOMPARE(selected.size(), 0);
    }

    void switchingPeerOrModeRecreatesRows()
    {
        QVERIFY(writeBatchFile({}));
        m_rig->setTasks({ record(1, rigPeer, rigOwn, "offered", baseTime, "offered") });
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);
        QTreeWidgetItem* before = itemOf(*m_view, ControllerRig::id(1));
        QVERIFY(before);
        const QPointer<QWidget> actions = m_view->list()->itemWidget(before, 2);
        m_view->setMode(transfer::Sent);
        QCOMPARE(m_view->list()->topLevelItemCount(), 0);
        m_view->setMode(transfer::Transferring);
        QCOMPARE(m_view->list()->topLevelItemCount(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(actions.isNull());
        m_view->setPeer({});
        QCOMPARE(m_view->list()->topLevelItemCount(), 0);
        QCOMPARE(emptyText(*m_view), QStringLiteral("请选择一台电脑"));
    }

    // The grouping runs on every pass, but the file is written only when a task got a group.
    void batchFileIsWrittenOnlyForNewTasks()
    {
        m_rig->setTasks({ record(1, rigOwn, rigPeer, "completed", baseTime, "one"),
                          record(2, rigOwn, rigPeer, "completed", baseTime + 1, "two") });
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);
        m_view->setMode(transfer::Sent);
        struct stat first {};
        QCOMPARE(::stat(QFile::encodeName(batchFilePath()).constData(), &first), 0);
        QCOMPARE(itemOf(*m_view, ControllerRig::id(1))->data(0, transfer::BatchKeyRole),
                 itemOf(*m_view, ControllerRig::id(2))->data(0, transfer::BatchKeyRole));

        for (int i = 0; i < 5; ++i) {
            QVERIFY(m_rig->heartbeat());
            m_view->refresh();
        }
        struct stat again {};
        QCOMPARE(::stat(QFile::encodeName(batchFilePath()).constData(), &again), 0);
        QCOMPARE(again.st_ino, first.st_ino);
        QCOMPARE(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

        // A later send is a batch of its own, above the first one.
        m_rig->setTasks({ record(1, rigOwn, rigPeer, "completed", baseTime, "one"),
                          record(2, rigOwn, rigPeer, "completed", baseTime + 1, "two"),
                          record(3, rigOwn, rigPeer, "completed", baseTime + 2, "three") });
        QVERIFY(m_rig->heartbeat());
        QCOMPARE(names(*m_view), (QStringList { "three", "two", "one" }));
        QCOMPARE(itemOf(*m_view, ControllerRig::id(2))->data(0, transfer::BatchStartRole).toBool(), true);
        struct stat written {};
        QCOMPARE(::stat(QFile::encodeName(batchFilePath()).constData(), &written), 0);
        QVERIFY(written.st_ino != first.st_ino);
    }

    // A completed row draws name, direction and size, and the completion time only where it leaves the
    // direction-and-size text its room; an unfinished row is drawn by the standard item painting.
    void completedRowDrawsItsTimeOnlyWithRoom_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("timeDrawn");  // from the progress role, not the display text
        QTest::newRow("narrow completed row") << 60 << "completed" << false;
        QTest::newRow("wide completed row") << 320 << "completed" << true;
        QTest::newRow("wide unfinished row") << 320 << "offered" << false;
    }

    void completedRowDrawsItsTimeOnlyWithRoom()
    {
        QFETCH(int, width);
        QFETCH(QString, state);
        QFETCH(bool, timeDrawn);
        QStandardItemModel model(1, 1);
        const QModelIndex index = model.index(0, 0);
        const QJsonObject task { { "name", "swatch.tif" }, { "state", state }, { "size", 2048 }, { "outgoing", true } };
        model.setData(index, task, transfer::TaskRowRole);
        model.setData(index, "swatch.tif\n" + transfer::taskDetailText(task) + " · 3分钟前", Qt::DisplayRole);
        transfer::ConversationDelegate delegate;
        const auto render = [&](const QString& progress) {
            model.setData(index, progress, transfer::ProgressTextRole);
            QImage image(width, 54, QImage::Format_ARGB32);
            image.fill(Qt::black);
            QPainter painter(&image);
            QStyleOptionViewItem option;
            option.rect = image.rect();
            option.palette.setColor(QPalette::Text, Qt::white);
            option.state = QStyle::State_Enabled;
            delegate.paint(&painter, option, index);
            return image;
        };
        const QImage withTime = render(QStringLiteral("刚刚"));
        const QImage withoutTime = render(QString());
        QCOMPARE(withTime != withoutTime, timeDrawn);
        if (state != "completed")
            return;
        // The name and the direction are drawn in either case.
        model.setData(index, QJsonObject { { "state", state } }, transfer::TaskRowRole);
        QVERIFY(render(QString()) != withoutTime);
    }

    // In a list as wide as the details popup's, a completed row's relative time and a running row's status are
    // painted whole, measured in the list's own font (not "…钟前", not "直连 接收中 6…").
    void timesAndStatusesArePaintedWhole_data()
    {
        QTest::addColumn<qint64>("agoSeconds");  // a completed row that long ago; -1: a running row
        QTest::addColumn<QJsonObject>("running");  // the running row's task, for its status text
        QTest::addColumn<QString>("text");
        for (const int minutes : { 1, 9, 10, 11, 44, 59 }) {
            QTest::addRow("%d minutes ago", minutes)
                << qint64(minutes * 60 + 20) << QJsonObject() << QStringLiteral("%1分钟前").arg(minutes);
        }
        for (const int hours : { 1, 11, 23 })
            QTest::addRow("%d hours ago", hours) << qint64(hours * 3600 + 60) << QJsonObject()
                                                << QStringLiteral("%1小时前").arg(hours);
        QTest::newRow("just now") << qint64(5) << QJsonObject() << QStringLiteral("刚刚");

        const auto running = [](bool outgoing, const char* phase, qint64 bytes) {
            return QJsonObject { { "state", "accepted" }, { "outgoing", outgoing }, { "phase", phase },
                                 { "size", 1000 },        { "bytes", bytes } };
        };
        const QList<QJsonObject> tasks {
            running(false, "直连传输中", 640),      running(true, "直连传输中", 990),
            running(false, "直连传输中", 100),      running(false, "中转下载中", 990),
            running(true, "中转上传中", 880),       running(false, "正在下载中", 770),
            QJsonObject { { "state", "offered" }, { "outgoing", true } },
            QJsonObject { { "state", "accepted" }, { "error", "x" } },
            QJsonObject { { "state", "accepted" }, { "phase", "等待中转" } },
            QJsonObject { { "state", "accepted" }, { "phase", "确认中" } },
        };
        for (const QJsonObject& task : tasks) {
            const QString status = transfer::taskStatusText(task);
            QTest::newRow(qPrintable(status)) << qint64(-1) << task << status;
        }
    }

    void timesAndStatusesArePaintedWhole()
    {
        QFETCH(qint64, agoSeconds);
        QFETCH(QJsonObject, running);
        QFETCH(QString, text);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const bool completed = agoSeconds >= 0;
        m_rig->setTasks({ record(1, rigPeer, rigOwn, completed ? "completed" : "accepted",
                                 completed ? now - agoSeconds : now, "秋冬面料样本-定稿.tif") });
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);
        m_view->setMode(completed ? 1 : 0);
        // The popup is 660 pixels wide with 18-pixel margins.
        m_view->resize(624, 300);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), zoravi::test::HangGuardMs));
        QTRY_COMPARE(m_view->list()->topLevelItemCount(), 1);
        if (!completed)
            m_view->list()->topLevelItem(0)->setText(1, text);
        const QString drawn = drawnText(m_view->list());
        QVERIFY2(drawn.contains(text), qPrintable(drawn));
    }

    // In a list narrower than the details popup's widest (a window half a screen wide), a completed row draws its
    // direction and size whole and its time whole or not at all, never both cut ("接收 · …  …钟前").
    void narrowCompletedRowsCutNeitherSizeNorTime_data()
    {
        QTest::addColumn<int>("width");
        for (const int width : { 380, 430, 470, 516, 560 })
            QTest::addRow("%d pixels", width) << width;
    }

    void narrowCompletedRowsCutNeitherSizeNorTime()
    {
        QFETCH(int, width);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QJsonObject task = record(1, rigPeer, rigOwn, "completed", now - 44 * 60 - 20, "样稿.png");
        task.insert("size", 2554318);
        m_rig->setTasks({ task });
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);
        m_view->setMode(1);
        m_view->resize(width, 300);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), zoravi::test::HangGuardMs));
        QTRY_COMPARE(m_view->list()->topLevelItemCount(), 1);
        const QString drawn = drawnText(m_view->list());
        QVERIFY2(drawn.contains(transfer::taskDetailText(task)), qPrintable(drawn));
        QVERIFY2(!drawn.contains(QStringLiteral("…")), qPrintable(drawn));
    }

    // The selected completed row's name reads on the selection in each of the six themes (it was drawn in the
    // palette's white on the light themes' pale selection).
    void selectedCompletedRowReadsInEveryTheme()
    {
        m_rig->setTasks({ record(1, rigPeer, rigOwn, "completed", QDateTime::currentSecsSinceEpoch() - 30, "样稿") });
        QVERIFY(m_rig->start());
        m_view = std::make_unique<Conversation>(m_rig->controller());
        m_view->setPeer(rigPeer);
        m_view->setMode(1);
        m_view->resize(624, 300);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), zoravi::test::HangGuardMs));
        QTRY_COMPARE(m_view->list()->topLevelItemCount(), 1);
        QTreeWidgetItem* item = m_view->list()->topLevelItem(0);
        m_view->list()->setCurrentItem(item);
        QVERIFY(item->isSelected());
        for (int theme = 0; theme < ui_theme::themeCount; ++theme) {
            ui_theme::controller()->setTheme(theme);
            QCoreApplication::processEvents();
            // The list is transparent: it is drawn over the theme's panel on the window, as in the popup.
            QWidget* viewport = m_view->list()->viewport();
            const ui_theme::ThemeColors& colors = ui_theme::colors();
            QImage shot(viewport->size() * viewport->devicePixelRatioF(), QImage::Format_RGB32);
            shot.setDevicePixelRatio(viewport->devicePixelRatioF());
            shot.fill(QColor::fromString(colors.window));
            {
                QPainter painter(&shot);
                painter.fillRect(QRect(QPoint(0, 0), viewport->size()), QColor::fromString(colors.panel));
                viewport->render(&painter);
            }
            const qreal ratio = viewport->devicePixelRatioF();
            const QRect row = m_view->list()->visualItemRect(item);
            // The name's line: from past the picture to the end of the first column, above the row's middle.
            const QRect line(row.left() + 52, row.top() + 4, m_view->list()->columnWidth(0) - 60, row.height() / 2 - 4);
            const auto at = [&](int x, int y) { return shot.pixelColor(QPointF(x * ratio, y * ratio).toPoint()); };
            const QColor background = at(line.right(), line.top() + 2);
            double best = 1;
            for (int x = line.left(); x < line.right(); ++x) {
                for (int y = line.top(); y < line.bottom(); ++y)
                    best = std::max(best, contrastRatio(background, at(x, y)));
            }
            QVERIFY2(best >= 4.5, qPrintable(QStringLiteral("theme %1: %2").arg(theme).arg(best)));
        }
    }

private:
    std::unique_ptr<ControllerRig> m_rig;
    std::unique_ptr<Conversation> m_view;
};

ZORAVI_TEST_MAIN(TestConversation)
#include "tst_conversation.moc"
