// The pairing section in front of a signed-in pairing service on the scripted transfer service: the code on the
// generate button and when it reaches the clipboard, the status line, the busy state, the dialogs it opens, and
// the transport check box in front of a signed-in engine.
#include "controller_rig.h"
#include "pairing_rig.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/contacts.h"
#include "transfer/panel/connection_panel.h"
#include "transfer/panel/pairing_dialogs.h"
#include "transfer/panel/transport_section.h"
#include "transfer/payload/state_store.h"

#include "account/session.h"
#include "support/test_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace zoravi;
using namespace zoravi::test;
using transfer::ConnectionPanel;

namespace {

// The button's label while it has no code to show. The tests compare against it to tell a cleared
// button from one that still shows a code.
const QString generateText = QStringLiteral("生成我的连接码");
// Expected after a successful copy. Tests also check that the tool tip differs from it, to show
// that no copy has been reported yet.
const QString copiedTip = QStringLiteral("已复制，10分钟有效；点击再次复制，右键可重新生成。");

// Borrowed pointers to widgets inside a panel. The panel owns them, so a Parts value must not be
// used after its panel is gone.
struct Parts {
    QLineEdit* codeField;
    QPushButton* connect;
    QPushButton* generate;
    QLabel* status;
};

// Looks the widgets up by object name, so renaming one in the panel needs the same change here:
// findChild returns null for a name it cannot find.
Parts parts(ConnectionPanel& panel)
{
    return { panel.findChild<QLineEdit*>("transferOtherCode"), panel.findChild<QPushButton*>("transferConnectCode"),
             panel.findChild<QPushButton*>("transferGenerateCode"),
             panel.findChild<QLabel*>("transferConnectionStatus") };
}

// Hands out codes in order, one per "receive-code".
void serveCodes(PairingRig& rig, const QStringList& codes)
{
    // The handler outlives this call, so the list is shared with it rather than captured by
    // reference. The pointer also lets the lambda, whose captures are const, take codes off the
    // list.
    auto left = std::make_shared<QStringList>(codes);
    rig.rpc().on("receive-code", [left](const QJsonObject&) {
        // With two codes served, the third request gets ZZZZZZZ. An unexpected extra request then
        // shows up as a wrong code on the button instead of an empty reply.
        return ScriptedTransferRpc::ok({ { "code", left->isEmpty() ? QStringLiteral("ZZZZZZZ") : left->takeFirst() } });
    });
}

// Finds the open dialogs of one type anywhere in the application, whether or not the panel keeps a
// pointer to them. Hidden ones are skipped, so a dialog that was closed but not yet deleted does
// not count.
template <typename Dialog>
QList<Dialog*> openDialogs()
{
    QList<Dialog*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<Dialog*>(widget); dialog && dialog->isVisible())
            found.append(dialog);
    }
    return found;
}

// Removes the dialogs a test left behind, so that openDialogs() in the next test starts from none.
void closeAllDialogs()
{
    // Deletion is deferred because deleting one dialog at once could also delete a child dialog
    // still waiting in this list.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QDialog*>(widget))
            widget->deleteLater();
    }
    // Runs the event loop so that the deferred deletions happen here and not during the next test.
    QTest::qWait(10);
}

}  // namespace

class TestConnectionPanel : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // The clipboard outlives each test, so it gets a known text first. Finding "before" there
        // later proves that nothing was copied in between.
        QApplication::clipboard()->setText(QStringLiteral("before"));
    }

    void cleanup()
    {
        closeAllDialogs();
    }

    // Follows one code through showing, copying and copying again, then a second code that
    // replaces it. The clipboard is reset to another text before each step that must not copy.
    void aNewCodeIsCopiedOnlyWhenTheUserClicksIt()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        serveCodes(rig, { QStringLiteral("A7K2Q9P"), QStringLiteral("M3X8W2T") });
        ConnectionPanel panel(rig.contacts());
        panel.show();
        const Parts ui = parts(panel);
        QCOMPARE(ui.generate->text(), generateText);

        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QTRY_COMPARE(ui.generate->text(), QStringLiteral("A7K2Q9P"));
        // The lifetime status belongs to the tool tip, not the status line.
        QVERIFY(rig.contacts().status().startsWith(QStringLiteral("连接码有效期")));
        // The service does have a status text at this point, so the hidden label is the panel's
        // choice and not the result of an empty text.
        QVERIFY(ui.status->isHidden());
        // A copy that came late would be missed by an immediate check, so the event loop runs for
        // a while before the clipboard is read.
        QTest::qWait(150);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        QVERIFY(ui.generate->property("copiedCode").toString().isEmpty());
        QVERIFY(ui.generate->toolTip() != copiedTip);

        QTest::mouseClick(ui.generate, Qt::LeftButton);
        // Compared without waiting: on a free clipboard the copy has to be complete when the click
        // returns.
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("A7K2Q9P"));
        QCOMPARE(ui.generate->toolTip(), copiedTip);
        QCOMPARE(ui.generate->property("copiedCode").toString(), QStringLiteral("A7K2Q9P"));
        // Still one request after two clicks: the first click fetched the code, and the second
        // copied it without asking the service again.
        QCOMPARE(rig.rpc().calls("receive-code").size(), 1);

        // Another change with the same code copies nothing; a further click copies again.
        QApplication::clipboard()->setText(QStringLiteral("other"));
        QVERIFY(rig.poll({}));
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("other"));
        QCOMPARE(ui.generate->toolTip(), copiedTip);
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("A7K2Q9P"));

        // A regenerated code replaces the old one on the button and waits for its own click.
        QApplication::clipboard()->setText(QStringLiteral("other"));
        // Called on the service directly, because a left click on a button that shows a code
        // copies it instead of asking for a new one.
        rig.contacts().generate();
        QTRY_COMPARE(ui.generate->text(), QStringLiteral("M3X8W2T"));
        QTest::qWait(150);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("other"));
        QVERIFY(ui.generate->toolTip() != copiedTip);
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("M3X8W2T"));
    }

    // While another program holds the clipboard, the copy gives up after its retries and the tool tip says so;
    // once the clipboard is free, a click copies.
    void aClipboardThatStaysTakenIsShownInTheToolTip()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        serveCodes(rig, { QStringLiteral("A7K2Q9P") });
        ConnectionPanel panel(rig.contacts());
        panel.show();
        const Parts ui = parts(panel);
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QTRY_COMPARE(ui.generate->text(), QStringLiteral("A7K2Q9P"));

        // Clearing this flag frees the clipboard without removing the handler.
        bool held = true;
        // Putting "held" back changes the clipboard again, which can call the handler from inside
        // itself. This flag makes the inner call return at once.
        bool retaking = false;
        // Plays the other program: the panel writes A7K2Q9P, the change signal fires, and the
        // handler overwrites it with "held". Each retry meets the same answer for as long as the
        // flag is set.
        const QMetaObject::Connection holder = connect(QApplication::clipboard(), &QClipboard::dataChanged, this, [&] {
            if (!held || retaking || QApplication::clipboard()->text() == QLatin1String("held"))
                return;
            retaking = true;
            QApplication::clipboard()->setText(QStringLiteral("held"));
            retaking = false;
        });
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QCOMPARE(ui.generate->toolTip(), QStringLiteral("正在复制连接码…"));
        // The failure text appears only after the retries have run out, so this wait gets a longer
        // limit than the default.
        QTRY_COMPARE_WITH_TIMEOUT(ui.generate->toolTip(), QStringLiteral("剪贴板暂不可用，请点击按钮重试复制。"), zoravi::test::HangGuardMs);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("held"));

        held = false;
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QTRY_COMPARE(ui.generate->toolTip(), copiedTip);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("A7K2Q9P"));
        // The handler refers to local variables of this test but is tied to the test object, which
        // lives on. It has to be disconnected before those variables go away.
        disconnect(holder);
    }

    // Copies the code first, so that expiry has a tool tip and a copiedCode property to reset as
    // well as the button's text.
    void anExpiredCodeLeavesTheButtonReadyToGenerate()
    {
        PairingRig rig;
        QVERIFY(rig.start(QStringLiteral("工作室"), 300));
        serveCodes(rig, { QStringLiteral("A7K2Q9P") });
        ConnectionPanel panel(rig.contacts());
        panel.show();
        const Parts ui = parts(panel);
        const QString idleTip = ui.generate->toolTip();
        // If the idle tip were empty, the comparison after expiry would say little about the tip
        // being restored.
        QVERIFY(!idleTip.isEmpty());
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QTRY_COMPARE(ui.generate->text(), QStringLiteral("A7K2Q9P"));
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QCOMPARE(ui.generate->toolTip(), copiedTip);

        // Nothing is clicked here: the button has to return to its first text by itself when the
        // code runs out.
        QTRY_COMPARE(ui.generate->text(), generateText);
        QCOMPARE(ui.generate->toolTip(), idleTip);
        QVERIFY(ui.generate->property("copiedCode").toString().isEmpty());
        QVERIFY(!ui.status->isHidden());
        QCOMPARE(ui.status->text(), QStringLiteral("连接码已过期，可重新生成；已连接的电脑仍可传输"));
    }

    // Holds the service's answer back so that the busy state can be examined at leisure, then
    // releases a refusal and checks that the controls come back.
    void aBusyServiceDisablesInputAndItsErrorsShowAsTyped()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        rig.rpc().on("receive-code",
                     ScriptedTransferRpc::held(ScriptedTransferRpc::refused(429, QStringLiteral("<b>配对码</b>申请太频繁"))));
        ConnectionPanel panel(rig.contacts());
        panel.show();
        const Parts ui = parts(panel);
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        // Waits until the request has reached the server and is held there, so the checks below
        // run while the answer is certainly outstanding.
        QTRY_COMPARE(rig.rpc().server().heldCount(), 1);
        QVERIFY(rig.contacts().isBusy());
        QVERIFY(!ui.generate->isEnabled());
        QVERIFY(!ui.connect->isEnabled());
        QVERIFY(!ui.codeField->isEnabled());
        QCOMPARE(ui.status->text(), QStringLiteral("正在连接…"));
        QVERIFY(!ui.status->isHidden());

        rig.rpc().server().releaseHeld();
        QTRY_VERIFY(ui.generate->isEnabled());
        QVERIFY(ui.connect->isEnabled());
        QVERIFY(ui.codeField->isEnabled());
        // The service wrote 配对码 but the label shows 连接码: the panel's wording replaces the
        // service's, while the <b> tags stay as literal characters.
        QCOMPARE(ui.status->text(), QStringLiteral("<b>连接码</b>申请太频繁"));
        // With Qt's default format, AutoText, the label could take the tags for rich text and hide
        // them.
        QCOMPARE(ui.status->textFormat(), Qt::PlainText);
        QVERIFY(!ui.status->isHidden());
        QCOMPARE(ui.generate->text(), generateText);
    }

    // Completes a pairing directly on the service, with a remark that would be an image and
    // italics if the label read it as rich text.
    void aRemarkWithMarkupShowsAsTypedInTheStatus()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        ConnectionPanel panel(rig.contacts());
        panel.show();
        const Parts ui = parts(panel);
        const QString id = PairingRig::requestId(1);
        rig.contacts().completeConnection(PairingRig::request(id, "approved", "studio"),
                                          QStringLiteral("<img src=x><i>样衣</i>"));
        QCOMPARE(ui.status->text(), QStringLiteral("已连接：<img src=x><i>样衣</i>，可选择电脑发送文件"));
        QCOMPARE(ui.status->textFormat(), Qt::PlainText);
        QVERIFY(!ui.status->isHidden());
    }

    // Covers the dialog slot of the panel: blank input leaves it empty, a code fills it, and it
    // has to be empty again before another dialog can take it.
    void theCodeFieldOpensOneRemarkDialog()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        ConnectionPanel panel(rig.contacts());
        panel.show();
        const Parts ui = parts(panel);

        // A code of blanks counts as no code, for the Return key as well as for the button.
        QTest::keyClicks(ui.codeField, QStringLiteral("   "));
        QTest::keyClick(ui.codeField, Qt::Key_Return);
        QTest::mouseClick(ui.connect, Qt::LeftButton);
        QVERIFY(panel.dialog() == nullptr);
        QVERIFY(openDialogs<transfer::ConnectionRemark>().isEmpty());

        // The blanks around the code are there to be trimmed: the dialog must receive exactly
        // A7K2Q9P.
        ui.codeField->setText(QStringLiteral("  A7K2Q9P "));
        QTest::keyClick(ui.codeField, Qt::Key_Return);
        auto* remark = qobject_cast<transfer::ConnectionRemark*>(panel.dialog());
        QVERIFY(remark);
        QVERIFY(remark->isVisible());
        QCOMPARE(remark->code(), QStringLiteral("A7K2Q9P"));
        QCOMPARE(remark->windowModality(), Qt::WindowModal);

        // Further requests for either dialog raise the open one.
        QTest::mouseClick(ui.connect, Qt::LeftButton);
        // Qt signals are public, so the test can raise the request for a name itself, without
        // bringing the service into that state.
        emit rig.contacts().selfNameRequired();
        QCOMPARE(panel.dialog(), remark);
        QCOMPARE(openDialogs<transfer::ConnectionRemark>().size(), 1);
        QVERIFY(openDialogs<transfer::SelfNameDialog>().isEmpty());

        // Once it is closed, the next request opens a new dialog.
        remark->reject();
        QTRY_VERIFY(panel.dialog() == nullptr);
        emit rig.contacts().selfNameRequired();
        QVERIFY(qobject_cast<transfer::SelfNameDialog*>(panel.dialog()));
    }

    // A completed pairing spent the code it was made with: this computer's own code when the other computer typed
    // it, the typed one when this computer asked. The other code stays in both cases.
    void aCompletedPairingClearsTheSpentCode()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        serveCodes(rig, { QStringLiteral("A7K2Q9P") });
        // The reply to connect-code and the later poll carry this same id, which is what ties the
        // approval to this computer's own request.
        const QString request = PairingRig::requestId(8);
        rig.rpc().on("connect-code", QJsonObject { { "id", request }, { "state", "pending" }, { "role", "source" } });
        ConnectionPanel panel(rig.contacts());
        panel.show();
        const Parts ui = parts(panel);
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QTRY_COMPARE(ui.generate->text(), QStringLiteral("A7K2Q9P"));

        // This computer asks with the other computer's code; the other computer approves.
        ui.codeField->setText(QStringLiteral(" M3X8W2T "));
        QTest::mouseClick(ui.connect, Qt::LeftButton);
        QVERIFY(panel.dialog());
        panel.dialog()->findChild<QLineEdit*>("transferConnectionRemarkInput")->setText(QStringLiteral("面料室"));
        QTest::mouseClick(panel.dialog()->findChild<QPushButton*>("transferConnectionRemarkSave"), Qt::LeftButton);
        QTRY_COMPARE(rig.rpc().calls("connect-code").size(), 1);
        QTRY_VERIFY(!rig.contacts().isBusy());
        // The request is only pending, so its code is not spent yet and the field keeps the text
        // just as typed, blanks included.
        QCOMPARE(ui.codeField->text(), QStringLiteral(" M3X8W2T "));
        QVERIFY(rig.poll({ PairingRig::request(request, "approved", "studio", "source") }));
        QTRY_VERIFY(rig.contacts().finishedRequests.contains(request));
        QVERIFY(ui.codeField->text().isEmpty());
        QCOMPARE(ui.generate->text(), QStringLiteral("A7K2Q9P"));

        // Another computer typed this computer's code, and this computer agreed.
        ui.codeField->setText(QStringLiteral("K4R7T2W"));
        // Request 9 was not made by this computer, so its approval spends the code on the button.
        // Request 8 above spent the typed one.
        rig.contacts().completeConnection(PairingRig::request(PairingRig::requestId(9), "approved", "studio"),
                                          QStringLiteral("样衣"));
        QCOMPARE(ui.generate->text(), generateText);
        QCOMPARE(rig.contacts().code(), QString());
        QCOMPARE(ui.codeField->text(), QStringLiteral("K4R7T2W"));
    }

    void connectingNeedsASignedInIdleService()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        ConnectionPanel panel(rig.contacts());
        panel.show();
        const Parts ui = parts(panel);
        // A code is present, so the missing sign-in is the one thing left that can keep the dialog
        // from opening.
        ui.codeField->setText(QStringLiteral("A7K2Q9P"));
        rig.session().signOut();
        // User id 0 means signed out. The click has to wait until the pairing service has noticed
        // the sign-out.
        QTRY_COMPARE(rig.contacts().userId(), 0);
        QTest::mouseClick(ui.connect, Qt::LeftButton);
        QVERIFY(panel.dialog() == nullptr);
    }

    void theCodeMenuRegeneratesAndRenames()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        serveCodes(rig, { QStringLiteral("A7K2Q9P"), QStringLiteral("M3X8W2T") });
        ConnectionPanel panel(rig.contacts());
        panel.show();
        const Parts ui = parts(panel);
        QTest::mouseClick(ui.generate, Qt::LeftButton);
        QTRY_COMPARE(ui.generate->text(), QStringLiteral("A7K2Q9P"));

        // Picks an entry of the code menu as the user would, and lets the menu close.
        const auto choose = [&](const QString& text) {
            // Emits the signal a right click would cause. The menu has to open without blocking,
            // or this line would not return while it is open.
            emit ui.generate->customContextMenuRequested(QPoint(4, 4));
            auto* menu = ui.generate->findChild<QMenu*>();
            if (!menu || !menu->isVisible())
                return false;
            bool found = false;
            for (QAction* action : menu->actions()) {
                if (action->text() == text) {
                    action->trigger();
                    found = true;
                }
            }
            // trigger() runs the action but leaves the menu open, unlike a user's click, so it is
            // closed by hand.
            menu->close();
            // Waits until the old menu is destroyed. Otherwise the next call's findChild could
            // return it instead of the new one.
            return found && QTest::qWaitFor([&] { return !ui.generate->findChild<QMenu*>(); }, zoravi::test::HangGuardMs);
        };
        QVERIFY(choose(QStringLiteral("重新生成连接码")));
        QTRY_COMPARE(ui.generate->text(), QStringLiteral("M3X8W2T"));
        QCOMPARE(rig.rpc().calls("receive-code").size(), 2);

        QVERIFY(choose(QStringLiteral("修改本机备注")));
        auto* selfName = qobject_cast<transfer::SelfNameDialog*>(panel.dialog());
        QVERIFY(selfName);
        QCOMPARE(selfName->findChild<QLineEdit*>("transferSelfNameInput")->text(), QStringLiteral("工作室"));
    }

    // Approval dialogs stand apart from the single dialog the panel keeps: a self-name dialog is
    // opened first, and two requests must still get a dialog each.
    void twoRequestsOpenTwoApprovalDialogs()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        ConnectionPanel panel(rig.contacts());
        panel.show();
        emit rig.contacts().selfNameRequired();
        QVERIFY(panel.dialog());
        QVERIFY(rig.poll({ PairingRig::request(PairingRig::requestId(1), "pending", "studio-a"),
                           PairingRig::request(PairingRig::requestId(2), "pending", "studio-b") }));
        const QList<transfer::ConnectionApproval*> approvals = openDialogs<transfer::ConnectionApproval>();
        QCOMPARE(approvals.size(), 2);
        QStringList ids;
        for (auto* approval : approvals)
            ids.append(approval->request().value("id").toString());
        // The order of topLevelWidgets() is not defined, so the ids are sorted before they are
        // compared.
        ids.sort();
        QCOMPARE(ids, QStringList({ PairingRig::requestId(1), PairingRig::requestId(2) }));
        // The self-name dialog stays the one the panel keeps.
        QVERIFY(qobject_cast<transfer::SelfNameDialog*>(panel.dialog()));
        // The next poll of the same requests opens nothing more.
        QVERIFY(rig.poll({ PairingRig::request(PairingRig::requestId(1), "pending", "studio-a"),
                           PairingRig::request(PairingRig::requestId(2), "pending", "studio-b") }));
        QCOMPARE(openDialogs<transfer::ConnectionApproval>().size(), 2);
    }

    void theTransportBoxSetsTheModeForNewTasks()
    {
        ControllerRig rig;
        QVERIFY(rig.start());
        // Declared after the rig and therefore destroyed first, so the section it owns is gone
        // before the controller it works on.
        QWidget parent;
        QWidget* section = transfer::createTransportSection(rig.controller(), &parent);
        QCOMPARE(section->parent(), &parent);
        QCOMPARE(section->objectName(), QStringLiteral("transferTransportSection"));
        auto* box = section->findChild<QCheckBox*>("transferAcceleration");
        QVERIFY(box);
        QVERIFY(box->isEnabled());
        QCOMPARE(box->isChecked(), rig.controller().transportMode() == QStringLiteral("relay"));

        // setChecked() emits the toggle signal like a click does. The mode must have reached both
        // the controller and the saved records when it returns.
        box->setChecked(true);
        QCOMPARE(rig.controller().transportMode(), QStringLiteral("relay"));
        QCOMPARE(rig.savedState().value("transport_mode").toString(), QStringLiteral("relay"));
        box->setChecked(false);
        QCOMPARE(rig.controller().transportMode(), QStringLiteral("direct"));
        QCOMPARE(rig.savedState().value("transport_mode").toString(), QStringLiteral("direct"));
    }

    // Makes saving fail, then checks that the box falls back to the mode that still applies
    // instead of showing the one asked for.
    void aRefusedModeLeavesTheBoxShowingTheModeInForce()
    {
        ControllerRig rig;
        QVERIFY(rig.start());
        QWidget parent;
        auto* box = transfer::createTransportSection(rig.controller(), &parent)->findChild<QCheckBox*>();
        // Has to start unchecked: setChecked(true) on a checked box emits nothing, and the refusal
        // would not be tried.
        QVERIFY(!box->isChecked());

        // The records cannot be saved while a file stands where the user's state folder belongs.
        const QString stateFolder = transfer::stateDirectory(ScriptedTransferRpc::userId);
        QVERIFY(QDir(stateFolder).removeRecursively());
        // Opening this path for writing creates an empty file under the folder's name, so the
        // folder cannot be created again.
        QFile blocker(stateFolder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        box->setChecked(true);
        // The box is already unchecked again when setChecked(true) returns, so no wait is needed.
        QVERIFY(!box->isChecked());
        QVERIFY(rig.controller().transportMode() != QStringLiteral("relay"));

        // Signed out, the box is disabled and follows the engine.
        rig.session().signOut();
        QTRY_COMPARE(rig.controller().userId(), 0);
        QVERIFY(!box->isEnabled());
    }
};

ZORAVI_TEST_MAIN(TestConnectionPanel)
#include "tst_connection_panel.moc"
