// The saved-connections section on a real engine signed in to a scripted transfer service: the combo's items and
// caption, the current computer against the ticked ones, picker mode's keys and wheel, remark edits and deletions
// through the picker, a completed pairing, and names with markup shown as literal text.
#include "controller_beats.h"
#include "controller_fixture.h"
#include "record_ids.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/tool_tip_text.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/contacts.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/panel/saved_peers.h"
#include "transfer/panel/connection_combo.h"
#include "transfer/panel/peer_list.h"
#include "transfer/panel/recipient_picker.h"
#include "transfer/panel/recipient_row.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QWheelEvent>

#include <memory>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::ControllerFixture;
using zoravi::test::heartbeatData;
using zoravi::test::heartbeatOnce;
using zoravi::test::rpcReply;
using zoravi::test::manualHeartbeat;
using zoravi::test::peerId;
using zoravi::test::shownToolTip;

namespace {

// init() signs in as this user and start() saves the connections under the same id, so the list
// finds them. One above it serves as a foreign account.
constexpr qint64 ListUserId = 41;
// A computer as the heartbeat reports it. The id comes from peerId(n), as in saved(), and that is
// what joins a saved connection to its presence.
QJsonObject listedDevice(int n, bool external = false)
{
    return {{"id", peerId(n)}, {"name", QStringLiteral("m%1").arg(n)}, {"external", external}};
}

// A stored connection. An empty label is left out entirely, which stands for a computer without a
// remark; the list then falls back to the machine name, such as \"m3\" for n = 3.
QJsonObject saved(int n, const QString& label, bool external = false)
{
    QJsonObject entry {{"id", peerId(n)}, {"name", QStringLiteral("m%1").arg(n)}, {"external", external}};
    if (!label.isEmpty())
        entry.insert("label", label);
    return entry;
}

// Tells whether at least one pixel of the rendered widget has exactly this colour. Blended edge
// pixels do not match, so the dot needs a solid inside for this to find it.
bool shows(QWidget* widget, const QColor& colour)
{
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == colour)
                return true;
        }
    }
    return false;
}

// Samples the middle of a 12 by 12 pixmap, where the dot is solid and no blended edge can disturb
// the comparison.
QColor dotColour(const QIcon& icon)
{
    return icon.pixmap(QSize(12, 12)).toImage().pixelColor(6, 6);
}

}  // namespace

// The tests share the members below, which init() and start() fill anew. A test changes m_devices
// or m_tasks and then calls heartbeatOnce(), which makes the controller fetch them and the list
// follow. The theme scope keeps the light colours in force, which the expected dot colours are
// taken from.
class TestPeerList : public QObject {
    Q_OBJECT

    test::ThemeSettingsScope m_theme {ui_theme::Light};
    std::unique_ptr<ControllerFixture> m_fixture;
    std::unique_ptr<Controller> m_controller;
    std::unique_ptr<PeerList> m_list;
    QJsonArray m_devices;
    QJsonArray m_tasks;

    // Builds everything in the order in which it is needed: connections on disk, then the
    // controller, then one heartbeat, then the list. The result is false as soon as one step
    // fails, so tests wrap the call in QVERIFY.
    bool start(const QJsonArray& connections, const QJsonArray& devices)
    {
        m_devices = devices;
        if (!saveConnections(ListUserId, connections))
            return false;
        m_controller = std::make_unique<Controller>(m_fixture->session(), nullptr, PeerListener::None,
                                                    manualHeartbeat());
        // The first heartbeat comes before the list is built, so the list starts out with the
        // presence of the computers already known.
        if (!heartbeatOnce(*m_controller))
            return false;
        m_list = std::make_unique<PeerList>(*m_controller, nullptr);
        // A fixed size gives the pixel searches the same area each time and keeps the click
        // position used below inside the combo.
        m_list->resize(320, 80);
        m_list->show();
        return QTest::qWaitForWindowExposed(m_list.get(), zoravi::test::HangGuardMs);
    }

    ConnectionCombo* combo() { return m_list->combo(); }
    RecipientPicker* picker() { return m_list->picker(); }
    // The caption is a property of its own beside the items, since it describes the ticked
    // computers and not the current item.
    QString caption() { return combo()->property("recipientCaption").toString(); }

private slots:
    void init()
    {
        m_fixture = std::make_unique<ControllerFixture>();
        QVERIFY(m_fixture->start());
        QVERIFY(m_fixture->signIn(ListUserId));
        // m_devices is replaced by start(), but the tasks would carry over from the previous test
        // if they were not cleared here.
        m_tasks = {};
        // The handler reads the members at each call, so a changed array takes effect with the
        // next heartbeat without scripting the reply again.
        m_fixture->on("heartbeat", [this](const QJsonObject&) { return rpcReply(heartbeatData(m_devices, m_tasks)); });
    }

    // Reverse order of creation: the list refers to the controller, and the controller to the
    // session of the fixture.
    void cleanup()
    {
        m_list.reset();
        m_controller.reset();
        m_fixture.reset();
    }

    void firstComputerBecomesCurrentQuietly()
    {
        QVERIFY(start({}, {}));
        QCOMPARE(combo()->count(), 0);
        QVERIFY(m_list->isMultiMode());
        QCOMPARE(caption(), QStringLiteral("请选择电脑"));
        QVERIFY(!combo()->property("recipientOnline").toBool());
        const QColor online = QColor::fromString(ui_theme::colors().statusSuccess);
        // Nobody is ticked, so the online colour must not appear anywhere; this also shows that
        // the later search for it can fail.
        QVERIFY(!shows(combo(), online));

        QSignalSpy selected(m_list.get(), &PeerList::selected);
        QSignalSpy targets(m_list.get(), &PeerList::targetsChanged);
        // This computer was never saved. It is offered because it is not external; an external one
        // has to be paired first, as the pairing test shows.
        m_devices = {listedDevice(1)};
        QVERIFY(heartbeatOnce(*m_controller));
        QCOMPARE(combo()->count(), 1);
        QCOMPARE(m_list->current().value("id").toString(), peerId(1));
        // The computer became current without a choice by the user, so selected stays silent,
        // while targetsChanged below does report the new tick.
        QCOMPARE(selected.size(), 0);
        // The one online computer is ticked and named in the caption: without a remark, by its machine name.
        QCOMPARE(m_list->selectedTargets(), QList<QString> {peerId(1)});
        QCOMPARE(caption(), QStringLiteral("m1"));
        QVERIFY(combo()->property("recipientOnline").toBool());
        QCOMPARE(combo()->accessibleName(), QStringLiteral("m1"));
        QVERIFY(!targets.isEmpty());
        // The caption is painted with the online dot.
        QVERIFY(shows(combo(), online));
    }

    // A ticked computer stays ticked while its files are under way, also once it went offline: the caption's dot
    // and its accessible text then say offline, as its card does.
    void captionTellsTheTickedComputersPresence()
    {
        QVERIFY(start({saved(1, "设计室B"), saved(2, "Lab")}, {listedDevice(1), listedDevice(2)}));
        // A task from this computer to computer 1. Its files under way are what keep the tick in
        // place when the computer goes offline below.
        m_tasks = {zoravi::test::task(zoravi::test::taskId(1), m_controller->deviceId(), peerId(1), "accepted")};
        QVERIFY(heartbeatOnce(*m_controller));
        picker()->setChecked(peerId(1), true);
        QCOMPARE(m_list->selectedTargets(), QList<QString> {peerId(1)});
        const QColor online = QColor::fromString(ui_theme::colors().statusSuccess);
        const QColor offline = QColor::fromString(ui_theme::colors().muted);
        QVERIFY(combo()->property("recipientOnline").toBool());
        QCOMPARE(combo()->accessibleDescription(), QStringLiteral("在线"));
        QVERIFY(shows(combo(), online));

        // A computer that is missing from the heartbeat counts as offline; nothing else is sent to
        // say so.
        m_devices = {listedDevice(2)};
        QVERIFY(heartbeatOnce(*m_controller));
        QCOMPARE(m_list->selectedTargets(), QList<QString> {peerId(1)});
        QVERIFY(!combo()->property("recipientOnline").toBool());
        QCOMPARE(combo()->accessibleDescription(), QStringLiteral("离线"));
        QVERIFY(!shows(combo(), online));
        QVERIFY(shows(combo(), offline));

        picker()->setChecked(peerId(2), true);
        QCOMPARE(caption(), QStringLiteral("已选 2 台电脑"));
        // One of the two ticked computers is offline, and that is enough for the whole caption to
        // lose its online state, although computer 2 is online.
        QVERIFY(!combo()->property("recipientOnline").toBool());
        QCOMPARE(combo()->accessibleDescription(), QStringLiteral("1 台离线"));
        QVERIFY(!shows(combo(), online));
    }

    void itemsShowStateAccountAndLiteralNames()
    {
        const QString markupLabel = QStringLiteral("<b>Studio</b>");
        // The machine name comes with the heartbeat.
        QJsonObject markupDevice = listedDevice(1, true);
        markupDevice.insert("name", "<i>pc</i>");
        // Computer 2 is saved but not in the heartbeat, so it is the offline one. For computer 1
        // the name from the heartbeat replaces the stored \"m1\".
        QVERIFY(start({saved(1, markupLabel, true), saved(2, "Lab"), saved(3, "")}, {markupDevice, listedDevice(3)}));

        QCOMPARE(combo()->count(), 3);
        QCOMPARE(combo()->itemText(0), markupLabel);
        QCOMPARE(combo()->itemText(1), QStringLiteral("Lab · 离线"));
        QCOMPARE(combo()->itemText(2), QStringLiteral("m3"));
        // The tip is compared as it is displayed, so the tags of the machine name have to come out
        // as literal characters.
        QCOMPARE(shownToolTip(combo()->itemData(0, Qt::ToolTipRole).toString()), QStringLiteral("<i>pc</i> · 跨账号"));
        QCOMPARE(shownToolTip(combo()->itemData(1, Qt::ToolTipRole).toString()), QStringLiteral("m2"));
        QCOMPARE(dotColour(combo()->itemIcon(0)), QColor::fromString(ui_theme::colors().statusSuccess));
        QCOMPARE(dotColour(combo()->itemIcon(1)), QColor::fromString(ui_theme::colors().muted));
        // With several computers and no choice made, none is current; only a single computer
        // becomes current by itself.
        QCOMPARE(combo()->currentIndex(), -1);

        QSignalSpy selected(m_list.get(), &PeerList::selected);
        // An online computer that is made current is ticked as well, which is why the caption
        // below shows its remark. The signal carries the id, the shown name and whether the
        // computer is online.
        combo()->setCurrentIndex(0);
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().at(0).toString(), peerId(1));
        QCOMPARE(selected.first().at(1).toString(), markupLabel);
        QCOMPARE(selected.first().at(2).toBool(), true);
        QCOMPARE(shownToolTip(combo()->toolTip()), QStringLiteral("<i>pc</i> · 跨账号\n右键修改备注；点击右侧 × 删除连接。"));
        QCOMPARE(caption(), markupLabel);

        // Computer 1 is still ticked, so this makes two, and with more than one the caption shows
        // a count instead of a name.
        picker()->setChecked(peerId(3), true);
        QCOMPARE(caption(), QStringLiteral("已选 2 台电脑"));
        QCOMPARE(combo()->toolTip(), QStringLiteral("展开勾选接收电脑，可修改备注或删除连接。"));
        // Making an offline computer current leaves nothing ticked.
        combo()->setCurrentIndex(1);
        QVERIFY(m_list->selectedTargets().isEmpty());
        QCOMPARE(caption(), QStringLiteral("请选择电脑"));
        QCOMPARE(selected.last().at(2).toBool(), false);

        // After a theme change the dots are drawn in the new colours.
        ui_theme::controller()->setTheme(ui_theme::Lime);
        QCOMPARE(dotColour(combo()->itemIcon(0)), QColor::fromString(ui_theme::colors(ui_theme::Lime).statusSuccess));
        // Redrawing the icons must not move the current item.
        QCOMPARE(combo()->currentIndex(), 1);
        // The theme scope is a member of the test object and lasts across tests, so the light
        // theme is put back here for those that follow.
        ui_theme::controller()->setTheme(ui_theme::Light);
    }

    void pickerModeKeepsTheCurrentComputer()
    {
        QVERIFY(start({saved(1, "A"), saved(2, "B"), saved(3, "C")}, {listedDevice(1), listedDevice(2), listedDevice(3)}));
        combo()->setCurrentIndex(1);
        QVERIFY(combo()->isMultiMode());

        // One notch downwards, which would move an ordinary combo box from item 1 to item 2.
        QWheelEvent wheel(QPointF(10, 10), combo()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(combo(), &wheel);
        QCOMPARE(combo()->currentIndex(), 1);
        // An ignored wheel event goes on to the parent, so an area around the combo can still
        // scroll.
        QVERIFY(!wheel.isAccepted());

        // An ordinary combo box would jump to the item that starts with the typed letter, here
        // item 0.
        QTest::keyClick(combo(), Qt::Key_A);
        QCOMPARE(combo()->currentIndex(), 1);
        // Down opens the picker instead of stepping to item 2, and so does Up further below.
        QTest::keyClick(combo(), Qt::Key_Down);
        QCOMPARE(combo()->currentIndex(), 1);
        QVERIFY(picker()->isVisible());
        // Space toggles the picker shut again.
        QTest::keyClick(combo(), Qt::Key_Space);
        QVERIFY(!picker()->isVisible());
        QTest::keyClick(combo(), Qt::Key_Up);
        QVERIFY(picker()->isVisible());
        QCOMPARE(combo()->currentIndex(), 1);
        // A click on the combo while the picker is open closes it and does not reopen it.
        QTest::mouseClick(combo(), Qt::LeftButton, {}, QPoint(20, 10));
        QVERIFY(!picker()->isVisible());
        QTest::mouseClick(combo(), Qt::LeftButton, {}, QPoint(20, 10));
        QVERIFY(picker()->isVisible());
    }

    void rebuildFollowsTheCurrentComputerById()
    {
        QVERIFY(start({saved(1, "A"), saved(2, "B"), saved(3, "C")}, {listedDevice(1), listedDevice(2), listedDevice(3)}));
        combo()->setCurrentIndex(1);
        QSignalSpy selected(m_list.get(), &PeerList::selected);
        QVERIFY(m_list->savedPeers()->hide(peerId(1)));
        // The index drops from 1 to 0 because the item before it has gone, while the id shows that
        // the same computer is still current.
        QCOMPARE(combo()->currentIndex(), 0);
        QCOMPARE(m_list->current().value("id").toString(), peerId(2));
        QVERIFY(m_list->savedPeers()->hide(peerId(2)));
        // One computer is left: it becomes current, again without a signal.
        QCOMPARE(m_list->current().value("id").toString(), peerId(3));
        QCOMPARE(selected.size(), 0);
    }

    void currentComputerGoneAmongSeveralLeavesNoneCurrent()
    {
        QVERIFY(start({saved(1, "A"), saved(2, "B"), saved(3, "C")}, {listedDevice(1), listedDevice(2), listedDevice(3)}));
        combo()->setCurrentIndex(0);
        QVERIFY(m_list->savedPeers()->hide(peerId(1)));
        // Two computers remain, so no replacement is picked; the user has to choose again.
        QCOMPARE(combo()->currentIndex(), -1);
        QVERIFY(m_list->current().isEmpty());
    }

    void remarksAreEditedThroughThePicker()
    {
        QVERIFY(start({saved(1, "Old"), saved(2, "B")}, {listedDevice(1), listedDevice(2)}));
        picker()->popup(combo());
        picker()->editRemark(peerId(1));
        // Row and editor are used again after the first save, so the row has to survive the
        // refresh that the new remark causes.
        RecipientRow* row = picker()->row(peerId(1));
        auto* editor = row->findChild<QLineEdit*>(QStringLiteral("transferRemarkEditor"));
        editor->setText(" Studio ");
        QVERIFY(row->commitEdit());
        QCOMPARE(combo()->itemText(0), QStringLiteral("Studio"));
        QCOMPARE(loadConnections(ListUserId).at(0).toObject().value("label").toString(), QStringLiteral("Studio"));

        // A remark the store refuses comes back to the row, whose editor opens again with the failure hint.
        picker()->editRemark(peerId(1));
        // A tab inside the text is not removed by trimming, so the store refuses this remark.
        editor->setText("tab\there");
        QVERIFY(!row->commitEdit());
        QVERIFY(row->isEditing());
        QCOMPARE(editor->toolTip(), QStringLiteral("备注保存失败，请重试或按Esc取消"));
        // The refused text has not reached the list; the remark saved before it still stands.
        QCOMPARE(combo()->itemText(0), QStringLiteral("Studio"));
    }

    void deletingThroughThePicker()
    {
        QVERIFY(start({saved(1, "Cross", true), saved(2, "Mine")}, {listedDevice(1, true), listedDevice(2)}));
        picker()->popup(combo());
        picker()->row(peerId(1))->deleteButton()->click();
        QVERIFY(!picker()->isVisible());
        // Carried out once the row's click has returned.
        QCOMPARE(combo()->count(), 2);
        QTRY_COMPARE(combo()->count(), 1);
        // The connection is external, so deleting it also has to tell the service to disconnect
        // the two computers.
        QVERIFY(m_fixture->waitForCalls("disconnect-peer", 1));
        QCOMPARE(m_fixture->calls("disconnect-peer").first().value("peer").toString(), peerId(1));

        // A deletion asked for by a row of an earlier account is ignored.
        emit picker()->removeRequested(peerId(2), ListUserId + 1);
        QTest::qWait(50);
        QCOMPARE(combo()->count(), 1);

        // A computer of this account is hidden without a disconnect.
        m_list->removePeer(peerId(2));
        // A direct call to removePeer() takes effect at once, whereas a click in a row is carried
        // out later. The heartbeat data still contains the computer, but it is hidden.
        QCOMPARE(combo()->count(), 0);
        QTest::qWait(50);
        QCOMPARE(m_fixture->calls("disconnect-peer").size(), 1);
    }

    void completedPairingBecomesCurrentWhenNothingIsTicked()
    {
        QVERIFY(start({saved(1, "A"), saved(2, "B")}, {listedDevice(1), listedDevice(2), listedDevice(5, true)}));
        QVERIFY(m_list->selectedTargets().isEmpty());
        // Listed by the heartbeat but never paired here: not offered.
        QCOMPARE(combo()->count(), 2);

        QSignalSpy selected(m_list.get(), &PeerList::selected);
        const QJsonObject request {{"id", QString(32, QLatin1Char('e'))}, {"state", "approved"}, {"peer", listedDevice(5, true)}};
        // Completes the pairing without a dialog; the second argument is the remark, which becomes
        // the caption below.
        m_controller->contacts()->completeConnection(request, "Partner");
        QCOMPARE(combo()->count(), 3);
        QCOMPARE(m_list->current().value("id").toString(), peerId(5));
        QCOMPARE(m_list->selectedTargets(), QList<QString> {peerId(5)});
        // Unlike the quiet choice of a sole computer, a completed pairing does announce the new
        // current computer, exactly once.
        QCOMPARE(selected.size(), 1);
        QCOMPARE(caption(), QStringLiteral("Partner"));

        // While something is ticked, a further pairing leaves the ticks alone.
        m_devices.append(listedDevice(6, true));
        // The beat makes computer 6 known as online before it is paired, so being offline cannot
        // be the reason why it stays unticked.
        QVERIFY(heartbeatOnce(*m_controller));
        const QJsonObject second {{"id", QString(32, QLatin1Char('d'))}, {"state", "approved"}, {"peer", listedDevice(6, true)}};
        m_controller->contacts()->completeConnection(second, "Second");
        QCOMPARE(combo()->count(), 4);
        QCOMPARE(m_list->selectedTargets(), QList<QString> {peerId(5)});
        // The current computer stays as well: the new pairing is only added to the list as its
        // fourth item.
        QCOMPARE(m_list->current().value("id").toString(), peerId(5));
    }
};

ZORAVI_TEST_MAIN(TestPeerList)
#include "tst_peer_list.moc"
