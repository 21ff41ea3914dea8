// The transfer details popup on a screen of its own size: where it opens beside the card and how it shrinks, when
// a press closes it, the drop ring; and its content over an engine signed in to the scripted service: the three
// views and their counts, the status line, automatic acceptance by account, switch and size, unread badges and
// opening the newest completion.
#include "controller_rig.h"
#include "support/modal_user.h"
#include "support/offscreen_screen.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/url_catcher.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/auto_accept_choices.h"
#include "transfer/panel/batch_stats.h"
#include "transfer/panel/completion_tab.h"
#include "transfer/panel/status_texts.h"
#include "transfer/panel/transfer_details.h"
#include "transfer/panel/upload_buttons.h"
#include "transfer/payload/file.h"
#include "ui_theme/theme.h"
#include "ui_theme/window_style.h"

#include "account/session.h"

#include <QApplication>
#include <QDateTime>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace zoravi;
using namespace zoravi::test;
using transfer::TransferDetails;

namespace {

// The screen every test here runs on (set up in initMain).
constexpr int screenWidth = 1600;
constexpr int screenHeight = 1000;

const QString secondPeer = QStringLiteral("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");

QJsonObject peerEntry(const QString& id, bool external, bool online = true)
{
    return { { "id", id }, { "name", "pc-" + id.left(4) }, { "display_name", "电脑 " + id.left(4) },
             { "external", external }, { "online", online } };
}

// Times fixed for the run, so that a task listed again keeps its completion time.
QJsonObject timed(QJsonObject task, int n)
{
    static const qint64 start = QDateTime::currentSecsSinceEpoch();
    task.insert("created", start);
    task.insert("updated", start + n);
    return task;
}

QJsonObject incoming(int n, const QString& state, const QString& from = ControllerRig::peerId, qint64 size = 1000)
{
    QJsonObject task = ControllerRig::task(ControllerRig::id(n), from, ControllerRig::ownId, state);
    task.insert("size", size);
    return timed(task, n);
}

QJsonObject outgoing(int n, const QString& state, const QString& to = ControllerRig::peerId)
{
    return timed(ControllerRig::task(ControllerRig::id(n), ControllerRig::ownId, to, state), n);
}

// A heartbeat sent after this call, with its reply applied. Accept replies ask for heartbeats of their own, so keep
// asking until a second one leaves: one can only leave once the one before it was applied. It does not wait for
// accepts under way: their replies come on a channel of their own, after any number of heartbeats.
bool beat(ControllerRig& rig)
{
    const qsizetype before = rig.rpc().calls("heartbeat").size();
    return QTest::qWaitFor(
        [&] {
            rig.controller().refresh();
            return rig.rpc().calls("heartbeat").size() >= before + 2;
        },
        zoravi::test::HangGuardMs);
}

QStringList acceptedIds(const ScriptedTransferRpc& rpc)
{
    QStringList ids;
    for (const QJsonObject& call : rpc.calls("accept"))
        ids.append(call.value("id").toString());
    return ids;
}

template <typename T>
T* child(const QWidget& popup, const char* name)
{
    return popup.findChild<T*>(QString::fromLatin1(name));
}

// A main window of the program's shape: the theme's central card around the central widget, and a card-like anchor
// where the panel's connection card would be.
struct Window {
    explicit Window(QRect geometry, bool withCard, QRect anchorRect)
    {
        window.setGeometry(geometry);
        if (withCard) {
            window.setCentralWidget(new QWidget);
            ui_theme::styleWindow(&window);
        }
        anchor = new QWidget(&window);
        anchor->setGeometry(anchorRect);
        window.show();
    }

    QMainWindow window;
    QWidget* anchor = nullptr;
};

QRect shrunk(QRect rect)
{
    return rect.adjusted(8, 8, -8, -8);
}

QRect globalRect(const QWidget* widget)
{
    return { widget->mapToGlobal(QPoint(0, 0)), widget->size() };
}

}  // namespace

class TestTransferDetails : public QObject {
    Q_OBJECT

    ThemeSettingsScope m_theme { ui_theme::Light };

public:
    // A screen of a known size, so that the placement can be checked in whole pixels; runs before the application
    // is made.
    static void initMain()
    {
        zoravi::test::useOffscreenScreen(QSize(screenWidth, screenHeight), false);
    }

private slots:
    void init()
    {
        m_rig = std::make_unique<ControllerRig>();
        m_rig->setDevices({ QJsonObject { { "id", ControllerRig::ownId }, { "name", "this" } },
                            ControllerRig::peerDevice(true, true, true),
                            QJsonObject { { "id", secondPeer }, { "name", "lab" } } });
    }

    void cleanup()
    {
        m_rig.reset();
    }

    void opensBesideTheCardWithinItsBounds_data()
    {
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("withCard");
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<bool>("roomy");
        QTest::addColumn<QString>("bounds");  // "card", "window" or "screen"

        QTest::newRow("card of a large window") << QRect(100, 50, 1400, 900) << true << QRect(10, 60, 300, 120)
                                                << true << "card";
        QTest::newRow("narrow window without a card") << QRect(100, 50, 500, 700) << false
                                                      << QRect(10, 60, 300, 120) << true << "screen";
        QTest::newRow("window narrower than the popup") << QRect(100, 50, 620, 900) << false
                                                        << QRect(10, 60, 200, 120) << true << "window";
        QTest::newRow("short window") << QRect(100, 100, 1200, 500) << false << QRect(10, 60, 300, 120) << false
                                      << "window";
        QTest::newRow("anchor near the right edge") << QRect(100, 50, 1400, 900) << true
                                                    << QRect(1150, 500, 240, 120) << true << "card";
        QTest::newRow("card lower than a popup can use") << QRect(100, 50, 1400, 370) << true
                                                         << QRect(10, 60, 300, 120) << false << "window";
    }

    void opensBesideTheCardWithinItsBounds()
    {
        QFETCH(QRect, geometry);
        QFETCH(bool, withCard);
        QFETCH(QRect, anchor);
        QFETCH(bool, roomy);
        QFETCH(QString, bounds);
        QVERIFY(m_rig->start());
        Window main(geometry, withCard, anchor);
        QVERIFY(QTest::qWaitForWindowExposed(&main.window, zoravi::test::HangGuardMs));
        TransferDetails popup(m_rig->controller(), &main.window);
        popup.showBeside(main.anchor);
        QVERIFY(QTest::qWaitForWindowExposed(&popup, zoravi::test::HangGuardMs));

        QRect area = shrunk(main.window.screen()->availableGeometry());
        QCOMPARE(area, QRect(8, 8, screenWidth - 16, screenHeight - 16));
        if (bounds == "card")
            area &= shrunk(globalRect(main.window.findChild<QWidget*>("workspaceCard")));
        else if (bounds == "window")
            area &= shrunk(globalRect(&main.window));
        QCOMPARE(popup.size(), QSize(std::min(area.width(), 660), std::min(area.height(), 720)));
        QVERIFY2(area.contains(popup.geometry()), qPrintable(QString("%1,%2 %3x%4").arg(popup.x()).arg(popup.y())
                                                                .arg(popup.width()).arg(popup.height())));
        // Beside the anchor when there is room, else pushed back inside.
        const QPoint wanted = main.anchor->mapToGlobal(QPoint(main.anchor->width() + 10, 0));
        QCOMPARE(popup.x(), std::min(wanted.x(), area.left() + area.width() - popup.width()));
        QCOMPARE(popup.y(), std::clamp(wanted.y(), area.top(), area.top() + area.height() - popup.height()));

        const QMargins margins = popup.layout()->contentsMargins();
        QCOMPARE(margins, roomy ? QMargins(18, 16, 18, 16) : QMargins(12, 12, 12, 12));
        QCOMPARE(popup.layout()->spacing(), roomy ? 10 : 5);
        QCOMPARE(child<QLabel>(popup, "transferDetailsProgressText")->isVisible(), roomy);
    }

    void followsTheWindowAndClosesOnPressesElsewhere()
    {
        QVERIFY(m_rig->start());
        Window main(QRect(100, 50, 1400, 900), true, QRect(10, 60, 300, 120));
        auto* other = new QPushButton("other", &main.window);
        other->setGeometry(10, 600, 100, 30);
        other->show();
        QVERIFY(QTest::qWaitForWindowExposed(&main.window, zoravi::test::HangGuardMs));
        TransferDetails popup(m_rig->controller(), &main.window);
        popup.showBeside(main.anchor);
        QVERIFY(QTest::qWaitForWindowExposed(&popup, zoravi::test::HangGuardMs));

        // The main window moves: the popup follows on the next turn of the event loop.
        const QPoint before = popup.pos();
        main.window.move(main.window.pos() + QPoint(40, 30));
        QTRY_COMPARE(popup.pos(), before + QPoint(40, 30));

        // Presses inside the popup and on the anchor leave it open.
        QTest::mousePress(child<QPushButton>(popup, "transferActiveTab"), Qt::LeftButton);
        QTest::mouseRelease(child<QPushButton>(popup, "transferActiveTab"), Qt::LeftButton);
        QVERIFY(popup.isVisible());
        QTest::mousePress(main.anchor, Qt::LeftButton);
        QTest::mouseRelease(main.anchor, Qt::LeftButton);
        QVERIFY(popup.isVisible());

        // Under a modal dialog nothing closes it.
        QDialog modal(&main.window);
        modal.open();
        QVERIFY(QTest::qWaitForWindowExposed(&modal, zoravi::test::HangGuardMs));
        QTest::mousePress(other, Qt::LeftButton);
        QTest::mouseRelease(other, Qt::LeftButton);
        QVERIFY(popup.isVisible());
        modal.close();

        // Elsewhere in the main window it closes, and stays closed when shown content changes.
        QTest::mousePress(other, Qt::LeftButton);
        QTest::mouseRelease(other, Qt::LeftButton);
        QVERIFY(!popup.isVisible());
        QVERIFY(beat(*m_rig));
        QVERIFY(!popup.isVisible());

        // The close button closes it as well.
        popup.showBeside(main.anchor);
        QVERIFY(popup.isVisible());
        child<QToolButton>(popup, "transferCloseDetails")->click();
        QVERIFY(!popup.isVisible());
    }

    void dropHighlightDrawsARing()
    {
        QVERIFY(m_rig->start());
        TransferDetails popup(m_rig->controller());
        popup.resize(400, 500);
        const QColor ring = QColor::fromString(ui_theme::colors().accentBorder);
        auto edgePixel = [&] { return popup.grab().toImage().pixelColor(2, 250); };

        const QColor plain = edgePixel();
        popup.setDropHighlighted(true);
        QVERIFY(popup.property("dropHighlighted").toBool());
        const QColor ringed = edgePixel();
        QVERIFY(ringed != plain);
        if (ring.alpha() == 255)
            QCOMPARE(ringed.rgb(), ring.rgb());
        popup.setDropHighlighted(false);
        QVERIFY(!popup.property("dropHighlighted").toBool());
        QCOMPARE(edgePixel(), plain);
    }

    void viewsCountTheShownComputersTasks()
    {
        m_rig->setTasks({ incoming(1, "offered"), incoming(2, "completed"), outgoing(3, "completed"),
                          outgoing(4, "cancelled"), incoming(5, "declined"), outgoing(6, "completed", secondPeer),
                          incoming(7, "completed", secondPeer) });
        QVERIFY(m_rig->start());
        TransferDetails popup(m_rig->controller());
        auto* active = child<QPushButton>(popup, "transferActiveTab");
        auto* received = child<QPushButton>(popup, "transferReceivedTab");
        auto* sent = child<QPushButton>(popup, "transferSentTab");
        auto* acceptAll = child<QCheckBox>(popup, "transferAcceptAll");

        // Nobody shown: zero counts, the switch off and disabled.
        QCOMPARE(child<QLabel>(popup, "transferDetailsTitle")->text(), QStringLiteral("请选择一台电脑"));
        QCOMPARE(active->text(), QStringLiteral("传输中（0）"));
        QCOMPARE(received->text(), QStringLiteral("已接收完成（0）"));
        QCOMPARE(sent->text(), QStringLiteral("已发送完成（0）"));
        QVERIFY(!acceptAll->isChecked());
        QVERIFY(!acceptAll->isEnabled());
        QVERIFY(active->isChecked());

        popup.setPeers({ peerEntry(ControllerRig::peerId, false), peerEntry(secondPeer, false) }, false);
        popup.setPeer(ControllerRig::peerId, "工作室", true);
        QCOMPARE(child<QLabel>(popup, "transferDetailsTitle")->text(), QStringLiteral("与 工作室 的传输"));
        // Cancelled and declined tasks are over: they go with the finished ones of their direction.
        QCOMPARE(active->text(), QStringLiteral("传输中（1）"));
        QCOMPARE(received->text(), QStringLiteral("已接收完成（2）"));
        QCOMPARE(sent->text(), QStringLiteral("已发送完成（2）"));
        QVERIFY(acceptAll->isChecked());
        QVERIFY(acceptAll->isEnabled());

        popup.setPeer(secondPeer, "lab", true);
        QCOMPARE(active->text(), QStringLiteral("传输中（0）"));
        QCOMPARE(received->text(), QStringLiteral("已接收完成（1）"));
        QCOMPARE(sent->text(), QStringLiteral("已发送完成（1）"));

        // Tabs, when several computers are ticked, replace the title.
        auto* tabs = child<QTabBar>(popup, "transferDetailsPeers");
        QSignalSpy requested(&popup, &TransferDetails::peerRequested);
        popup.setPeers({ peerEntry(ControllerRig::peerId, false), peerEntry(secondPeer, false) }, true);
        QVERIFY(!tabs->isHidden());
        QVERIFY(child<QLabel>(popup, "transferDetailsTitle")->isHidden());
        QCOMPARE(tabs->tabData(tabs->currentIndex()).toString(), secondPeer);
        tabs->setCurrentIndex(0);
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested.first().first().toString(), ControllerRig::peerId);
        popup.setPeers({ peerEntry(ControllerRig::peerId, false) }, true);
        QVERIFY(tabs->isHidden());
        QVERIFY(!child<QLabel>(popup, "transferDetailsTitle")->isHidden());
    }

    void progressAndPanelState()
    {
        QVERIFY(m_rig->start());
        TransferDetails popup(m_rig->controller());
        transfer::BatchStats stats;
        stats.total = 4;
        stats.completed = 1;
        stats.pending = 1;
        stats.active = 3;
        stats.bytesDone = 512 * 1024;
        stats.bytesTotal = 2 * 1024 * 1024;
        popup.setProgress(stats);
        QCOMPARE(child<QProgressBar>(popup, "transferDetailsProgress")->value(), 25);
        QCOMPARE(child<QLabel>(popup, "transferDetailsProgressText")->text(),
                 QStringLiteral("总进度 25% · ") + transfer::batchSummaryText(stats) + "\n512.0 KB / 2.0 MB");

        QSignalSpy choose(&popup, &TransferDetails::choosePaths);
        QSignalSpy cancel(&popup, &TransferDetails::cancelPacking);
        auto* cancelButton = child<QPushButton>(popup, "transferCancelPacking");
        popup.setPanelState(false, true, "正在准备文件夹");
        QVERIFY(!child<transfer::UploadButtons>(popup, "transferUploadButtons")->isEnabled());
        QVERIFY(cancelButton->isEnabled());
        QVERIFY(!cancelButton->isHidden());
        cancelButton->click();
        QCOMPARE(cancel.size(), 1);
        popup.setPanelState(true, false, {});
        QVERIFY(cancelButton->isHidden());
        child<QPushButton>(popup, "transferUploadFiles")->click();
        QCOMPARE(choose.size(), 1);
    }

    void receiveFolderButtons()
    {
        QVERIFY(m_rig->start());
        TransferDetails popup(m_rig->controller());
        const QString folder = m_rig->path("received");
        auto* open = child<QPushButton>(popup, "transferOpenReceiveFolder");
        QCOMPARE(open->toolTip(), QDir::toNativeSeparators(folder));
        QVERIFY(!QDir(folder).exists());
        {
            UrlCatcher catcher;
            open->click();
            QVERIFY(QDir(folder).exists());
            QCOMPARE(catcher.urls, QList<QUrl> { QUrl::fromLocalFile(folder) });
        }
        {
            // No file manager answers on the offscreen platform: the user is told.
            ModalUser user;
            open->click();
            QTRY_COMPARE(user.boxes, QStringList { QStringLiteral("打开失败|无法打开文件夹“%1”：系统没有文件管理器响应。")
                                                       .arg(QDir::toNativeSeparators(folder)) });
        }

        const QString chosen = m_rig->path("chosen");
        QVERIFY(QDir().mkpath(chosen));
        ModalUser user;
        user.then([&](QWidget* modal) { ModalUser::typeAndAccept(qobject_cast<QFileDialog*>(modal), chosen); });
        child<QPushButton>(popup, "transferChangeReceiveFolder")->click();
        QCOMPARE(user.fileDialogs, QStringList { QStringLiteral("选择接收文件夹") });
        QCOMPARE(m_rig->controller().receiveDirectory(), chosen);
        QCOMPARE(child<QPushButton>(popup, "transferChangeReceiveFolder")->toolTip(), QDir::toNativeSeparators(chosen));
    }

    void statusLinePriority_data()
    {
        QTest::addColumn<QString>("panelText");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("largeOffer");
        QTest::addColumn<bool>("serviceDown");
        QTest::addColumn<QString>("expected");

        const QString offline = QStringLiteral("对方当前离线，历史文件仍可查看。");
        const QString large = QStringLiteral("1 个超过 %1 的文件等待确认，请在列表中点“接受”。")
                                  .arg(transfer::formatBytes(transfer::defaultAutoAcceptLimit));
        QTest::newRow("panel text first") << "发送失败" << false << true << true << "发送失败";
        QTest::newRow("then large offers") << "" << false << true << true << large;
        QTest::newRow("then an offline computer") << "" << false << false << true << offline;
        QTest::newRow("then the engine's error") << "" << true << false << true << "SERVICE_DOWN";
        QTest::newRow("engine summary left out") << "" << true << false << false << "";
    }

    void statusLinePriority()
    {
        QFETCH(QString, panelText);
        QFETCH(bool, online);
        QFETCH(bool, largeOffer);
        QFETCH(bool, serviceDown);
        QFETCH(QString, expected);
        if (largeOffer)
            m_rig->setTasks({ incoming(1, "offered", ControllerRig::peerId, transfer::defaultAutoAcceptLimit + 1) });
        QVERIFY(m_rig->start());
        TransferDetails popup(m_rig->controller());
        popup.setPeers({ peerEntry(ControllerRig::peerId, false, online) }, false);
        popup.setPeer(ControllerRig::peerId, "工作室", online);
        popup.setPanelState(true, false, panelText);
        QString engineError;
        if (serviceDown) {
            m_rig->rpc().on("heartbeat", ScriptedTransferRpc::refused(503, "服务暂不可用"));
            QSignalSpy changed(&m_rig->controller(), &transfer::Controller::changed);
            m_rig->controller().refresh();
            QVERIFY(changed.wait(zoravi::test::HangGuardMs));
            engineError = m_rig->controller().statusText();
            QVERIFY(!engineError.isEmpty() && !engineError.startsWith("本机："));
        } else {
            QVERIFY(m_rig->controller().statusText().startsWith("本机："));
        }
        auto* status = child<QLabel>(popup, "transferPanelStatus");
        QCOMPARE(status->text(), expected == "SERVICE_DOWN" ? engineError : expected);
        QCOMPARE(status->isVisibleTo(&popup), !expected.isEmpty());
        // A large offer is never accepted by itself.
        QVERIFY(acceptedIds(m_rig->rpc()).isEmpty());
    }

    void switchDefaultsByAccount_data()
    {
        QTest::addColumn<QString>("entry");  // how the computer is listed: "own", "other", "none"
        QTest::addColumn<bool>("externalDevice");
        QTest::addColumn<bool>("storedOptIn");
        QTest::addColumn<bool>("accepts");

        QTest::newRow("same account") << "own" << false << false << true;
        QTest::newRow("other account") << "other" << true << false << false;
        QTest::newRow("other account, allowed before") << "other" << true << true << true;
        QTest::newRow("unlisted, device of another account") << "none" << true << false << false;
        QTest::newRow("unlisted, device of this account") << "none" << false << false << true;
        QTest::newRow("known nowhere") << "unknown" << false << false << false;
    }

    void switchDefaultsByAccount()
    {
        QFETCH(QString, entry);
        QFETCH(bool, externalDevice);
        QFETCH(bool, storedOptIn);
        QFETCH(bool, accepts);
        QJsonObject device = ControllerRig::peerDevice(true, true, true);
        device.insert("external", externalDevice);
        QJsonArray devices { QJsonObject { { "id", ControllerRig::ownId }, { "name", "this" } } };
        if (entry != "unknown")
            devices.append(device);
        m_rig->setDevices(devices);
        m_rig->setTasks({ incoming(1, "offered") });
        QVERIFY(m_rig->start());
        if (storedOptIn)
            QVERIFY(transfer::saveAutoAcceptPeers(ScriptedTransferRpc::userId, { ControllerRig::peerId }));

        TransferDetails popup(m_rig->controller());
        if (entry == "own" || entry == "other")
            popup.setPeers({ peerEntry(ControllerRig::peerId, entry == "other") }, false);
        popup.setPeer(ControllerRig::peerId, "工作室", true);
        QCOMPARE(popup.acceptsAll(), accepts);
        QCOMPARE(child<QCheckBox>(popup, "transferAcceptAll")->isChecked(), accepts);
        if (accepts)
            QTRY_COMPARE(acceptedIds(m_rig->rpc()), QStringList { ControllerRig::id(1) });
        QVERIFY(beat(*m_rig));
        QTest::qWait(100);
        QCOMPARE(acceptedIds(m_rig->rpc()).size(), accepts ? 1 : 0);
    }

    // Each listed computer's switch holds whichever computer is shown, also none (as after a start, when nothing is
    // ticked): offers are accepted once however often the engine changes, a computer turned off waits, and turned
    // on again its still-offered files go to the engine again; a computer not in the list sends nothing unasked.
    void switchAcceptsOnceAndAgainAfterOffAndOn()
    {
        const QString stranger = QStringLiteral("dddddddddddddddddddddddddddddddd");
        m_rig->setTasks({ incoming(1, "offered"), incoming(2, "offered", secondPeer), incoming(9, "offered", stranger) });
        QVERIFY(m_rig->start());
        TransferDetails popup(m_rig->controller());
        auto* acceptAll = child<QCheckBox>(popup, "transferAcceptAll");
        popup.setPeers({ peerEntry(ControllerRig::peerId, false), peerEntry(secondPeer, false) }, false);
        QVERIFY(!acceptAll->isEnabled());  // no computer shown

        const auto accepted = [&] {
            QStringList ids = acceptedIds(m_rig->rpc());
            ids.sort();
            return ids;
        };
        QTRY_COMPARE(accepted(), (QStringList { ControllerRig::id(1), ControllerRig::id(2) }));
        QVERIFY(beat(*m_rig));
        QVERIFY(beat(*m_rig));
        QCOMPARE(accepted(), (QStringList { ControllerRig::id(1), ControllerRig::id(2) }));

        // Off for the first computer: its new offer waits, also after heartbeats and while another is shown.
        popup.setPeer(ControllerRig::peerId, "工作室", true);
        QVERIFY(acceptAll->isChecked());
        acceptAll->click();
        QVERIFY(!acceptAll->isChecked());
        popup.setPeer(secondPeer, "lab", true);
        QVERIFY(acceptAll->isChecked());
        m_rig->setTasks({ incoming(1, "offered"), incoming(3, "offered"), incoming(2, "offered", secondPeer),
                          incoming(9, "offered", stranger) });
        QVERIFY(beat(*m_rig));
        QVERIFY(beat(*m_rig));
        QCOMPARE(acceptedIds(m_rig->rpc()).size(), 2);

        // On again: every still-offered task of that computer goes to the engine again, the other's not.
        popup.setPeer(ControllerRig::peerId, "工作室", true);
        QVERIFY(!acceptAll->isChecked());
        acceptAll->click();
        QTRY_COMPARE(acceptedIds(m_rig->rpc()).size(), 4);
        QStringList again = acceptedIds(m_rig->rpc()).mid(2);
        again.sort();
        QCOMPARE(again, (QStringList { ControllerRig::id(1), ControllerRig::id(3) }));
        popup.setPeer(QString(), QString(), false);
        QVERIFY(beat(*m_rig));
        QCOMPARE(acceptedIds(m_rig->rpc()).size(), 4);

        // A new sign-in keeps a same-account switch the user turned off.
        popup.setPeer(ControllerRig::peerId, "工作室", true);
        acceptAll->click();
        QVERIFY(!acceptAll->isChecked());
        m_rig->session().signOut();
        QTRY_COMPARE(m_rig->controller().userId(), 0);
        QVERIFY(!acceptAll->isEnabled());
        m_rig->session().signIn("designer", "secret");
        QTRY_COMPARE(m_rig->controller().userId(), ScriptedTransferRpc::userId);
        QVERIFY(!acceptAll->isChecked());
    }

    // One's own computer turned off waits after a restart too: a popup built later (as after a restart) leaves its
    // held offer alone until the user turns the switch on again, which is kept as well.
    void ownComputerTurnedOffStaysOffAfterARestart()
    {
        m_rig->setTasks({ incoming(1, "offered") });
        QVERIFY(m_rig->start());
        const QJsonArray peers { peerEntry(ControllerRig::peerId, false) };
        {
            TransferDetails popup(m_rig->controller());
            popup.setPeers(peers, false);
            popup.setPeer(ControllerRig::peerId, "工作室", true);
            auto* acceptAll = child<QCheckBox>(popup, "transferAcceptAll");
            QVERIFY(acceptAll->isChecked());
            QTRY_COMPARE(acceptedIds(m_rig->rpc()), QStringList { ControllerRig::id(1) });
            acceptAll->click();
            QVERIFY(!acceptAll->isChecked());
        }
        m_rig->setTasks({ incoming(1, "declined"), incoming(2, "offered") });
        QVERIFY(beat(*m_rig));
        {
            TransferDetails popup(m_rig->controller());
            popup.setPeers(peers, false);
            QVERIFY(beat(*m_rig));
            popup.setPeer(ControllerRig::peerId, "工作室", true);
            auto* acceptAll = child<QCheckBox>(popup, "transferAcceptAll");
            QVERIFY(!acceptAll->isChecked());
            QVERIFY(beat(*m_rig));
            QTest::qWait(100);
            QCOMPARE(acceptedIds(m_rig->rpc()).size(), 1);
            acceptAll->click();
            QTRY_COMPARE(acceptedIds(m_rig->rpc()).size(), 2);
        }
        TransferDetails later(m_rig->controller());
        later.setPeers(peers, false);
        later.setPeer(ControllerRig::peerId, "工作室", true);
        QVERIFY(later.acceptsAll());
    }

    void otherAccountsNeedTheUsersChoiceWhichIsKept()
    {
        QJsonObject device = ControllerRig::peerDevice(true, true, true);
        device.insert("external", true);
        m_rig->setDevices({ QJsonObject { { "id", ControllerRig::ownId }, { "name", "this" } }, device });
        m_rig->setTasks({ incoming(1, "offered") });
        QVERIFY(m_rig->start());
        const QJsonArray peers { peerEntry(ControllerRig::peerId, true) };
        {
            TransferDetails popup(m_rig->controller());
            popup.setPeers(peers, false);
            popup.setPeer(ControllerRig::peerId, "外部", true);
            auto* acceptAll = child<QCheckBox>(popup, "transferAcceptAll");
            QVERIFY(!acceptAll->isChecked());
            QVERIFY(acceptAll->toolTip().contains("其它帐号"));
            QVERIFY(beat(*m_rig));
            QVERIFY(acceptedIds(m_rig->rpc()).isEmpty());

            acceptAll->click();
            QTRY_COMPARE(acceptedIds(m_rig->rpc()), QStringList { ControllerRig::id(1) });
            QCOMPARE(transfer::loadAutoAcceptPeers(ScriptedTransferRpc::userId),
                     QSet<QString> { ControllerRig::peerId });
        }

        // A popup built later, as after a restart, takes the computer's next offer by itself.
        m_rig->setTasks({ incoming(1, "declined"), incoming(2, "offered") });
        QVERIFY(beat(*m_rig));
        TransferDetails popup(m_rig->controller());
        popup.setPeers(peers, false);
        popup.setPeer(ControllerRig::peerId, "外部", true);
        auto* acceptAll = child<QCheckBox>(popup, "transferAcceptAll");
        QVERIFY(acceptAll->isChecked());
        QVERIFY(beat(*m_rig));
        QTRY_COMPARE(acceptedIds(m_rig->rpc()).size(), 2);
        QCOMPARE(acceptedIds(m_rig->rpc()).last(), ControllerRig::id(2));

        // Turned off, it is forgotten on disk too.
        acceptAll->click();
        QVERIFY(transfer::loadAutoAcceptPeers(ScriptedTransferRpc::userId).isEmpty());
        TransferDetails later(m_rig->controller());
        later.setPeers(peers, false);
        later.setPeer(ControllerRig::peerId, "外部", true);
        QVERIFY(!later.acceptsAll());
    }

    void largeOffersWaitForTheUser_data()
    {
        QTest::addColumn<QString>("limit");  // stored "auto-accept/size-limit"; empty for none
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("accepted");

        const qint64 gib = qint64(1) << 30;
        QTest::newRow("default limit, below") << "" << 2 * gib << true;
        QTest::newRow("default limit, above") << "" << 2 * gib + 1 << false;
        QTest::newRow("set limit, below") << "5000" << qint64(5000) << true;
        QTest::newRow("set limit, above") << "5000" << qint64(5001) << false;
        QTest::newRow("unusable limit means the default") << "-1" << 3 * gib << false;
        QTest::newRow("text limit means the default") << "lots" << gib << true;
    }

    void largeOffersWaitForTheUser()
    {
        QFETCH(QString, limit);
        QFETCH(qint64, size);
        QFETCH(bool, accepted);
        // The offer under test listed between two small ones. The engine sends accepts one at a time, each after
        // the reply to the one before, in the order they were asked for: once both small ones reached the service,
        // the middle one did too, or it was never asked for. Heartbeats say nothing about this: they go out on a
        // channel of their own, and the reply to an accept can come after any number of them.
        m_rig->setTasks({ incoming(1, "offered"), incoming(2, "offered", ControllerRig::peerId, size),
                          incoming(3, "offered") });
        QVERIFY(m_rig->start());
        if (!limit.isEmpty()) {
            QSettings settings(transfer::settingsPath(), QSettings::IniFormat);
            settings.setValue("auto-accept/size-limit", limit);
        }
        TransferDetails popup(m_rig->controller());
        popup.setPeers({ peerEntry(ControllerRig::peerId, false) }, false);
        popup.setPeer(ControllerRig::peerId, "工作室", true);
        QTRY_VERIFY(acceptedIds(m_rig->rpc()).contains(ControllerRig::id(1))
                    && acceptedIds(m_rig->rpc()).contains(ControllerRig::id(3)));
        QCOMPARE(acceptedIds(m_rig->rpc()).contains(ControllerRig::id(2)), accepted);
        QCOMPARE(child<QLabel>(popup, "transferPanelStatus")->text().startsWith("1 个超过 "), !accepted);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void unreadBadgesFollowTheViewedState()
    {
        m_rig->setTasks({ incoming(1, "completed") });
        QVERIFY(m_rig->start());
        TransferDetails popup(m_rig->controller());
        popup.setPeers({ peerEntry(ControllerRig::peerId, false) }, false);
        popup.setPeer(ControllerRig::peerId, "工作室", true);
        auto* received = child<transfer::CompletionTab>(popup, "transferReceivedTab");
        auto* sent = child<transfer::CompletionTab>(popup, "transferSentTab");
        // What was completed before is taken as seen.
        QCOMPARE(received->unreadCount(), 0);

        // Two received and one sent completion arrive unseen.
        m_rig->setTasks({ incoming(1, "completed"), incoming(2, "completed"), incoming(3, "completed"),
                          outgoing(4, "completed") });
        QVERIFY(beat(*m_rig));
        QCOMPARE(received->unreadCount(), 2);
        QCOMPARE(sent->unreadCount(), 1);
        const QString viewedFile = QFileInfo(transfer::settingsPath()).absolutePath() + "/transfer-state/"
            + QString::number(ScriptedTransferRpc::userId) + "/viewed-" + ControllerRig::ownId + ".json";
        QVERIFY(QFile::exists(viewedFile));

        // Refreshes that change nothing do not write the file again.
        QVERIFY(QFile::remove(viewedFile));
        QVERIFY(beat(*m_rig));
        popup.refresh();
        QVERIFY(!QFile::exists(viewedFile));

        // Opening the received view marks both read and keeps the sent badge.
        received->click();
        QCOMPARE(popup.view(), 1);
        QCOMPARE(received->unreadCount(), 0);
        QCOMPARE(sent->unreadCount(), 1);
        QVERIFY(QFile::exists(viewedFile));
        sent->click();
        QCOMPARE(sent->unreadCount(), 0);
        QCOMPARE(received->unreadCount(), 0);

        // The state cannot be saved: the badge stays and the status line says so.
        m_rig->setTasks({ incoming(1, "completed"), incoming(2, "completed"), incoming(3, "completed"),
                          outgoing(4, "completed"), incoming(5, "completed") });
        const QString folder = QFileInfo(viewedFile).absolutePath();
        QVERIFY(QFile::remove(viewedFile));
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QFile(folder).open(QIODevice::WriteOnly));  // a file where the folder belongs
        QVERIFY(beat(*m_rig));
        QCOMPARE(received->unreadCount(), 1);
        received->click();
        QCOMPARE(received->unreadCount(), 1);
        QCOMPARE(child<QLabel>(popup, "transferPanelStatus")->text(), QStringLiteral("无法保存已查看状态，请重试。"));
        QVERIFY(QFile::remove(folder));
    }

    void openLatestCompletedShowsTheNewestCompletion()
    {
        m_rig->setTasks({ incoming(1, "completed") });
        QVERIFY(m_rig->start());
        Window main(QRect(100, 50, 1400, 900), true, QRect(10, 60, 300, 120));
        QVERIFY(QTest::qWaitForWindowExposed(&main.window, zoravi::test::HangGuardMs));
        TransferDetails popup(m_rig->controller(), &main.window);
        const QJsonArray peers { peerEntry(ControllerRig::peerId, false), peerEntry(secondPeer, false) };
        popup.setPeers(peers, false);
        popup.setPeer(ControllerRig::peerId, "工作室", true);
        // The panel's answer to a request: that computer becomes current and the popup opens beside the card.
        QStringList requested;
        connect(&popup, &TransferDetails::peerRequested, this, [&](const QString& id) {
            requested.append(id);
            popup.setPeer(id, id.left(4), true);
            popup.showBeside(main.anchor);
        });
        const QStringList both { ControllerRig::peerId, secondPeer };

        // Nothing unseen: nothing happens unless seen ones may be opened.
        QVERIFY(!popup.openLatestCompleted(both, false));
        QVERIFY(requested.isEmpty());
        QVERIFY(!popup.isVisible());
        QVERIFY(popup.openLatestCompleted(both, true));
        QCOMPARE(requested, QStringList { ControllerRig::peerId });
        QCOMPARE(popup.view(), 1);
        popup.hide();

        // The newest unseen completion wins, whichever computer it belongs to; opening it marks it read.
        QJsonObject older = outgoing(2, "completed", secondPeer);
        older.insert("completed_at", 1700000000);
        QJsonObject newer = incoming(3, "completed", ControllerRig::peerId);
        newer.insert("completed_at", 1700000100);
        QJsonObject newest = outgoing(4, "completed", secondPeer);
        newest.insert("completed_at", 1700000200);
        m_rig->setTasks({ incoming(1, "completed"), older, newer, newest });
        QVERIFY(beat(*m_rig));
        requested.clear();
        QVERIFY(popup.openLatestCompleted(both, false));
        QCOMPARE(requested, QStringList { secondPeer });
        QCOMPARE(popup.currentPeer(), secondPeer);
        QCOMPARE(popup.view(), 2);
        QCOMPARE(child<transfer::CompletionTab>(popup, "transferSentTab")->unreadCount(), 0);
        // Only the first computer's completion is still unseen now.
        requested.clear();
        QVERIFY(popup.openLatestCompleted(both, false));
        QCOMPARE(requested, QStringList { ControllerRig::peerId });
        QCOMPARE(popup.view(), 1);
        QVERIFY(!popup.openLatestCompleted(both, false));

        // A computer the panel does not switch to: false.
        disconnect(&popup, &TransferDetails::peerRequested, this, nullptr);
        popup.hide();
        QVERIFY(!popup.openLatestCompleted({ secondPeer }, true));
    }

private:
    std::unique_ptr<ControllerRig> m_rig;
};

ZORAVI_TEST_MAIN(TestTransferDetails)
#include "tst_transfer_details.moc"
