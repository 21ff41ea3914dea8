// The conversation view of this computer's real engine, signed in to the real local service, with a second
// computer as an engine in a process of its own: offers appear in its rows, and the rows' buttons accept, decline,
// cancel, retry, remove and open the received file's folder; sent batches stand together; another user sees none
// of it.
#include "engine_process.h"
#include "service_thread.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/url_catcher.h"
#include "transfer/engine/controller.h"
#include "transfer/panel/conversation.h"
#include "transfer/panel/conversation_list.h"
#include "transfer/panel/history_item.h"
#include "transfer/panel/status_texts.h"
#include "transfer/panel/task_actions.h"

#include "account/session.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>
#include <memory>

using namespace zoravi;
using namespace zoravi::test;
using transfer::Controller;
using transfer::Conversation;

namespace {

constexpr int heartbeatMs = 100;
constexpr int waitMs = zoravi::test::HangGuardMs;

bool waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, waitMs);
}

}  // namespace

class TestConversationWithService : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_settings = std::make_unique<ScopedEnv>("ZORAVI_TRANSFER_SETTINGS", m_root->filePath("here/transfer.ini").toUtf8());
        m_service = std::make_unique<ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));

        m_session = std::make_unique<account::Session>(nullptr, m_root->filePath("session"), url, 10000);
        m_session->signIn("ann", test::ServiceThread::password);
        QVERIFY(waitFor([this] { return m_session->isSignedIn() && !m_session->isBusy(); }));
        transfer::ControllerTimings timings;
        timings.heartbeatIntervalMs = heartbeatMs;
        m_controller = std::make_unique<Controller>(*m_session, nullptr, transfer::PeerListener::LocalHost, timings);
        m_controller->setReceiveDirectory(inbox());

        m_peer = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("peer"), url,
                                                 heartbeatMs);
        QVERIFY(m_peer->start());
        QVERIFY(waitFor([this] {
            return m_peer->lists(m_controller->deviceId()) && listsDevice(m_peer->device());
        }));

        m_view = std::make_unique<Conversation>(*m_controller);
        m_view->resize(720, 420);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), zoravi::test::HangGuardMs));
        m_view->setPeer(m_peer->device());
    }

    void cleanup()
    {
        m_view.reset();
        m_peer.reset();
        m_controller.reset();
        m_session.reset();
        m_service.reset();
        m_settings.reset();
        m_xdg.reset();
        m_root.reset();
    }

    void offerIsAcceptedFromItsRowAndItsFolderOpens()
    {
        const QString path = file("pattern.tif", 300000);
        const QString id = peerSends(path);
        QVERIFY(waitFor([&] { return isShown(id, "Accept"); }));
        QTreeWidgetItem* item = itemOf(id);
        // Name, then direction, the payload's size and the rate, which shows a dash while nothing moves.
        const qint64 size = rowOf(id).value("size").toInteger();
        QVERIFY(size > 300000);
        QCOMPARE(item->text(0), QStringLiteral("pattern.tif\n接收 · ") + transfer::formatBytes(size) + " · —");
        QVERIFY(isShown(id, "Decline") && !isShown(id, "Cancel"));
        QCOMPARE(m_view->list()->topLevelItemCount(), 1);

        click(id, "Accept");
        QVERIFY(waitFor([&] { return m_view->list()->topLevelItemCount() == 0 && m_peer->taskState(id) == "completed"; }));
        QCOMPARE(emptyText(), QStringLiteral("暂无传输中的文件"));
        QFile received(inbox() + "/pattern.tif");
        QFile sent(path);
        QVERIFY(received.open(QIODevice::ReadOnly) && sent.open(QIODevice::ReadOnly));
        QCOMPARE(received.readAll(), sent.readAll());

        m_view->setMode(transfer::Received);
        item = itemOf(id);
        QVERIFY(item);
        QCOMPARE(item->text(1), QString());
        auto* status = qobject_cast<QLabel*>(m_view->list()->itemWidget(item, 1));
        QVERIFY(status && status->objectName() == "transferCompletedStatus" && !status->text().isEmpty());
        QVERIFY(item->toolTip(0).startsWith(QStringLiteral("pattern.tif\n完成时间：20")));
        QCOMPARE(item->data(0, transfer::ProgressTextRole).toString(), QStringLiteral("刚刚"));
        QVERIFY(isShown(id, "OpenFileFolder") && isShown(id, "RemoveRecord"));

        UrlCatcher desktop;
        click(id, "OpenFileFolder");
        QCOMPARE(desktop.urls, QList<QUrl> { QUrl::fromLocalFile(inbox()) });

        m_view->setMode(transfer::Sent);
        QCOMPARE(m_view->list()->topLevelItemCount(), 0);
        QCOMPARE(emptyText(), QStringLiteral("暂无已完成文件"));
    }

    void declinedOfferIsRemovedFromThisComputerOnly()
    {
        const QString id = peerSends(file("declined.dat", 1000));
        QVERIFY(waitFor([&] { return isShown(id, "Decline"); }));
        click(id, "Decline");
        // A declined task is over: it leaves the transferring list for the received ones, without actions.
        QVERIFY(waitFor([&] { return m_peer->taskState(id) == "declined" && !itemOf(id); }));
        QCOMPARE(emptyText(), QStringLiteral("暂无传输中的文件"));
        m_view->setMode(transfer::Received);
        QVERIFY(waitFor([&] { return isShown(id, "RemoveRecord"); }));
        QCOMPARE(rowOf(id).value("state").toString(), QStringLiteral("declined"));
        QCOMPARE(itemOf(id)->text(1), QStringLiteral("已拒收"));
        QVERIFY(!isShown(id, "Accept") && !isShown(id, "Cancel") && !isShown(id, "Retry"));

        click(id, "RemoveRecord");
        QVERIFY(waitFor([&] { return !itemOf(id); }));
        QCOMPARE(emptyText(), QStringLiteral("暂无已完成文件"));
        QTest::qWait(5 * heartbeatMs);
        QVERIFY(!itemOf(id));
        QCOMPARE(m_peer->taskState(id), QStringLiteral("declined"));
    }

    void ownOfferIsCancelledFromItsRow()
    {
        const QString path = file("withdrawn.dat", 2000);
        m_controller->sendFiles({ path }, m_peer->device());
        QString id;
        QVERIFY(waitFor([&] {
            for (int i = 0; i < m_view->list()->topLevelItemCount(); ++i) {
                const QJsonObject row = m_view->list()->topLevelItem(i)->data(0, transfer::TaskRowRole).toJsonObject();
                if (row.value("state") == "offered")
                    id = row.value("id").toString();
            }
            return !id.isEmpty() && m_peer->taskState(id) == "offered";
        }));
        QCOMPARE(rowOf(id).value("local_path").toString(), path);
        QVERIFY(itemOf(id)->text(0).startsWith(QStringLiteral("withdrawn.dat\n发送 · ")));
        QVERIFY(isShown(id, "Cancel") && !isShown(id, "Accept") && !isShown(id, "Decline"));

        click(id, "Cancel");
        QVERIFY(waitFor([&] { return m_peer->taskState(id) == "cancelled" && !itemOf(id); }));
        // Among the sent ones it says what became of it: cancelled, not the passing text of the cancel under way.
        m_view->setMode(transfer::Sent);
        QVERIFY(waitFor([&] { return rowOf(id).value("state") == "cancelled"; }));
        QCOMPARE(itemOf(id)->text(1), QStringLiteral("已取消"));
        QVERIFY(!isShown(id, "Cancel"));
    }

    void interruptedReceiptIsRetriedFromItsRow()
    {
        // A plain file where the receive folder belongs: receiving fails until it is gone.
        QFile blocker(inbox());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString path = file("retried.dat", 5000);
        const QString id = peerSends(path);
        QVERIFY(waitFor([&] { return isShown(id, "Accept"); }));
        click(id, "Accept");
        QVERIFY(waitFor([&] { return isShown(id, "Retry"); }));
        QTreeWidgetItem* item = itemOf(id);
        const QString error = rowOf(id).value("error").toString();
        QVERIFY(!error.isEmpty());
        QCOMPARE(item->toolTip(1), error);

        QVERIFY(QFile::remove(inbox()));
        click(id, "Retry");
        QVERIFY(waitFor([&] { return !itemOf(id) && m_peer->taskState(id) == "completed"; }));
        m_view->setMode(transfer::Received);
        QVERIFY(itemOf(id));
        QCOMPARE(QFileInfo(inbox() + "/retried.dat").size(), 5000);
    }

    void sentBatchesStandTogether()
    {
        m_view->setMode(transfer::Sent);
        const QString first = file("first.dat", 1500);
        const QString second = file("second.dat", 1500);
        m_controller->sendFiles({ first, second }, m_peer->device());
        QStringList earlier;
        QVERIFY(waitFor([&] { return (earlier = offeredTo(m_peer.get())).size() == 2; }));
        for (const QString& id : earlier)
            m_peer->act("accept", id);
        QVERIFY(waitFor([&] { return m_view->list()->topLevelItemCount() == 2; }));
        // Completion times are the batch times: the first batch has its times before the gap that keeps the two
        // batches apart.
        QVERIFY(waitFor([&] {
            return rowOf(earlier.first()).value("state") == "completed"
                && rowOf(earlier.last()).value("state") == "completed";
        }));
        QTest::qWait(1100);

        m_controller->sendFiles({ file("third.dat", 1500) }, m_peer->device());
        QStringList later;
        QVERIFY(waitFor([&] {
            later = offeredTo(m_peer.get());
            for (const QString& id : earlier)
                later.removeAll(id);
            return later.size() == 1;
        }));
        m_peer->act("accept", later.first());
        QVERIFY(waitFor([&] { return m_view->list()->topLevelItemCount() == 3; }));

        QStringList names;
        QList<bool> starts;
        for (int i = 0; i < 3; ++i) {
            const QTreeWidgetItem* item = m_view->list()->topLevelItem(i);
            names.append(item->data(0, transfer::TaskRowRole).toJsonObject().value("name").toString());
            starts.append(item->data(0, transfer::BatchStartRole).toBool());
        }
        QCOMPARE(names.first(), QStringLiteral("third.dat"));
        QCOMPARE(QSet<QString>(names.begin() + 1, names.end()), (QSet<QString> { "first.dat", "second.dat" }));
        QCOMPARE(starts, (QList<bool> { false, true, false }));
        const QString batch = m_view->batches().groupOf(earlier.first());
        QVERIFY(!batch.isEmpty());
        QCOMPARE(m_view->batches().groupOf(earlier.last()), batch);
        QVERIFY(m_view->batches().groupOf(later.first()) != batch);

        // Heartbeats keep coming; the grouped tasks are not written again.
        const QString batchFile = m_view->batches().path();
        const QDateTime written = QFileInfo(batchFile).lastModified();
        const QByteArray content = readAll(batchFile);
        QVERIFY(content.contains(earlier.first().toLatin1()) && content.contains(later.first().toLatin1()));
        QTest::qWait(10 * heartbeatMs);
        QCOMPARE(QFileInfo(batchFile).lastModified(), written);
        QCOMPARE(readAll(batchFile), content);
    }

    void anotherUserSeesNoneOfThePeersRows()
    {
        const QString id = peerSends(file("private.dat", 1000));
        QVERIFY(waitFor([&] { return isShown(id, "Accept"); }));

        m_session->signOut();
        QVERIFY(waitFor([&] { return m_controller->userId() == 0; }));
        QCOMPARE(m_view->list()->topLevelItemCount(), 0);
        m_session->signIn("ben", test::ServiceThread::password);
        QVERIFY(waitFor([&] { return m_controller->userId() > 0; }));
        // Same computer chosen, same list: nothing of ann's remains, and ben's engine lists no such task.
        QTest::qWait(5 * heartbeatMs);
        QCOMPARE(m_view->peer(), m_peer->device());
        QCOMPARE(m_view->list()->topLevelItemCount(), 0);
        QCOMPARE(emptyText(), QStringLiteral("暂无传输中的文件"));
        QVERIFY(m_view->batches().groupOf(id).isEmpty());
    }

private:
    QString inbox() const { return m_root->filePath("inbox"); }

    QString file(const QString& name, int size) { return writePatternFile(m_root->filePath("outbox/" + name), size); }

    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    bool listsDevice(const QString& id) const
    {
        for (const QJsonValue& device : m_controller->devices()) {
            if (device.toObject().value("id").toString() == id)
                return true;
        }
        return false;
    }

    // The peer sends one file here; the task id once the peer shows it.
    QString peerSends(const QString& path)
    {
        m_peer->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", m_controller->deviceId() } });
        QString id;
        waitFor([&] {
            for (const QJsonValue& view : m_peer->state().value("tasks").toArray()) {
                if (view.toObject().value("local_path").toString() == path)
                    id = view.toObject().value("id").toString();
            }
            return !id.isEmpty();
        });
        return id;
    }

    // The ids of the tasks the engine was offered from here.
    QStringList offeredTo(const EngineProcess* engine) const
    {
        QStringList ids;
        for (const QJsonValue& view : engine->state().value("tasks").toArray()) {
            if (view.toObject().value("state") == "offered" && !view.toObject().value("outgoing").toBool())
                ids.append(view.toObject().value("id").toString());
        }
        return ids;
    }

    QTreeWidgetItem* itemOf(const QString& id) const
    {
        for (int i = 0; i < m_view->list()->topLevelItemCount(); ++i) {
            if (m_view->list()->topLevelItem(i)->data(0, transfer::TaskIdRole).toString() == id)
                return m_view->list()->topLevelItem(i);
        }
        return nullptr;
    }

    QJsonObject rowOf(const QString& id) const
    {
        QTreeWidgetItem* item = itemOf(id);
        return item ? item->data(0, transfer::TaskRowRole).toJsonObject() : QJsonObject();
    }

    QPushButton* buttonOf(const QString& id, const QString& action) const
    {
        QTreeWidgetItem* item = itemOf(id);
        QWidget* actions = item ? m_view->list()->itemWidget(item, 2) : nullptr;
        return actions ? actions->findChild<QPushButton*>("transfer" + action) : nullptr;
    }

    bool isShown(const QString& id, const QString& action) const
    {
        QPushButton* button = buttonOf(id, action);
        return button && !button->isHidden();
    }

    void click(const QString& id, const QString& action)
    {
        QPushButton* button = buttonOf(id, action);
        QVERIFY2(button && button->isVisible(), qPrintable(action));
        QTest::mouseClick(button, Qt::LeftButton);
    }

    QString emptyText() const
    {
        const auto* label = m_view->findChild<QLabel*>("transferConversationEmpty");
        return label && label->isVisible() ? label->text() : QString();
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<ScopedEnv> m_settings;
    std::unique_ptr<ServiceThread> m_service;
    std::unique_ptr<account::Session> m_session;
    std::unique_ptr<Controller> m_controller;
    std::unique_ptr<EngineProcess> m_peer;
    std::unique_ptr<Conversation> m_view;
};

ZORAVI_TEST_MAIN(TestConversationWithService)
#include "tst_conversation_with_service.moc"
