// The transfer page in front of an engine whose heartbeats the test scripts: what the card shows for one or several
// ticked computers, the preparation lines of the ticked computers, where chosen and dropped files go, the details
// popup opened for a computer and closed with the page, and a change of the signed-in user.
#include "controller_rig.h"

#include "account/session.h"
#include "support/modal_user.h"
#include "support/test_main.h"
#include "transfer/engine/controller.h"
#include "transfer/panel/connection_card.h"
#include "transfer/panel/conversation.h"
#include "transfer/panel/conversation_list.h"
#include "transfer/panel/history_item.h"
#include "transfer/panel/peer_list.h"
#include "transfer/panel/recipient_picker.h"
#include "transfer/panel/recipient_row.h"
#include "transfer/panel/transfer_details.h"
#include "transfer/panel/transfer_panel.h"
#include "transfer/panel/upload_buttons.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;
using transfer::Panel;

namespace {

const QString NoFolders = QStringLiteral("对方版本暂不支持文件夹直传，请双方更新到新版后再发送。");

QString peer(int n)
{
    return ControllerRig::id(100 + n);
}

// A computer of the account as its heartbeat lists it: it takes single-file streams, no folders.
QJsonObject device(int n)
{
    QJsonObject entry = ControllerRig::peerDevice(true, false, false);
    entry.insert("id", peer(n));
    entry.insert("name", QStringLiteral("studio-%1").arg(n) + entry.value("name").toString().mid(9));
    return entry;
}

int tasksFor(transfer::Controller& controller, const QString& recipient)
{
    int count = 0;
    for (const QJsonValue& value : controller.tasks())
        count += value.toObject().value("recipient").toString() == recipient ? 1 : 0;
    return count;
}

}  // namespace

class TestTransferPanel : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_rig = std::make_unique<ControllerRig>();
        m_rig->rpc().on("offer", ScriptedTransferRpc::held(ScriptedTransferRpc::ok({})));
        m_rig->setDevices({ device(1), device(2), device(3) });
        const QString own = ControllerRig::ownId;
        m_rig->setTasks({ ControllerRig::task(ControllerRig::id(1), peer(1), own, "offered"),
                          ControllerRig::task(ControllerRig::id(2), peer(2), own, "offered"),
                          ControllerRig::task(ControllerRig::id(3), own, peer(3), "accepted") });
        const QJsonObject source = m_rig->heldSource(ControllerRig::id(3), peer(3));
        QVERIFY(!source.isEmpty());
        QVERIFY(m_rig->start({ { "sources", QJsonObject { { ControllerRig::id(3), source } } } }));
        m_chosen.clear();
        m_dialogs = 0;
        m_panel = std::make_unique<Panel>(m_rig->controller(), [this](QWidget*) {
            ++m_dialogs;
            return m_chosen;
        });
        m_panel->resize(360, 900);
        m_panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_panel.get(), zoravi::test::HangGuardMs));
        QTRY_COMPARE(m_panel->peerList()->entries().size(), 3);
    }

    void cleanup()
    {
        m_panel.reset();
        m_rig.reset();
    }

    void cardSumsTheTickedComputersBatches()
    {
        // Nothing ticked, as after every start: the card stands for the computers whose files are under way (two
        // offers waiting for this user, one file going out); nothing can be sent from the page.
        transfer::ConnectionCard* card = m_panel->card();
        QTRY_VERIFY(card->isVisible());
        QCOMPARE(m_panel->cardPeers(), (QList<QString> { peer(1), peer(2), peer(3) }));
        QVERIFY(m_panel->uploadButtons()->isHidden());
        QVERIFY(!m_panel->canDrop(nullptr));
        QVERIFY(card->findChild<QLabel*>("transferCardInfo")->text().endsWith(QStringLiteral("｜ 2 个待接受，点击查看")));
        QCOMPARE(m_panel->currentPeer(), peer(1));

        for (int n = 1; n <= 3; ++n)
            m_panel->peerList()->picker()->setChecked(peer(n), true);
        QTRY_VERIFY(m_panel->uploadButtons()->isVisible());
        QVERIFY(m_panel->uploadButtons()->isEnabled());
        const QString three = card->accessibleDescription();
        QVERIFY2(three.startsWith(QStringLiteral("已选 3 台电脑 · 在线 · 总进度 0%")), qPrintable(three));
        QVERIFY2(three.contains(QStringLiteral("已完成 0 / 3 个文件 · 2 个待接受")), qPrintable(three));
        QCOMPARE(m_panel->currentPeer(), peer(1));

        m_panel->peerList()->picker()->setChecked(peer(1), false);
        m_panel->peerList()->picker()->setChecked(peer(3), false);
        QTRY_COMPARE(m_panel->peerList()->selectedTargets(), QList<QString> { peer(2) });
        const QString one = card->accessibleDescription();
        QVERIFY2(one.startsWith(nameOf(peer(2)) + QStringLiteral(" · 在线 · 总进度 0%")), qPrintable(one));
        QVERIFY2(one.contains(QStringLiteral("已完成 0 / 1 个文件 · 1 个待接受")), qPrintable(one));
    }

    // Chosen files go to every ticked computer once; the sender's refusals become the card's status lines.
    void choicesGoToEachTickedComputerOnceWithTheirStatusLines()
    {
        m_panel->peerList()->picker()->setChecked(peer(1), true);
        m_panel->peerList()->picker()->setChecked(peer(3), true);
        QTRY_VERIFY(m_panel->card()->isVisible());
        QDir().mkpath(m_rig->path("布样"));
        QFile file(m_rig->path("a.png"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(300, 'x')) == 300);
        file.close();

        m_chosen = { m_rig->path("布样") };
        ModalUser user;  // answers the folder question with "发送"
        m_panel->chooseAndSend({ peer(1), peer(3), peer(1) });
        QCOMPARE(m_dialogs, 1);
        QCOMPARE(user.boxes.size(), 1);
        // Each computer refuses the folder on the card, one line each under its name.
        QTRY_COMPARE(m_panel->card()->statusText(), nameOf(peer(1)) + QStringLiteral("：") + NoFolders + "\n"
                                                        + nameOf(peer(3)) + QStringLiteral("：") + NoFolders);
        QCOMPARE(tasksFor(m_rig->controller(), peer(1)), 0);
        QCOMPARE(tasksFor(m_rig->controller(), peer(3)), 1);  // only its running task

        m_panel->sendPaths({ m_rig->path("a.png") }, { peer(1), peer(1) });
        QTRY_COMPARE(tasksFor(m_rig->controller(), peer(1)), 1);
        QCOMPARE(m_panel->dropTargets(nullptr), (QList<QString> { peer(1), peer(3) }));
        // Only the popup's computer gets what is dropped on the popup.
        QCOMPARE(m_panel->dropTargets(m_panel->details()), QList<QString> { peer(1) });

        m_chosen.clear();
        m_panel->chooseAndSend({ peer(2) });
        QCOMPARE(m_dialogs, 2);
        QCOMPARE(tasksFor(m_rig->controller(), peer(2)), 0);
    }

    // A folder from the chooser goes only after a question that names it and, once counted, its size.
    void aChosenFolderIsNamedAndSizedBeforeItGoes()
    {
        m_panel->peerList()->picker()->setChecked(peer(1), true);
        QTRY_VERIFY(m_panel->card()->isVisible());
        const QString folder = m_rig->path("夏季 面料");
        QVERIFY(QDir().mkpath(folder + "/细节"));
        for (const auto& [name, bytes] : { std::pair { "a.tif", 300 }, { "b.png", 700 }, { "细节/c.psd", 24 } }) {
            QFile file(folder + "/" + QString::fromUtf8(name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(bytes, 'x')) == bytes);
        }
        m_chosen = { folder };
        const QString question = QStringLiteral("发送整个文件夹“夏季 面料”？\n位置：%1\n").arg(QDir::toNativeSeparators(folder));

        // Counted while the question is up, then declined: nothing goes.
        QString shown;
        ModalUser user;
        const auto answer = [&](const QString& button) {
            user.then([&, button](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                QVERIFY(box);
                QCOMPARE(box->windowTitle(), QStringLiteral("发送文件夹"));
                QVERIFY(QTest::qWaitFor([&] { return !box->text().endsWith(QStringLiteral("正在计算…")); }, zoravi::test::HangGuardMs));
                shown = box->text();
                QCOMPARE(box->defaultButton()->text(), QStringLiteral("发送"));
                for (QAbstractButton* candidate : box->buttons()) {
                    if (candidate->text() == button)
                        candidate->click();
                }
            });
        };
        answer(QStringLiteral("取消"));
        m_panel->chooseAndSend({ peer(1) });
        QCOMPARE(user.pendingHandlers(), 0);
        QCOMPARE(shown, question + QStringLiteral("大小：1.0 KB，3 个文件"));
        QTest::qWait(100);
        QCOMPARE(m_panel->card()->statusText(), QString());

        // Sent when the user agrees: this computer's sender takes it up (and refuses folders for this peer).
        answer(QStringLiteral("发送"));
        m_panel->chooseAndSend({ peer(1) });
        QCOMPARE(user.pendingHandlers(), 0);
        QTRY_VERIFY2(m_panel->card()->statusText().endsWith(NoFolders), qPrintable(m_panel->card()->statusText()));

        // Files are sent without a question.
        m_chosen = { folder + "/a.tif" };
        const qsizetype boxes = user.boxes.size();
        m_panel->chooseAndSend({ peer(1) });
        QCOMPARE(user.boxes.size(), boxes);
        QTRY_COMPARE(tasksFor(m_rig->controller(), peer(1)), 1);
    }

    // A file waiting for the other computer to accept it is where the card opens the popup, before a newer unseen
    // completion.
    void theCardOpensThePopupOnAWaitingFile()
    {
        const QString own = ControllerRig::ownId;
        const QString waiting = ControllerRig::id(3);  // its source is held here
        const QString seen = ControllerRig::id(22);
        const QString fresh = ControllerRig::id(23);
        m_rig->setTasks({ ControllerRig::task(seen, peer(1), own, "completed") });
        QVERIFY(m_rig->heartbeat());
        m_panel->peerList()->picker()->setChecked(peer(1), true);
        m_rig->setTasks({ ControllerRig::task(seen, peer(1), own, "completed"),
                          ControllerRig::task(fresh, peer(1), own, "completed"),
                          ControllerRig::task(waiting, own, peer(1), "offered") });
        QVERIFY(m_rig->heartbeat());
        transfer::ConnectionCard* card = m_panel->card();
        // The batch began with the offer of the first heartbeat, which stays counted as it was last seen.
        QTRY_VERIFY2(card->accessibleDescription().contains(QStringLiteral("2 个待接受")),
                     qPrintable(card->accessibleDescription()));
        // One waits for this user (the first offer, as last seen), one for the other computer.
        QVERIFY(card->findChild<QLabel*>("transferCardInfo")->text().endsWith(QStringLiteral("1 个待接受，点击查看")));

        transfer::TransferDetails* details = m_panel->details();
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY(details->isVisible());
        QCOMPARE(details->currentPeer(), peer(1));
        QCOMPARE(details->view(), 0);
        auto* list = details->findChild<transfer::Conversation*>()->list();
        QVERIFY(list->currentItem());
        // The file this user has to accept first.
        QCOMPARE(list->currentItem()->data(0, transfer::TaskIdRole).toString(), ControllerRig::id(1));

        // Declined here, the one the other computer has to accept.
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY(!details->isVisible());
        m_rig->setTasks({ ControllerRig::task(ControllerRig::id(1), peer(1), own, "declined"),
                          ControllerRig::task(seen, peer(1), own, "completed"),
                          ControllerRig::task(fresh, peer(1), own, "completed"),
                          ControllerRig::task(waiting, own, peer(1), "offered") });
        QVERIFY(m_rig->heartbeat());
        QTRY_VERIFY(card->findChild<QLabel*>("transferCardInfo")->text().endsWith(QStringLiteral("｜ 等待对方接受")));
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY(details->isVisible());
        QCOMPARE(list->currentItem()->data(0, transfer::TaskIdRole).toString(), waiting);

        // Without a waiting file, the newest completion again.
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY(!details->isVisible());
        m_rig->setTasks({ ControllerRig::task(ControllerRig::id(1), peer(1), own, "declined"),
                          ControllerRig::task(seen, peer(1), own, "completed"),
                          ControllerRig::task(fresh, peer(1), own, "completed"),
                          ControllerRig::task(waiting, own, peer(1), "declined") });
        QVERIFY(m_rig->heartbeat());
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY(details->isVisible());
        QCOMPARE(details->view(), 1);
        QCOMPARE(list->currentItem()->data(0, transfer::TaskIdRole).toString(), fresh);
    }

    void popupOpensForAKnownComputerAndHidesWithThePage()
    {
        transfer::TransferDetails* details = m_panel->details();
        QSignalSpy changed(m_panel.get(), &Panel::peerChanged);
        // The first computer with files under way is the popup's until another is asked for.
        QTRY_COMPARE(m_panel->currentPeer(), peer(1));
        m_panel->showPeer(ControllerRig::id(999));
        QVERIFY(!details->isVisible());
        QCOMPARE(m_panel->currentPeer(), peer(1));

        m_panel->showPeer(peer(2));
        QTRY_VERIFY(details->isVisible());
        QCOMPARE(m_panel->currentPeer(), peer(2));
        QCOMPARE(details->findChild<QLabel*>("transferDetailsTitle")->text(),
                 QStringLiteral("与 %1 的传输").arg(nameOf(peer(2))));
        QVERIFY(changed.isEmpty());  // unlike a pick in the peer list
        m_panel->showPeer(peer(2));
        QVERIFY(details->isVisible());

        m_panel->setDropHighlighted(true);
        QVERIFY(m_panel->card()->isDropHighlighted());
        m_panel->hide();
        QVERIFY(!details->isVisible());
        QVERIFY(!m_panel->card()->isDropHighlighted());
    }

    void signingOutClearsTheComputerAndHidesThePopup()
    {
        m_panel->peerList()->picker()->setChecked(peer(2), true);
        QTRY_VERIFY(m_panel->card()->isVisible());
        m_panel->showPeer(peer(2));
        QTRY_VERIFY(m_panel->details()->isVisible());

        m_rig->session().signOut();
        QTRY_COMPARE(m_rig->controller().userId(), 0);
        QTRY_VERIFY(!m_panel->details()->isVisible());
        QVERIFY(m_panel->currentPeer().isEmpty());
        QVERIFY(m_panel->card()->isHidden());
        QVERIFY(!m_panel->canDrop(nullptr));
        QVERIFY(m_panel->dropTargets(nullptr).isEmpty());
        emit m_panel->uploadButtons()->choosePaths();
        QCOMPARE(m_dialogs, 0);
    }

    // Removing the record of the last unfinished task of the ticked computer's batch ends that batch.
    void removingTheLastOpenRecordEndsTheBatch()
    {
        const QString own = ControllerRig::ownId;
        const QString kept = ControllerRig::id(1);  // offered since the start
        const QString removed = ControllerRig::id(12);
        m_rig->setTasks({ ControllerRig::task(kept, peer(1), own, "accepted"),
                          ControllerRig::task(removed, peer(1), own, "accepted") });
        QVERIFY(m_rig->heartbeat());
        m_panel->peerList()->picker()->setChecked(peer(1), true);
        transfer::ConnectionCard* card = m_panel->card();
        QTRY_VERIFY(card->accessibleDescription().contains(QStringLiteral("已完成 0 / 2 个文件")));

        QJsonObject failed = ControllerRig::task(removed, peer(1), own, "accepted");
        failed.insert("error", QStringLiteral("连接中断"));
        m_rig->setTasks({ ControllerRig::task(kept, peer(1), own, "completed"), failed });
        QVERIFY(m_rig->heartbeat());
        QTRY_VERIFY2(card->accessibleDescription().contains(QStringLiteral("已完成 1 / 2 个文件 · 1 个中断")),
                     qPrintable(card->accessibleDescription()));

        QVERIFY(m_rig->controller().isRecordRemovable(m_rig->view(removed)));
        m_rig->controller().removeRecord(removed);
        QTRY_VERIFY2(card->accessibleDescription().contains(QStringLiteral("暂无传输任务")),
                     qPrintable(card->accessibleDescription()));
        // The next task starts a new batch.
        m_rig->setTasks({ ControllerRig::task(kept, peer(1), own, "completed"), failed,
                          ControllerRig::task(ControllerRig::id(13), peer(1), own, "offered") });
        QVERIFY(m_rig->heartbeat());
        QTRY_VERIFY2(card->accessibleDescription().contains(QStringLiteral("已完成 0 / 1 个文件 · 1 个待接受")),
                     qPrintable(card->accessibleDescription()));
    }

    // A computer that goes offline while a file waits for it stays ticked and on the card, which says so; its file
    // can be seen and cancelled in the popup. Offline without files under way, it can no longer be ticked.
    void anOfflineComputerWithFilesUnderWayStaysWithinReach()
    {
        const QString own = ControllerRig::ownId;
        const QString sent = ControllerRig::id(3);
        const QJsonObject declined = ControllerRig::task(ControllerRig::id(1), peer(1), own, "declined");
        m_rig->setTasks({ declined, ControllerRig::task(sent, own, peer(3), "offered") });
        QVERIFY(m_rig->heartbeat());
        transfer::RecipientPicker* picker = m_panel->peerList()->picker();
        picker->setChecked(peer(1), true);
        picker->setChecked(peer(3), true);
        transfer::ConnectionCard* card = m_panel->card();
        auto* info = card->findChild<QLabel*>("transferCardInfo");
        QTRY_VERIFY(info->text().endsWith(QStringLiteral("｜ 等待对方接受")));

        m_rig->setDevices({ device(2) });
        QVERIFY(m_rig->heartbeat());
        QTRY_COMPARE(m_panel->peerList()->selectedTargets(), QList<QString> { peer(3) });
        QVERIFY(card->isVisible());
        QVERIFY(info->text().endsWith(QStringLiteral("｜ 对方离线")));
        QVERIFY(picker->row(peer(3))->checkBox()->isEnabled());
        QVERIFY(!picker->row(peer(1))->checkBox()->isEnabled());
        picker->setChecked(peer(1), true);
        QCOMPARE(m_panel->peerList()->selectedTargets(), QList<QString> { peer(3) });
        // Unticked, it can be ticked again while its file waits.
        picker->setChecked(peer(3), false);
        picker->setChecked(peer(3), true);
        QCOMPARE(m_panel->peerList()->selectedTargets(), QList<QString> { peer(3) });

        QTest::mouseClick(card, Qt::LeftButton);
        transfer::TransferDetails* details = m_panel->details();
        QTRY_VERIFY(details->isVisible());
        QCOMPARE(details->currentPeer(), peer(3));
        auto* list = details->findChild<transfer::Conversation*>()->list();
        QTRY_COMPARE(list->topLevelItemCount(), 1);
        auto* cancel = list->itemWidget(list->topLevelItem(0), 2)->findChild<QPushButton*>("transferCancel");
        QVERIFY(cancel && cancel->isVisibleTo(details));
        m_rig->rpc().on("cancel", m_rig->movesTaskTo("cancelled"));
        cancel->click();
        QTRY_COMPARE(m_rig->rpc().calls("cancel").size(), 1);
        QCOMPARE(m_rig->rpc().calls("cancel").first().value("id").toString(), sent);

        // Cancelled, the file leaves the card, and the offline computer its tick.
        QVERIFY(m_rig->heartbeat());
        QTRY_VERIFY(m_panel->peerList()->selectedTargets().isEmpty());
    }

    // A file that stopped says so on the card, with its reason on a line of its own; one cancelled or declined on
    // the way leaves it, and one that ended for a reason (its source changed) leaves that reason on the card.
    void theCardSaysWhyAFileStoppedAndDropsEndedOnes_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("reason");
        QTest::newRow("cancelled") << "cancelled" << QString();
        QTest::newRow("declined") << "declined" << QString();
        QTest::newRow("ended as its source changed") << "cancelled" << QStringLiteral("源文件已改变，请重新发送");
    }

    void theCardSaysWhyAFileStoppedAndDropsEndedOnes()
    {
        QFETCH(QString, ending);
        QFETCH(QString, reason);
        const QString own = ControllerRig::ownId;
        const QString sent = ControllerRig::id(3);  // its source is held here
        QJsonObject running = ControllerRig::task(sent, own, peer(1), "accepted");
        running.insert("size", 1610612736);
        running.insert("uploaded", 840957952);
        const QJsonObject declined = ControllerRig::task(ControllerRig::id(1), peer(1), own, "declined");
        m_rig->setTasks({ declined, running });
        QVERIFY(m_rig->heartbeat());
        m_panel->peerList()->picker()->setChecked(peer(1), true);
        transfer::ConnectionCard* card = m_panel->card();
        auto* percent = card->findChild<QLabel*>("transferCardProgressText");
        auto* info = card->findChild<QLabel*>("transferCardInfo");
        QTRY_COMPARE(percent->text(), QStringLiteral("52%"));

        QJsonObject failed = running;
        failed.insert("error", QStringLiteral("直连失败：连接被拒绝"));
        m_rig->setTasks({ declined, failed });
        QVERIFY(m_rig->heartbeat());
        auto* why = card->findChild<QLabel*>("transferCardReason");
        QTRY_COMPARE(info->text(), QStringLiteral("802MB / 1.50GB"));
        // Stopped on the other computer's side: the sender's card names the file and what it waits for.
        QCOMPARE(why->text(), QStringLiteral("“pattern.tif”已中断：等待对方自动继续"));
        QVERIFY(why->isVisible());

        // The service keeps no earlier interruption on an ended task: its error is why it ended, or nothing.
        QJsonObject ended = failed;
        ended.insert("state", ending);
        ended.insert("error", reason);
        m_rig->setTasks({ declined, ended });
        QVERIFY(m_rig->heartbeat());
        if (reason.isEmpty()) {
            QTRY_VERIFY(card->property("idlePrompt").toBool());
            QVERIFY(card->findChild<QLabel*>("transferCardIdlePrompt")->isVisible());
            QVERIFY(!percent->isVisible() && !info->isVisible() && !why->isVisible());
        } else {
            QTRY_COMPARE(why->text(), reason);
            QVERIFY(why->isVisible());
            QVERIFY(!card->property("idlePrompt").toBool());
            QVERIFY(!card->property("allCompleted").toBool());
        }
    }

    // A source that is itself a link is refused, and the card says which and why.
    void aLinkedSourceIsRefusedWithItsReason()
    {
        m_panel->peerList()->picker()->setChecked(peer(1), true);
        QFile file(m_rig->path("花型.png"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(300, 'x')) == 300);
        file.close();
        QVERIFY(QFile::link(m_rig->path("花型.png"), m_rig->path("花型快捷方式.png")));
        m_panel->sendPaths({ m_rig->path("花型快捷方式.png") }, { peer(1) });
        const QString reason = nameOf(peer(1)) + QStringLiteral("：“花型快捷方式.png”是链接，未发送；请改为发送它指向的文件或文件夹。");
        QTRY_COMPARE(m_panel->card()->statusText(), reason);
        auto* line = m_panel->card()->findChild<QLabel*>("transferCardStatus");
        QVERIFY(line->isVisible());
        QCOMPARE(line->text(), reason);
        QCOMPARE(tasksFor(m_rig->controller(), peer(1)), 0);
    }

private:
    QString nameOf(const QString& id) const
    {
        for (const QJsonValue& value : m_panel->peerList()->entries()) {
            if (value.toObject().value("id").toString() == id)
                return value.toObject().value("display_name").toString();
        }
        return {};
    }

    std::unique_ptr<ControllerRig> m_rig;
    std::unique_ptr<Panel> m_panel;
    QList<QString> m_chosen;
    int m_dialogs = 0;
};

ZORAVI_TEST_MAIN(TestTransferPanel)
#include "tst_transfer_panel.moc"
