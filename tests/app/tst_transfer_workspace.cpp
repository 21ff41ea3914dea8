// File transfer in the real main window, against the real local service and a second computer (a transfer engine in
// a process of its own): no engine at all in a default start, where the rail does not offer the category; started
// with every workflow, the category and its page, the drop rules of the page and its details popup, the badge of
// files waiting to be received, a file from a computer of the same account accepted by itself and shown on the card
// and in the popup, one from another account waiting for the user, the viewed state kept across a restart of the
// window, and the other computer no longer listing this one once the program quits.
#include "drop_fixtures.h"
#include "engine_process.h"
#include "file_dialog_steps.h"
#include "listening_ports.h"
#include "service_thread.h"
#include "support/test_main.h"
#include "transfer_peer_program.h"
#include "window_environment.h"

#include "support/continuous_tone.h"
#include "support/contrast_ratio.h"
#include "support/modal_user.h"

#include "account/session.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "app/transfer_workspace.h"
#include "app/workflow_categories.h"
#include "app/workflow_nav.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/panel/completion_tab.h"
#include "transfer/panel/connection_card.h"
#include "transfer/panel/connection_panel.h"
#include "transfer/panel/conversation.h"
#include "transfer/panel/conversation_list.h"
#include "transfer/panel/history_item.h"
#include "transfer/panel/peer_list.h"
#include "transfer/panel/recipient_picker.h"
#include "transfer/panel/status_texts.h"
#include "transfer/panel/transfer_details.h"
#include "transfer/panel/transfer_panel.h"
#include "transfer/panel/upload_buttons.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

using namespace zoravi;

namespace {

const QString Password = QStringLiteral("a long enough password");
// A guard against a hang only, longer in a sanitised build like every other.
constexpr int WaitMs = test::HangGuardMs;

// One event of a drag over the widget, sent the way the window system delivers it (Qt offers an entry to the widget
// and its ancestors that take drops, and the moves and the drop to the one that accepted the entry); whether it
// was accepted.
bool sendDrag(QWidget* widget, QEvent::Type type, const QMimeData* data, Qt::DropActions actions)
{
    const QPoint at = widget->rect().center();
    if (type == QEvent::DragEnter) {
        QDragEnterEvent event(at, actions, data, Qt::LeftButton, Qt::NoModifier);
        event.ignore();
        QApplication::sendEvent(widget, &event);
        return event.isAccepted();
    }
    if (type == QEvent::DragMove) {
        QDragMoveEvent event(at, actions, data, Qt::LeftButton, Qt::NoModifier);
        event.ignore();
        QApplication::sendEvent(widget, &event);
        return event.isAccepted();
    }
    if (type == QEvent::Drop) {
        QDropEvent event(QPointF(at), actions, data, Qt::LeftButton, Qt::NoModifier);
        event.ignore();
        QApplication::sendEvent(widget, &event);
        return event.isAccepted();
    }
    QDragLeaveEvent event;
    QApplication::sendEvent(widget, &event);
    return false;
}

bool hasTask(const QJsonArray& tasks, const std::function<bool(const QJsonObject&)>& match)
{
    for (const QJsonValue& value : tasks) {
        if (match(value.toObject()))
            return true;
    }
    return false;
}

}  // namespace

class TestTransferWorkspace : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_environment = std::make_unique<test::WindowEnvironment>();
        m_transferSettings = std::make_unique<test::ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", QFile::encodeName(m_environment->folder.filePath("transfer/transfer.ini")));
        QDir().mkpath(m_environment->folder.filePath("transfer"));
        QSettings settings(m_environment->folder.filePath("transfer/transfer.ini"), QSettings::IniFormat);
        settings.setValue("receive/directory", inbox());
        settings.sync();
        m_service = std::make_unique<test::ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        m_url = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));
    }

    void cleanup()
    {
        m_engine.reset();
        m_window.reset();
        m_session.reset();
        m_service.reset();
        m_transferSettings.reset();
        m_environment.reset();
    }

    // A default start offers the preview and the image search, and nothing of the transfer engine runs: no peer
    // port, no heartbeat, and a file a computer of the same account offers to this one is neither taken nor written.
    // Started with every workflow, the same window takes it.
    void defaultStartRunsNoTransferEngine()
    {
        // This computer announces itself once, so that the other one can send to it.
        QVERIFY(openWindow("ann"));
        const QString device = controller()->deviceId();
        QVERIFY(startEngine());
        QVERIFY(QTest::qWaitFor([&] { return m_engine->lists(device); }, WaitMs));
        m_window.reset();
        const QSet<int> ports = test::listeningPorts();

        QVERIFY(openWindow(nullptr, false));
        // Sent at once, while the service still counts this computer as online.
        QTemporaryDir files;
        const QString path = test::writeTonePng(files.filePath("给本机.png"), 60, 40, 6);
        m_engine->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", device } });
        QStringList offered;
        for (int i = 0; i < categories()->count(); ++i) {
            if (categories()->button(i)->isVisible() && categories()->button(i)->isEnabled())
                offered.append(categories()->button(i)->text());
        }
        QCOMPARE(offered, (QStringList { QStringLiteral("图片预览"), QStringLiteral("以图搜图") }));
        QAbstractButton* button = categoryButton();
        QVERIFY(button && button->isHidden() && !button->isEnabled());
        QVERIFY(!controller() && !panel());
        QCOMPARE(test::listeningPorts(), ports);

        QString id;
        QVERIFY(QTest::qWaitFor(
            [&] {
                id = taskNamed(m_engine->state(), "给本机.png");
                return !id.isEmpty() && m_engine->taskState(id) == "offered";
            },
            WaitMs));
        // Twice as long as a running engine takes to beat and accept it.
        QTest::qWait(2 * transfer::ControllerTimings {}.heartbeatIntervalMs);
        QCOMPARE(m_engine->taskState(id), QStringLiteral("offered"));
        QVERIFY(QDir(inbox()).isEmpty());
        QCOMPARE(test::listeningPorts(), ports);

        m_window.reset();
        QVERIFY(openWindow(nullptr));
        QVERIFY(test::listeningPorts().contains(ports) && test::listeningPorts() != ports);
        QVERIFY(beatUntil([&] { return QFile::exists(inbox() + "/给本机.png"); }));
    }

    void installsOnceAsAnOfferedCategoryAboveTheWorkflowPanel()
    {
        QVERIFY(openWindow("ann"));
        QCOMPARE(m_window->findChildren<QObject*>("fileTransferWorkspace").size(), 1);
        QAbstractButton* button = categoryButton();
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("文件传输"));
        QVERIFY(button->isVisible() && button->isEnabled() && button->acceptDrops());
        // Installed before the image search: the search and the cloud categories follow it.
        QCOMPARE(categories()->button(categories()->count() - 3)->text(), QStringLiteral("以图搜图"));

        auto* workflowPanel = m_window->findChild<QWidget*>("workflowPanel");
        auto* area = qobject_cast<QScrollArea*>(panel()->parentWidget()->parentWidget());
        QVERIFY(area);
        QVERIFY(workflowPanel->acceptDrops() && panel()->acceptDrops() && area->viewport()->acceptDrops());
        QCOMPARE(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(area->styleSheet().startsWith(QStringLiteral("QScrollArea{background:transparent;border:0;}")));
        auto* layout = qobject_cast<QVBoxLayout*>(workflowPanel->layout());
        QVERIFY(layout->indexOf(area) >= 0);
        // Installed before the search and cloud panels, which put theirs above it; nothing else sits between.
        for (int i = 0; i < layout->indexOf(area); ++i)
            QVERIFY(qobject_cast<QScrollArea*>(layout->itemAt(i)->widget()));

        const int count = categories()->count();
        transfer::installWorkspace(m_window.get(), *m_session, transfer::PeerListener::LocalHost, true);
        QCOMPARE(m_window->findChildren<QObject*>("fileTransferWorkspace").size(), 1);
        QCOMPARE(m_window->findChildren<transfer::Panel*>().size(), 1);
        QCOMPARE(categories()->count(), count);

        // The page shows in its category, hides the information panel there and the popup with itself.
        auto* info = m_window->findChild<QWidget*>("workspaceInfoPanel");
        QVERIFY(enterTransfer());
        QVERIFY(panel()->isVisible());
        if (info)
            QVERIFY(info->isHidden());
        nav()->setCategory(0, true);
        QVERIFY(!panel()->isVisible());
        if (info)
            QVERIFY(!info->isHidden());
    }

    void windowWithoutWorkflowPanelGetsOnlyTheEngine()
    {
        QVERIFY(signIn("ann"));
        MainWindow window;
        window.findChild<QWidget*>("workflowPanel")->setObjectName("renamedPanel");
        auto* categories = window.findChild<WorkflowCategories*>();
        const int count = categories->count();
        transfer::installWorkspace(&window, *m_session, transfer::PeerListener::None, true);
        transfer::installWorkspace(&window, *m_session, transfer::PeerListener::None, true);
        QCOMPARE(window.findChildren<QObject*>("fileTransferWorkspace").size(), 1);
        auto* controller = window.findChild<transfer::Controller*>();
        QVERIFY(controller);
        QVERIFY(!window.findChild<transfer::Panel*>());
        QCOMPARE(categories->count(), count);
        // The engine runs all the same: it signs in and beats.
        QTRY_VERIFY_WITH_TIMEOUT(controller->userId() > 0 && !controller->deviceId().isEmpty(), WaitMs);
    }

    // The Part's drop rules, case by case, over the page and over the popup of a window with one ticked computer.
    void dropsGoToTheTickedComputersOrThePopupsComputer()
    {
        QVERIFY(openWindow("ann"));
        QVERIFY(startEngine());
        QVERIFY(tickEngine());
        QVERIFY(enterTransfer());
        transfer::Panel* page = panel();
        transfer::ConnectionCard* card = page->card();
        QVERIFY(card->isVisible());

        QTemporaryDir files;
        quint32 seed = 0;
        // Every file is an image, which the window itself would open if a refused drag reached it.
        const auto local = [&](const QString& name) {
            return QUrl::fromLocalFile(test::writeTonePng(files.filePath(name), 40, 30, ++seed));
        };
        const auto sentTo = [&](const QString& name) {
            return hasTask(controller()->tasks(), [&](const QJsonObject& task) {
                return task.value("name").toString() == name && task.value("outgoing").toBool()
                    && task.value("recipient").toString() == m_engine->device();
            });
        };

        struct Case {
            const char* name;
            QWidget* place;
            std::shared_ptr<QMimeData> data;
            Qt::DropActions actions;
            bool accepted;
            QString sent;  // the file name that reaches the engine's computer
        };
        const auto urls = [](const QList<QUrl>& list) { return std::shared_ptr<QMimeData>(test::urlData(list)); };
        auto text = std::make_shared<QMimeData>();
        text->setText(QStringLiteral("not a file"));
        QWidget* inPopup = page->details()->findChild<QLabel*>("transferPanelStatus");
        QVERIFY(inPopup);
        const QList<Case> cases {
            { "a local file over the card", card, urls({ local("card.png") }), Qt::CopyAction | Qt::MoveAction, true,
              "card.png" },
            { "over the upload row", page->uploadButtons(), urls({ local("row.png") }), Qt::CopyAction, true, "row.png" },
            { "web addresses are skipped, local files kept", card,
              urls({ QUrl("https://example.com/a.png"), local("mixed.png") }), Qt::CopyAction, true, "mixed.png" },
            { "web addresses alone are refused", card, urls({ QUrl("https://example.com/b.png") }), Qt::CopyAction,
              false, {} },
            { "data without addresses is refused", card, text, Qt::CopyAction, false, {} },
            { "a move-only source is refused", card, urls({ local("move.png") }), Qt::MoveAction, false, {} },
            { "a link-only source is refused", card, urls({ local("link.png") }), Qt::LinkAction, false, {} },
            { "inside the popup, to its computer", inPopup, urls({ local("popup.png") }), Qt::CopyAction, true,
              "popup.png" },
        };
        for (const Case& c : cases) {
            QVERIFY2(sendDrag(c.place, QEvent::DragEnter, c.data.get(), c.actions) == c.accepted, c.name);
            QVERIFY2(card->isDropHighlighted() == c.accepted, c.name);
            QVERIFY2(sendDrag(c.place, QEvent::DragMove, c.data.get(), c.actions) == c.accepted, c.name);
            QVERIFY2(sendDrag(c.place, QEvent::Drop, c.data.get(), c.actions) == c.accepted, c.name);
            QVERIFY2(!card->isDropHighlighted(), c.name);
            if (!c.sent.isEmpty())
                QVERIFY2(QTest::qWaitFor([&] { return sentTo(c.sent); }, WaitMs), c.name);
        }
        // Refused drops sent nothing.
        for (const char* name : { "move.png", "link.png" })
            QVERIFY2(!sentTo(name), name);

        // Leaving clears the highlight.
        const std::unique_ptr<QMimeData> file(test::urlData({ local("leave.png") }));
        QVERIFY(sendDrag(card, QEvent::DragEnter, file.get(), Qt::CopyAction));
        QVERIFY(card->isDropHighlighted());
        sendDrag(card, QEvent::DragLeave, file.get(), Qt::CopyAction);
        QVERIFY(!card->isDropHighlighted());

        // Nothing ticked: the page refuses, the popup still sends to its computer.
        page->peerList()->picker()->setChecked(m_engine->device(), false);
        QTRY_VERIFY(page->peerList()->selectedTargets().isEmpty());
        QVERIFY(!sendDrag(page, QEvent::DragEnter, file.get(), Qt::CopyAction));
        QVERIFY(sendDrag(inPopup, QEvent::DragEnter, file.get(), Qt::CopyAction));
        QCOMPARE(page->dropTargets(inPopup), QList<QString> { m_engine->device() });

        // Another category: the page leaves drags over the workflow panel to the window's own handling, which takes
        // images.
        QVERIFY(tickEngine());
        nav()->setCategory(0, true);
        QVERIFY(sendDrag(m_window->findChild<QWidget*>("workflowPanel"), QEvent::DragEnter, file.get(),
                         Qt::CopyAction));
        QVERIFY(!card->isDropHighlighted());

        // Signed out: refused everywhere, card and upload row hidden.
        QVERIFY(enterTransfer());
        m_session->signOut();
        QTRY_COMPARE_WITH_TIMEOUT(controller()->userId(), 0, WaitMs);
        QTRY_VERIFY(!card->isVisible());
        QVERIFY(!page->uploadButtons()->isVisible());
        QVERIFY(!page->canDrop(nullptr) && !page->canDrop(inPopup));
        QVERIFY(!sendDrag(page, QEvent::DragEnter, file.get(), Qt::CopyAction));
        QVERIFY(!sendDrag(inPopup, QEvent::DragEnter, file.get(), Qt::CopyAction));
    }

    // A chooser left open while the user signs out and in again sends nothing; a plain choice is sent.
    void aChoiceMadeAcrossASignInChangeIsDropped()
    {
        QVERIFY(openWindow("ann"));
        QVERIFY(startEngine());
        QVERIFY(tickEngine());
        QTemporaryDir files;
        const QString kept = test::writeTonePng(files.filePath("chosen.png"), 40, 30, 1);
        const QString dropped = test::writeTonePng(files.filePath("stale.png"), 40, 30, 2);
        int dialogs = 0;
        bool switchUser = false;
        bool signedOutMeanwhile = false;
        bool signedInAgain = false;
        transfer::Panel chooserPanel(*controller(), [&](QWidget*) -> QList<QString> {
            ++dialogs;
            if (!switchUser)
                return { kept };
            m_session->signOut();
            signedOutMeanwhile = QTest::qWaitFor([&] { return controller()->userId() == 0; }, WaitMs);
            m_session->signIn("ann", Password);
            signedInAgain = QTest::qWaitFor([&] { return controller()->userId() > 0; }, WaitMs);
            return { dropped };
        });
        chooserPanel.chooseAndSend({});
        QCOMPARE(dialogs, 0);  // no computer: no dialog

        chooserPanel.chooseAndSend({ m_engine->device() });
        QVERIFY(beatUntil([&] { return m_engine->taskState(taskNamed(m_engine->state(), "chosen.png")) == "offered"; }));
        switchUser = true;
        chooserPanel.chooseAndSend({ m_engine->device() });
        QCOMPARE(dialogs, 2);
        QVERIFY(signedOutMeanwhile && signedInAgain);
        // The engine is back with the same user, and the stale choice went nowhere.
        QVERIFY(beatUntil([&] { return hasName(controller()->tasks(), "chosen.png"); }));
        QTest::qWait(1000);
        QVERIFY(!hasName(controller()->tasks(), "stale.png"));
        QVERIFY(taskNamed(m_engine->state(), "stale.png").isEmpty());
    }

    // A file from a computer of the same account: on the card, accepted by itself, counted in the popup, and its
    // viewed state kept when the window (and its engine) start again on the same settings.
    void sameAccountFileIsAcceptedShownAndItsViewedStateKept()
    {
        QVERIFY(openWindow("ann"));
        QVERIFY(startEngine());
        QVERIFY(tickEngine());
        QVERIFY(enterTransfer());
        transfer::ConnectionCard* card = panel()->card();
        QTemporaryDir files;
        const QString first = test::writeTonePng(files.filePath("第一块布.png"), 600, 400, 3);
        m_engine->command({ { "op", "send" }, { "paths", QJsonArray { first } }, { "to", controller()->deviceId() } });

        // Accepted without the user, received into the inbox, and the card shows the batch done.
        QVERIFY(beatUntil([&] { return QFile::exists(inbox() + "/第一块布.png"); }));
        QVERIFY(beatUntil([&] { return card->property("allCompleted").toBool(); }));
        QCOMPARE(card->findChild<QLabel*>("transferCardProgressText")->text(), QStringLiteral("100%"));
        QCOMPARE(card->findChild<QLabel*>("transferCardInfo")->text(), QStringLiteral("已传输完成！"));
        QCOMPARE(sameBytes(first, inbox() + "/第一块布.png"), true);

        // The card opens the popup on the newest completion, which it marks as seen.
        transfer::TransferDetails* details = panel()->details();
        auto* received = details->findChild<transfer::CompletionTab*>("transferReceivedTab");
        QCOMPARE(received->unreadCount(), 1);
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY(details->isVisible());
        QCOMPARE(details->findChild<QLabel*>("transferDetailsTitle")->text(),
                 QStringLiteral("与 %1 的传输").arg(engineName()));
        QVERIFY(received->isChecked());
        QCOMPARE(received->text(), QStringLiteral("已接收完成（1）"));
        QCOMPARE(details->findChild<QPushButton*>("transferActiveTab")->text(), QStringLiteral("传输中（0）"));
        QCOMPARE(received->unreadCount(), 0);
        // Clicking the card again closes it.
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY(!details->isVisible());

        // A second file arrives while the popup is closed: unread.
        const QString second = test::writeTonePng(files.filePath("second.png"), 60, 40, 4);
        m_engine->command({ { "op", "send" }, { "paths", QJsonArray { second } }, { "to", controller()->deviceId() } });
        QVERIFY(beatUntil([&] { return QFile::exists(inbox() + "/second.png"); }));
        QVERIFY(beatUntil([&] { return received->unreadCount() == 1; }));

        // A new window on the same settings: the first file is still seen, the second still unread.
        m_window.reset();
        QVERIFY(openWindow(nullptr));
        QVERIFY(tickEngine());
        auto* again = panel()->details()->findChild<transfer::CompletionTab*>("transferReceivedTab");
        QVERIFY(beatUntil([&] { return again->text() == QStringLiteral("已接收完成（2）"); }));
        QCOMPARE(again->unreadCount(), 1);
    }

    // A computer of another account pairs by code; its file waits for the user and badges the category.
    void otherAccountFileWaitsForTheUser()
    {
        QVERIFY(openWindow("ben"));
        QVERIFY(startEngine());
        pairWithEngine();
        if (QTest::currentTestFailed())
            return;

        QTemporaryDir files;
        const QString path = test::writeTonePng(files.filePath("外部.png"), 60, 40, 5);
        m_engine->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", controller()->deviceId() } });
        QString id;
        QVERIFY(beatUntil([&] {
            id = taskNamed(m_engine->state(), "外部.png");
            return !id.isEmpty() && m_engine->taskState(id) == "offered";
        }));
        QAbstractButton* button = categoryButton();
        QVERIFY(beatUntil([&] { return button->property("pendingTransfers").toInt() == 1; }));
        QCOMPARE(button->toolTip(), QStringLiteral("1 个文件等待接收"));
        // Not accepted by itself, also after more heartbeats.
        for (int i = 0; i < 3; ++i)
            QVERIFY(beatOnce());
        QCOMPARE(m_engine->taskState(id), QStringLiteral("offered"));
        QVERIFY(!QFile::exists(inbox() + "/外部.png"));

        // The user turns on accepting this computer's files in the popup: it arrives and the badge goes.
        QTest::mouseClick(panel()->card(), Qt::LeftButton);
        transfer::TransferDetails* details = panel()->details();
        QTRY_VERIFY(details->isVisible());
        auto* acceptAll = details->findChild<QCheckBox*>("transferAcceptAll");
        QVERIFY(acceptAll->isEnabled() && !acceptAll->isChecked());
        acceptAll->click();
        QVERIFY(beatUntil([&] { return QFile::exists(inbox() + "/外部.png"); }));
        QVERIFY(beatUntil([&] { return button->property("pendingTransfers").toInt() == 0; }));
        QCOMPARE(button->toolTip(), QStringLiteral("文件传输"));
    }

    // "添加并发送" with nothing selected: the dialog in use says how a folder is sent, and the folder goes only after
    // a question that names it and its size.
    void aFolderChosenWithNothingSelectedIsNamedBeforeItGoes()
    {
        QVERIFY(openWindow("ann"));
        QVERIFY(startEngine());
        QVERIFY(tickEngine());
        QVERIFY(enterTransfer());
        QTemporaryDir files;
        const QString folder = files.filePath("春季花型");
        QVERIFY(QDir().mkpath(folder + "/细节"));
        test::writeTonePng(folder + "/a.png", 60, 40, 7);
        test::writeTonePng(folder + "/细节/b.png", 50, 30, 8);
        const qint64 bytes = QFileInfo(folder + "/a.png").size() + QFileInfo(folder + "/细节/b.png").size();
        const QString sizeLine = QStringLiteral("大小：%1，2 个文件").arg(transfer::formatBytes(bytes));

        test::ModalUser user;
        const auto chooseFolder = [&] {
            user.then([&](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                QVERIFY(dialog);
                auto* hint = dialog->findChild<QLabel*>("systemOpenHint");
                QVERIFY(hint && hint->isVisible());
                QCOMPARE(hint->text(), QStringLiteral("选择文件可多选；发送文件夹请进入该文件夹，不选文件，点击添加并发送。"));
                dialog->setDirectory(folder);
                QTRY_VERIFY(test::listedNames(dialog).contains(QStringLiteral("a.png")));
                dialog->findChild<QAbstractButton*>("systemOpenAccept")->click();
            });
        };
        QString question;
        const auto answer = [&](const QString& choice) {
            user.then([&, choice](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                QVERIFY(box);
                QVERIFY(QTest::qWaitFor([&] { return box->text().endsWith(sizeLine); }, WaitMs));
                question = box->text();
                for (QAbstractButton* button : box->buttons()) {
                    if (button->text() == choice)
                        button->click();
                }
            });
        };
        const auto folderSent = [&] {
            return hasTask(controller()->tasks(), [&](const QJsonObject& task) {
                return task.value("outgoing").toBool() && task.value("name").toString().contains("春季花型");
            });
        };

        chooseFolder();
        answer(QStringLiteral("取消"));
        panel()->findChild<QPushButton*>("transferUploadFiles")->click();
        QCOMPARE(user.pendingHandlers(), 0);
        QCOMPARE(question, QStringLiteral("发送整个文件夹“春季花型”？\n位置：%1\n").arg(QDir::toNativeSeparators(folder))
                               + sizeLine);
        for (int i = 0; i < 2; ++i)
            QVERIFY(beatOnce());
        QVERIFY(!folderSent());

        chooseFolder();
        answer(QStringLiteral("发送"));
        panel()->findChild<QPushButton*>("transferUploadFiles")->click();
        QCOMPARE(user.pendingHandlers(), 0);
        QVERIFY(beatUntil(folderSent));
    }

    // Files waiting for acceptance in either direction show on the card, which opens the popup where they wait;
    // accepted and received, an image opens in the window itself; folders that no file manager opens are reported.
    // Unnamed, the other computer goes by its machine name.
    void waitingFilesShowAndReceivedImagesOpenInTheWindow()
    {
        {
            QSettings settings(m_environment->folder.filePath("transfer/transfer.ini"), QSettings::IniFormat);
            settings.setValue("auto-accept/size-limit", 4096);
        }
        QVERIFY(openWindow("ann"));
        QVERIFY(startEngine());
        QVERIFY(tickEngine());
        QVERIFY(enterTransfer());
        QString machineName;
        for (const QJsonValue& device : controller()->devices()) {
            if (device.toObject().value("id").toString() == m_engine->device())
                machineName = device.toObject().value("name").toString();
        }
        QVERIFY(!machineName.isEmpty());
        QCOMPARE(engineName(), machineName);

        // A small file comes in by itself and stays unread.
        QTemporaryDir files;
        QFile note(files.filePath("note.txt"));
        QVERIFY(note.open(QIODevice::WriteOnly) && note.write("twelve bytes") == 12);
        note.close();
        m_engine->command({ { "op", "send" }, { "paths", QJsonArray { note.fileName() } }, { "to", controller()->deviceId() } });
        QVERIFY(beatUntil([&] { return QFile::exists(inbox() + "/note.txt"); }));

        // This computer sends to the engine, which does not accept by itself; the engine sends an image over the
        // size limit, which waits here.
        const QString outgoing = test::writeTonePng(files.filePath("给对方.png"), 60, 40, 9);
        const QString incoming = test::writeTonePng(files.filePath("花型.png"), 400, 300, 10);
        QVERIFY(QFileInfo(incoming).size() > 4096);
        panel()->sendPaths({ outgoing }, { m_engine->device() });
        m_engine->command({ { "op", "send" }, { "paths", QJsonArray { incoming } }, { "to", controller()->deviceId() } });
        transfer::ConnectionCard* card = panel()->card();
        auto* info = card->findChild<QLabel*>("transferCardInfo");
        // The one this user has to accept is what the card counts; the summary has both.
        QVERIFY(beatUntil([&] { return card->accessibleDescription().contains(QStringLiteral("2 个待接受")); }));
        QVERIFY(info->text().endsWith(QStringLiteral("1 个待接受，点击查看")));

        // The card opens the popup on a waiting file, not on the unread note.
        transfer::TransferDetails* details = panel()->details();
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY(details->isVisible());
        QCOMPARE(details->view(), 0);
        transfer::ConversationList* list = details->findChild<transfer::Conversation*>()->list();
        QVERIFY(list->currentItem());
        QCOMPARE(list->currentItem()->data(0, transfer::TaskRowRole).toJsonObject().value("state").toString(),
                 QStringLiteral("offered"));

        // Accepted in its row, the image arrives; double-clicked among the received files, it opens in the window.
        QTreeWidgetItem* row = nullptr;
        const auto imageRow = [&] {
            row = nullptr;
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                if (list->topLevelItem(i)->data(0, transfer::TaskRowRole).toJsonObject().value("name") == "花型.png")
                    row = list->topLevelItem(i);
            }
            return row != nullptr;
        };
        QVERIFY(beatUntil(imageRow));
        auto* accept = list->itemWidget(row, 2)->findChild<QPushButton*>("transferAccept");
        QVERIFY(accept && accept->isVisible());
        accept->click();
        QVERIFY(beatUntil([&] { return QFile::exists(inbox() + "/花型.png"); }));
        QTest::mouseClick(details->findChild<QPushButton*>("transferReceivedTab"), Qt::LeftButton);
        QVERIFY(beatUntil([&] {
            return imageRow() && row->data(0, transfer::TaskRowRole).toJsonObject().value("state") == "completed";
        }));
        // A double click as the window system delivers it, on the file's name.
        const QPoint place = list->viewport()->mapTo(details, list->visualItemRect(row).topLeft() + QPoint(60, 20));
        QTest::mouseDClick(details->windowHandle(), Qt::LeftButton, {}, place);
        QTRY_COMPARE_WITH_TIMEOUT(m_window->windowTitle(), QStringLiteral("花型.png - Zoravi"), WaitMs);
        QVERIFY(!details->isVisible());

        // No file manager answers on the offscreen platform: both folder buttons say so.
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY(details->isVisible());
        test::ModalUser user;
        details->findChild<QPushButton*>("transferOpenReceiveFolder")->click();
        QTRY_COMPARE(user.boxes.size(), 1);
        QCOMPARE(user.boxes.first(), QStringLiteral("打开失败|无法打开文件夹“%1”：系统没有文件管理器响应。")
                                         .arg(QDir::toNativeSeparators(inbox())));
        QTest::mouseClick(details->findChild<QPushButton*>("transferReceivedTab"), Qt::LeftButton);
        QTRY_VERIFY(list->topLevelItemCount() > 0);
        auto* openFolder = list->itemWidget(list->topLevelItem(0), 2)->findChild<QPushButton*>("transferOpenFileFolder");
        QVERIFY(openFolder && openFolder->isVisible());
        openFolder->click();
        QTRY_COMPARE(user.boxes.size(), 2);
        QCOMPARE(user.boxes.at(1), user.boxes.first());
    }

    // A file changed after it was offered ends on both computers with that reason on its row (and here on the
    // card), not with a bare "已取消" that reads as the other side's cancel.
    void aChangedSourceEndsWithItsReasonOnBothSides()
    {
        QVERIFY(openWindow("ann"));
        QVERIFY(startEngine());
        QVERIFY(tickEngine());
        QVERIFY(enterTransfer());
        QTemporaryDir files;
        const QString source = test::writeTonePng(files.filePath("改过的.png"), 400, 300, 12);
        panel()->sendPaths({ source }, { m_engine->device() });
        QString id;
        QVERIFY(beatUntil([&] {
            id = taskNamed(m_engine->state(), "改过的.png");
            return !id.isEmpty() && m_engine->taskState(id) == "offered";
        }));

        // Changed after the offer, then accepted on the other computer.
        QCOMPARE(test::writeTonePng(source, 420, 300, 13), source);
        m_engine->command({ { "op", "accept" }, { "id", id } });
        const QString reason = QStringLiteral("源文件已改变，请重新发送");
        const auto theirStatus = [&] {
            for (const QJsonValue& value : m_engine->state().value("tasks").toArray()) {
                if (value.toObject().value("id").toString() == id)
                    return transfer::taskStatusText(value.toObject());
            }
            return QString();
        };
        QVERIFY(beatUntil([&] { return theirStatus() == reason; }));

        transfer::TransferDetails* details = panel()->details();
        transfer::ConversationList* list = details->findChild<transfer::Conversation*>()->list();
        QTest::mouseClick(panel()->card(), Qt::LeftButton);
        QTRY_VERIFY(details->isVisible());
        QTest::mouseClick(details->findChild<QPushButton*>("transferSentTab"), Qt::LeftButton);
        const auto ownStatus = [&] {
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                if (list->topLevelItem(i)->data(0, transfer::TaskIdRole).toString() == id)
                    return list->topLevelItem(i)->text(1);
            }
            return QString();
        };
        QVERIFY(beatUntil([&] { return ownStatus() == reason; }));
        auto* why = panel()->card()->findChild<QLabel*>("transferCardReason");
        QVERIFY(why && why->isVisible());
        QCOMPARE(why->text(), reason);
    }

    // After a restart nothing is ticked (two computers are saved): a file that waits for this user (larger than
    // what is taken unasked) shows on the card with its count and on the rail button's badge, and the card opens
    // it. After another restart, a file the computer's accept-all choice covers is taken with nothing ticked.
    void aWaitingFileShowsAfterARestartAndTheAcceptChoiceHolds()
    {
        {
            QSettings settings(m_environment->folder.filePath("transfer/transfer.ini"), QSettings::IniFormat);
            settings.setValue("auto-accept/size-limit", 4096);
        }
        QVERIFY(openWindow("ann"));
        QVERIFY(startEngine());
        QVERIFY(tickEngine());
        const QString device = controller()->deviceId();
        QVERIFY(transfer::upsertConnection(controller()->userId(),
                                           { { "id", QString(32, QLatin1Char('7')) }, { "name", "lab" } },
                                           QStringLiteral("样品室")));

        // Offered while this program is closed, at once, while the service still counts this computer as online.
        m_window.reset();
        QTemporaryDir files;
        const QString large = test::writeTonePng(files.filePath("重启后.png"), 400, 300, 11);
        QVERIFY(QFileInfo(large).size() > 4096);
        m_engine->command({ { "op", "send" }, { "paths", QJsonArray { large } }, { "to", device } });
        QVERIFY(QTest::qWaitFor([&] { return m_engine->taskState(taskNamed(m_engine->state(), "重启后.png")) == "offered"; },
                                WaitMs));
        QVERIFY(openWindow(nullptr));
        QVERIFY(enterTransfer());

        transfer::ConnectionCard* card = panel()->card();
        auto* info = card->findChild<QLabel*>("transferCardInfo");
        QVERIFY(beatUntil([&] { return card->isVisible() && info->text().endsWith(QStringLiteral("1 个待接受，点击查看")); }));
        auto* badge = m_window->findChild<QWidget*>("transferPendingBadge");
        QVERIFY(badge);
        QVERIFY(beatUntil([&] { return badge->isVisible() && badge->accessibleName() == QStringLiteral("1"); }));
        // On the button's top right corner.
        const QPoint corner = categoryButton()->mapTo(m_window.get(), categoryButton()->rect().topRight());
        QVERIFY(QRect(badge->mapTo(m_window.get(), QPoint(0, 0)), badge->size()).contains(corner));
        QCOMPARE(m_engine->taskState(taskNamed(m_engine->state(), "重启后.png")), QStringLiteral("offered"));
        QCOMPARE(panel()->peerList()->entries().size(), 2);
        QVERIFY(panel()->peerList()->selectedTargets().isEmpty());

        // The card opens the popup on it, where it is accepted.
        QTest::mouseClick(card, Qt::LeftButton);
        transfer::TransferDetails* details = panel()->details();
        QTRY_VERIFY(details->isVisible());
        QCOMPARE(details->currentPeer(), m_engine->device());
        transfer::ConversationList* list = details->findChild<transfer::Conversation*>()->list();
        QVERIFY(list->currentItem());
        QCOMPARE(list->currentItem()->data(0, transfer::TaskRowRole).toJsonObject().value("name").toString(),
                 QStringLiteral("重启后.png"));
        auto* accept = list->itemWidget(list->currentItem(), 2)->findChild<QPushButton*>("transferAccept");
        QVERIFY(accept && accept->isVisible());
        accept->click();
        QVERIFY(beatUntil([&] { return QFile::exists(inbox() + "/重启后.png"); }));
        QVERIFY(beatUntil([&] { return !badge->isVisible(); }));

        // Another start, a small file: taken by itself, nothing ticked.
        m_window.reset();
        QFile note(files.filePath("小样.txt"));
        QVERIFY(note.open(QIODevice::WriteOnly) && note.write("twelve bytes") == 12);
        note.close();
        m_engine->command({ { "op", "send" }, { "paths", QJsonArray { note.fileName() } }, { "to", device } });
        QVERIFY(QTest::qWaitFor([&] { return !taskNamed(m_engine->state(), "小样.txt").isEmpty(); }, WaitMs));
        QVERIFY(openWindow(nullptr));
        QVERIFY(beatUntil([&] { return QFile::exists(inbox() + "/小样.txt"); }));
        QVERIFY(panel()->peerList()->selectedTargets().isEmpty());
        QVERIFY(sameBytes(note.fileName(), inbox() + "/小样.txt"));
    }

    // The waiting count on the rail button reads in each of the six themes, on the button checked or not, as the
    // window shows it: its number stands out from the pill (contrast at least 4.5:1), the pill's ring from the
    // button (at least 3:1), nothing of the button (its border ring) is drawn over the pill, and the pill leaves the
    // button's label whole.
    void theRailBadgeReadsInEveryTheme()
    {
        QVERIFY(openWindow("ann"));
        QAbstractButton* button = categoryButton();
        emit controller()->incoming(7);
        auto* badge = m_window->findChild<QWidget*>("transferPendingBadge");
        QVERIFY(badge && badge->isVisible());
        QCOMPARE(badge->accessibleName(), QStringLiteral("7"));
        QCOMPARE(button->property("pendingTransfers").toInt(), 7);
        // The theme's glaze over the whole window is left out: it tints everything alike.
        QWidget* glaze = m_window->findChild<QWidget*>("websiteForegroundGlaze");
        // A theme switch restyles the whole window: each theme is set once, and the button is read in both states
        // under it.
        for (int theme = 0; theme < ui_theme::themeCount; ++theme) {
            ui_theme::controller()->setTheme(theme);
            QCoreApplication::processEvents();
            for (const bool checked : { false, true }) {
                if (checked) {
                    QVERIFY(enterTransfer());
                } else if (button->isChecked()) {
                    nav()->setCategory(0, true);
                    // The pointer away from the button, as before its first click.
                    QTest::mouseMove(m_window.get(), QPoint(m_window->width() - 1, m_window->height() - 1));
                    QCoreApplication::processEvents();
                }
                QCOMPARE(button->isChecked(), checked);
                if (glaze)
                    glaze->hide();
                const QImage shot = m_window->grab().toImage().convertToFormat(QImage::Format_RGB32);
                if (glaze)
                    glaze->show();
                const qreal ratio = m_window->devicePixelRatioF();
                const QRect place(badge->mapTo(m_window.get(), QPoint(0, 0)), badge->size());
                const auto at = [&](int x, int y) { return shot.pixelColor(QPointF(x * ratio, y * ratio).toPoint()); };
                const int middle = place.center().y();
                const QColor under = at(place.left() - 2, middle);
                const QColor ring = at(place.left() + 1, middle);
                const QColor fill = at(place.left() + 4, middle);
                double text = 1;
                for (int x = place.left() + 4; x < place.right() - 3; ++x) {
                    for (int y = place.top() + 4; y < place.bottom() - 3; ++y)
                        text = std::max(text, test::contrastRatio(fill, at(x, y)));
                }
                const QString where = QStringLiteral("theme %1, checked %2").arg(theme).arg(checked);
                QVERIFY2(text >= 4.5, qPrintable(where + QStringLiteral(": number %1").arg(text)));
                QVERIFY2(test::contrastRatio(ring, under) >= 3, qPrintable(where + QStringLiteral(": ring %1").arg(test::contrastRatio(ring, under))));

                // Every pixel the pill covers whole shows in the window as the pill drew it.
                QImage own(badge->size() * ratio, QImage::Format_ARGB32_Premultiplied);
                own.setDevicePixelRatio(ratio);
                own.fill(Qt::transparent);
                badge->render(&own, QPoint(), QRegion(), QWidget::DrawChildren);
                int covered = 0;
                int changed = 0;
                for (int y = 0; y < own.height(); ++y) {
                    for (int x = 0; x < own.width(); ++x) {
                        const QColor drawn = own.pixelColor(x, y);
                        if (drawn.alpha() != 255)
                            continue;
                        ++covered;
                        const QColor shown = shot.pixelColor(QPointF(place.left() * ratio + x, place.top() * ratio + y).toPoint());
                        const int difference = std::max({ std::abs(drawn.red() - shown.red()),
                                                          std::abs(drawn.green() - shown.green()),
                                                          std::abs(drawn.blue() - shown.blue()) });
                        if (difference > 8)
                            ++changed;
                    }
                }
                QVERIFY2(covered > 100, qPrintable(where));
                QVERIFY2(changed == 0, qPrintable(where + QStringLiteral(": %1 of %2 pill pixels drawn over").arg(changed).arg(covered)));

                // The label's ink, centred in the button, is not under the pill.
                const QRect ink = QFontMetrics(button->font()).tightBoundingRect(button->text());
                QRect label(QPoint(0, 0), ink.size());
                label.moveCenter(button->rect().center());
                label.translate(button->mapTo(m_window.get(), QPoint(0, 0)));
                QVERIFY2(!label.intersects(place), qPrintable(where));
            }
        }
        emit controller()->incoming(0);
        QVERIFY(!badge->isVisible());
        QCOMPARE(button->toolTip(), QStringLiteral("文件传输"));
    }

    // Downloads that stopped show on the rail as files still to come, told apart from offers in the tooltip.
    void theRailCountsInterruptedDownloads()
    {
        QVERIFY(openWindow("ann"));
        QAbstractButton* button = categoryButton();
        auto* badge = m_window->findChild<QWidget*>("transferPendingBadge");
        QVERIFY(badge);
        emit controller()->interruptedDownloads(2);
        QVERIFY(badge->isVisible());
        QCOMPARE(badge->accessibleName(), QStringLiteral("2"));
        QCOMPARE(button->toolTip(), QStringLiteral("2 个文件接收中断，将自动继续"));
        emit controller()->incoming(1);
        QCOMPARE(badge->accessibleName(), QStringLiteral("3"));
        QCOMPARE(button->toolTip(), QStringLiteral("1 个文件等待接收，2 个文件接收中断，将自动继续"));
        QCOMPARE(button->accessibleDescription(), button->toolTip());
        emit controller()->incoming(0);
        emit controller()->interruptedDownloads(0);
        QVERIFY(!badge->isVisible());
        QCOMPARE(button->toolTip(), QStringLiteral("文件传输"));
    }

    // Closing the window while a file is being sent says, without asking, that the transfer goes on at the next
    // start; the notice holds no one up: the program ends once it closes, which it does by itself.
    void closingDuringASendSaysItGoesOnAtTheNextStart()
    {
        QVERIFY(openWindow("ann"));
        QVERIFY(startEngine());
        QVERIFY(tickEngine());
        QTemporaryDir files;
        const QString source = test::writeTonePng(files.filePath("关闭时.png"), 400, 300, 14);
        panel()->sendPaths({ source }, { m_engine->device() });
        QVERIFY(beatUntil([&] { return m_engine->taskState(taskNamed(m_engine->state(), "关闭时.png")) == "offered"; }));
        QVERIFY(beatUntil([&] { return controller()->transfersUnderWay() == 1; }));

        QPointer<QMessageBox> notice;
        QString said;
        bool modal = true;
        QTimer::singleShot(0, m_window.get(), &QWidget::close);
        QTimer::singleShot(0, this, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == QLatin1String("transferCloseNotice") && widget->isVisible())
                    notice = qobject_cast<QMessageBox*>(widget);
            }
            modal = QApplication::activeModalWidget() != nullptr || (notice && notice->isModal());
            said = notice ? notice->text() : QString();
        });
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
        guard.start(WaitMs);
        const int status = QApplication::exec();
        guard.stop();
        QCOMPARE(status, 0);
        QCOMPARE(said, QStringLiteral("传输将在下次启动后自动继续"));
        QVERIFY(!modal);
        QVERIFY(!notice || !notice->isVisible());  // closed by itself
    }

    // Closing the last window ends the program's main loop; the other computer stops listing this one at once, not
    // when it falls out of the service's online window.
    void quittingTheProgramLeavesTheListAtOnce()
    {
        QVERIFY(openWindow("ann"));
        const QString device = controller()->deviceId();
        QVERIFY(startEngine());
        QVERIFY(QTest::qWaitFor([&] { return m_engine->lists(device); }, WaitMs));

        QTimer::singleShot(0, m_window.get(), &QWidget::close);
        // Ends a main loop that the window's close did not end, with a status the check below refuses.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
        guard.start(WaitMs);
        const int status = QApplication::exec();
        guard.stop();
        QCOMPARE(status, 0);
        QVERIFY(QTest::qWaitFor([&] { return !m_engine->lists(device); }, WaitMs));
    }

private:
    QString inbox() const { return m_environment->folder.filePath("inbox"); }


    // This computer (ben's) types the engine's (ann's) code with a remark, and ticks it once paired.
    void pairWithEngine()
    {
        m_engine->command({ { "op", "pair" }, { "name", "安的电脑" }, { "remark", "本的工作站" } });
        QVERIFY(QTest::qWaitFor([&] { return !m_engine->state().value("code").toString().isEmpty(); }, WaitMs));
        QVERIFY(enterTransfer());
        auto* codeField = panel()->findChild<QLineEdit*>("transferOtherCode");
        codeField->setText(m_engine->state().value("code").toString());
        panel()->findChild<QPushButton*>("transferConnectCode")->click();
        auto* connections = panel()->findChild<transfer::ConnectionPanel*>();
        QTRY_VERIFY(connections->dialog());
        connections->dialog()->findChild<QLineEdit*>("transferConnectionRemarkInput")->setText("外部设计室");
        connections->dialog()->findChild<QPushButton*>("transferConnectionRemarkSave")->click();
        QVERIFY(beatUntil([&] { return controller()->devices().size() == 1 && tickEngine(); }));
        // The codes of the pairing are spent: neither side keeps showing them.
        QTRY_VERIFY_WITH_TIMEOUT(codeField->text().isEmpty(), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_engine->state().value("code").toString().isEmpty(), WaitMs);
        QCOMPARE(engineName(), QStringLiteral("外部设计室"));
        m_device = controller()->deviceId();
    }

    bool signIn(const char* user)
    {
        if (!m_session) {
            m_session = std::make_unique<account::Session>(nullptr, m_environment->folder.filePath("session.dpapi"),
                                                           m_url, 10000);
        }
        if (!user)
            return m_session->isSignedIn();
        m_session->signIn(QString::fromLatin1(user), Password);
        return QTest::qWaitFor([&] { return m_session->isSignedIn() && !m_session->isBusy(); }, WaitMs);
    }

    // The window as the program builds it, with every workflow unless told otherwise; user null keeps the current
    // sign-in.
    bool openWindow(const char* user, bool allWorkflows = true)
    {
        if (!signIn(user))
            return false;
        QStringList arguments { QStringLiteral("zoravi") };
        if (allWorkflows)
            arguments.append(QString::fromLatin1(allWorkflowsSwitch));
        m_window.reset(mainWindowFactory(arguments, *m_session));
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
        if (!QTest::qWaitForWindowExposed(m_window.get(), zoravi::test::HangGuardMs))
            return false;
        return !allWorkflows || (panel() && QTest::qWaitFor([&] { return controller()->userId() > 0; }, WaitMs));
    }

    bool startEngine()
    {
        m_engine = std::make_unique<test::EngineProcess>(test::transferPeerProgram(),
                                                         m_environment->folder.filePath("engine"), m_url, 100);
        return m_engine->start();
    }

    WorkflowCategories* categories() const { return m_window->findChild<WorkflowCategories*>(); }
    WorkflowNav* nav() const { return m_window->findChild<WorkflowNav*>(); }
    transfer::Panel* panel() const { return m_window->findChild<transfer::Panel*>(); }
    transfer::Controller* controller() const { return m_window->findChild<transfer::Controller*>(); }
    QAbstractButton* categoryButton() const
    {
        return m_window->findChild<QAbstractButton*>("fileTransferCategory");
    }

    // Clicks the category on the rail.
    bool enterTransfer()
    {
        QTest::mouseClick(categoryButton(), Qt::LeftButton);
        return categoryButton()->isChecked() && panel()->isVisible();
    }

    bool beatOnce()
    {
        bool changed = false;
        QMetaObject::Connection c = connect(controller(), &transfer::Controller::changed, this, [&] { changed = true; });
        controller()->refresh();
        const bool ok = QTest::qWaitFor([&] { return changed; }, WaitMs);
        disconnect(c);
        return ok;
    }

    // Waits for the condition, asking the window's engine for a heartbeat now and then instead of every 2 s.
    bool beatUntil(const std::function<bool()>& condition)
    {
        QElapsedTimer since;
        since.start();
        QElapsedTimer lastBeat;
        lastBeat.start();
        while (since.elapsed() < WaitMs) {
            if (condition())
                return true;
            if (lastBeat.elapsed() > 200) {
                controller()->refresh();
                lastBeat.restart();
            }
            QTest::qWait(20);
        }
        return condition();
    }

    // Makes the engine's computer current and ticked, as choosing it in the combo does.
    bool tickEngine()
    {
        const QString device = m_engine->device();
        const bool listed = beatUntil([&] {
            for (const QJsonValue& entry : panel()->peerList()->entries()) {
                if (entry.toObject().value("id").toString() == device && entry.toObject().value("online").toBool())
                    return true;
            }
            return false;
        });
        if (!listed)
            return false;
        panel()->peerList()->selectPeer(device);
        return panel()->peerList()->selectedTargets() == QList<QString> { device };
    }

    QString engineName() const
    {
        for (const QJsonValue& entry : panel()->peerList()->entries()) {
            if (entry.toObject().value("id").toString() == m_engine->device())
                return entry.toObject().value("display_name").toString();
        }
        return {};
    }

    static bool hasName(const QJsonArray& tasks, const QString& name)
    {
        return hasTask(tasks, [&](const QJsonObject& task) { return task.value("name").toString() == name; });
    }

    static QString taskNamed(const QJsonObject& state, const QString& name)
    {
        for (const QJsonValue& value : state.value("tasks").toArray()) {
            if (value.toObject().value("name").toString() == name)
                return value.toObject().value("id").toString();
        }
        return {};
    }

    static bool sameBytes(const QString& a, const QString& b)
    {
        QFile first(a);
        QFile second(b);
        return first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly) && first.readAll() == second.readAll();
    }

    std::unique_ptr<test::WindowEnvironment> m_environment;
    std::unique_ptr<test::ScopedEnv> m_transferSettings;
    std::unique_ptr<test::ServiceThread> m_service;
    std::unique_ptr<account::Session> m_session;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<test::EngineProcess> m_engine;
    QString m_device;
    QUrl m_url;
};

ZORAVI_TEST_MAIN(TestTransferWorkspace)
#include "tst_transfer_workspace.moc"
