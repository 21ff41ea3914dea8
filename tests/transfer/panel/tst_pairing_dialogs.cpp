// The three pairing dialogs in front of a signed-in pairing service on the scripted transfer service: their texts,
// the remark rule on their save buttons, what each sends, when each closes, and names and remarks with markup.
#include "pairing_rig.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/panel/pairing_dialogs.h"

#include "account/session.h"
#include "support/test_main.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;
using transfer::ConnectionApproval;
using transfer::ConnectionRemark;
using transfer::SelfNameDialog;

namespace {

// Finds a button by its visible text, in any depth below the dialog. Hidden buttons match too, so
// a hit proves the button exists, not that it can be seen; without a match the result is null.
QPushButton* buttonNamed(QWidget* dialog, const QString& text)
{
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Needs a dialog with at least one label. Since labels are picked by their position among the
// children, the order in which a dialog creates them is part of what these tests rely on; the
// approval tests read the message as label 1 in the same way.
QString heading(QWidget* dialog)
{
    // The heading is the dialog's first label.
    return dialog->findChildren<QLabel*>().value(0)->text();
}

// Remark texts and whether the rule takes them.
void remarkCases()
{
    // The column names and types must match the QFETCH calls of the test that uses these rows.
    QTest::addColumn<QString>("remark");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << QStringLiteral("设计室电脑") << true;
    // Blanks at the ends do not make a remark invalid; only what is left after trimming counts.
    QTest::newRow("spaces around") << QStringLiteral("  10号机 ") << true;
    QTest::newRow("one") << QStringLiteral("x") << true;
    // The limit counts characters, not bytes: 80 of these take 240 bytes in UTF-8 and still pass.
    QTest::newRow("80") << QString(80, QChar(0x673A)) << true;
    // One blank, 78 letters and one blank make 80 characters as typed, so the text just fits the
    // field.
    QTest::newRow("80 after trimming") << QStringLiteral(" ") + QString(78, QLatin1Char('a')) + QStringLiteral(" ")
                                       << true;
    QTest::newRow("empty") << QString() << false;
    // Not empty as typed, but nothing remains after trimming, so it is refused like the empty row.
    QTest::newRow("blanks") << QStringLiteral("    ") << false;
    // The tab stands between two characters, where trimming cannot remove it, so the rule itself
    // has to refuse it.
    QTest::newRow("tab inside") << QStringLiteral("设计\t室") << false;
}

// A pending request of another computer, prompted through the poll; the dialog that the panel would open for it.
ConnectionApproval* approvalFor(PairingRig& rig, const QJsonObject& request)
{
    // The spy has to exist before the poll, because approvalRequired is emitted while the poll is
    // handled and would otherwise be missed. No prompt, or more than one, gives null, which the
    // callers check before they go on.
    QSignalSpy prompted(&rig.contacts(), &transfer::Contacts::approvalRequired);
    if (!rig.poll({ request }) || prompted.size() != 1)
        return nullptr;
    // The signal's first argument is the request as the service sent it. The dialog has no parent
    // here and deletes itself when it closes, so callers keep it in a QPointer.
    auto* dialog = new ConnectionApproval(rig.contacts(), prompted.first().first().toJsonObject());
    dialog->open();
    return dialog;
}

}  // namespace

// Each test builds its own PairingRig, so scripted replies and recorded calls start empty and no
// order between the tests matters. Dialogs are held in QPointers that turn null on deletion.
// Closing only schedules that deletion for a later turn of the event loop, which is why a closed
// dialog is awaited with QTRY_VERIFY instead of being checked at once.
class TestPairingDialogs : public QObject {
    Q_OBJECT

private slots:
    void selfNameShowsTheCurrentRemarkAndSavesIt()
    {
        PairingRig rig;
        QVERIFY(rig.start(QStringLiteral("工作室")));
        // Scripted before the click, since saving the remark leads to a request for a code and the
        // reply must be ready by then.
        rig.rpc().on("receive-code", QJsonObject { { "code", "A7K2Q9P" } });
        QPointer<SelfNameDialog> dialog = new SelfNameDialog(rig.contacts());
        dialog->open();
        QCOMPARE(dialog->objectName(), QStringLiteral("transferSelfNameDialog"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("设置本机备注"));
        QCOMPARE(heading(dialog), QStringLiteral("请为自己的电脑填写备注"));
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        // The widgets are found by object name, so a renamed widget in the dialog has to be
        // renamed here as well.
        auto* input = dialog->findChild<QLineEdit*>("transferSelfNameInput");
        auto* save = dialog->findChild<QPushButton*>("transferSelfNameSave");
        QCOMPARE(input->text(), QStringLiteral("工作室"));
        QCOMPARE(input->maxLength(), 80);
        QVERIFY(save->isEnabled());
        // Focus arrives with the activation of the window, which the event loop delivers after
        // open() has returned, so it has to be waited for.
        QTRY_VERIFY(input->hasFocus() || QApplication::focusWidget() == input);

        input->setText(QStringLiteral(" 样衣间 "));
        QTest::mouseClick(save, Qt::LeftButton);
        // Compared without waiting: the click itself stores the remark, trimmed from \" 样衣间 \" to
        // \"样衣间\", before any answer of the service.
        QCOMPARE(rig.contacts().profiles()->selfLabel(), QStringLiteral("样衣间"));
        QTRY_VERIFY(dialog.isNull());
        // The remark goes to the service first; the code is asked for once it is confirmed.
        QTRY_COMPARE(rig.contacts().code(), QStringLiteral("A7K2Q9P"));
        // Signing in may already have exchanged profiles with the old remark, so only the last
        // exchange is compared.
        const QList<QJsonObject> exchanges = rig.rpc().calls("contact-profiles");
        QVERIFY(!exchanges.isEmpty());
        QCOMPARE(exchanges.last().value("self_label").toString(), QStringLiteral("样衣间"));
    }

    // Qt Test runs this slot before the test of the same name and then runs that test once for
    // each row.
    void selfNameSaveFollowsTheRemarkRule_data() { remarkCases(); }

    void selfNameSaveFollowsTheRemarkRule()
    {
        QFETCH(QString, remark);
        QFETCH(bool, valid);
        PairingRig rig;
        QVERIFY(rig.start());
        QPointer<SelfNameDialog> dialog = new SelfNameDialog(rig.contacts());
        dialog->open();
        auto* input = dialog->findChild<QLineEdit*>("transferSelfNameInput");
        auto* save = dialog->findChild<QPushButton*>("transferSelfNameSave");
        input->setText(remark);
        // The button has to follow the text within setText(), so there is no wait between the two.
        QCOMPARE(save->isEnabled(), valid);
        dialog->close();
    }

    void aSelfRemarkThatCannotBeStoredKeepsTheDialogOpen()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        QPointer<SelfNameDialog> dialog = new SelfNameDialog(rig.contacts());
        dialog->open();
        auto* input = dialog->findChild<QLineEdit*>("transferSelfNameInput");
        input->setText(QStringLiteral("样衣间"));
        // The settings file now lies below a plain file, so it cannot be written.
        QFile plain(rig.path("plain"));
        // Opening for writing creates the file. A path below a regular file cannot be created by
        // any user, whereas withdrawn permissions would not stop a privileged one.
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        {
            // The variable is changed for the click alone. After the block the earlier value is
            // back, so the checks below read the rig's own settings again.
            ScopedEnv unwritable("ZORAVI_TRANSFER_SETTINGS", rig.path("plain/transfer.ini").toUtf8());
            QTest::mouseClick(dialog->findChild<QPushButton*>("transferSelfNameSave"), Qt::LeftButton);
        }
        QVERIFY(!dialog.isNull());
        // A closed dialog would still exist until the event loop deletes it, so the pointer alone
        // proves little; visibility shows that it did not close.
        QVERIFY(dialog->isVisible());
        QVERIFY(buttonNamed(dialog, QStringLiteral("取消")));
        bool shown = false;
        // The text and the visible state have to belong to the same label, so a failure text that
        // is present but hidden does not count.
        for (auto* label : dialog->findChildren<QLabel*>())
            shown |= label->text() == QStringLiteral("备注保存失败，请检查本机存储权限") && !label->isHidden();
        QVERIFY(shown);
        // The earlier remark is still the one reported: a failed save must not leave the new one
        // in use.
        QCOMPARE(rig.contacts().profiles()->selfLabel(), QStringLiteral("工作室"));
        // The local save comes first, and its failure ends the whole step, so no code is asked
        // for.
        QVERIFY(rig.rpc().calls("receive-code").isEmpty());
        dialog->close();
    }

    void connectionRemarkSendsTheCodeWithTheRemarkAsTyped()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        // The id in this reply is the key under which the typed remark is looked up at the end of
        // the test.
        rig.rpc().on("connect-code", QJsonObject { { "id", PairingRig::requestId(7) }, { "state", "pending" },
                                                   { "role", "source" } });
        QPointer<ConnectionRemark> dialog = new ConnectionRemark(rig.contacts(), QStringLiteral("A7K2Q9P"));
        dialog->open();
        QCOMPARE(dialog->objectName(), QStringLiteral("transferConnectionRemarkDialog"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("设置电脑备注"));
        // The remark asked for is the other computer's, and the dialog says so.
        QCOMPARE(heading(dialog), QStringLiteral("请为对方电脑填写备注"));
        auto* input = dialog->findChild<QLineEdit*>("transferConnectionRemarkInput");
        QCOMPARE(input->placeholderText(), QStringLiteral("填写对方电脑的备注，例如：设计室电脑"));
        auto* save = dialog->findChild<QPushButton*>("transferConnectionRemarkSave");
        QVERIFY(input->text().isEmpty());
        QVERIFY(!save->isEnabled());
        input->setText(QString(81, QLatin1Char('a')));  // cut to 80 by the field
        QCOMPARE(input->text().size(), 80);
        QVERIFY(save->isEnabled());
        // Three blanks are text for the field but an empty remark for the rule, so the button that
        // 80 letters had enabled is disabled again.
        input->setText(QStringLiteral("   "));
        QVERIFY(!save->isEnabled());
        // A disabled button ignores the click, so the code must not have been sent.
        QTest::mouseClick(save, Qt::LeftButton);
        QVERIFY(rig.rpc().calls("connect-code").isEmpty());

        input->setText(QStringLiteral(" 设计室电脑 "));
        QTest::mouseClick(save, Qt::LeftButton);
        QTRY_VERIFY(dialog.isNull());
        QTRY_COMPARE(rig.rpc().calls("connect-code").size(), 1);
        QCOMPARE(rig.rpc().calls("connect-code").first().value("code").toString(), QStringLiteral("A7K2Q9P"));
        // The remark and the status are set from the reply, so the test waits until the request is
        // finished before reading them.
        QTRY_VERIFY(!rig.contacts().isBusy());
        // The remark is kept with its blanks under the request id from the reply, unlike the
        // computer's own remark, which is trimmed when it is saved.
        QCOMPARE(rig.contacts().requestRemarks.value(PairingRig::requestId(7)), QStringLiteral(" 设计室电脑 "));
        QCOMPARE(rig.contacts().status(), QStringLiteral("连接申请已发送，等待对方同意并填写备注"));
    }

    void declineSendsARefusalWithAnEmptyRemark()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        const QString id = PairingRig::requestId(1);
        // The reply repeats the id from the request body, so it answers exactly the request that
        // the dialog sent.
        rig.rpc().on("respond-connection", [](const QJsonObject& body) {
            QJsonObject reply = PairingRig::request(body.value("request_id").toString(), "rejected", "studio");
            return ScriptedTransferRpc::ok(reply);
        });
        QPointer<ConnectionApproval> dialog = approvalFor(rig, PairingRig::request(id, "pending", "studio"));
        QVERIFY(dialog);
        QCOMPARE(dialog->objectName(), QStringLiteral("transferConnectionApprovalDialog"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("连接申请"));
        QCOMPARE(heading(dialog), QStringLiteral("收到连接申请"));
        auto* message = dialog->findChildren<QLabel*>().value(1);
        QCOMPARE(message->text(), QStringLiteral("电脑“studio”申请与你连接，是否同意？"));
        // Remark field and save button exist from the start and stay hidden during the question;
        // agreeing reveals them.
        QVERIFY(dialog->findChild<QLineEdit*>("transferApprovalRemark")->isHidden());
        QVERIFY(dialog->findChild<QPushButton*>("transferApprovalSave")->isHidden());
        // The id stays in promptedRequests while its dialog is open and leaves it once the request
        // has been answered, as the last check of this test shows.
        QVERIFY(rig.contacts().promptedRequests.contains(id));

        QTest::mouseClick(dialog->findChild<QPushButton*>("transferApprovalDecline"), Qt::LeftButton);
        QTRY_VERIFY(dialog.isNull());
        QTRY_COMPARE(rig.rpc().calls("respond-connection").size(), 1);
        const QJsonObject sent = rig.rpc().calls("respond-connection").first();
        QCOMPARE(sent.value("request_id").toString(), id);
        // The default of true makes a missing field fail the check, so this proves that false was
        // really sent.
        QCOMPARE(sent.value("accept").toBool(true), false);
        // A missing remark would read as \"missing\" and fail, so the field has to be sent and has
        // to be an empty string.
        QCOMPARE(sent.value("remark").toString(QStringLiteral("missing")), QString());
        QTRY_COMPARE(rig.contacts().status(), QStringLiteral("已拒绝连接申请"));
        QVERIFY(!rig.contacts().promptedRequests.contains(id));
    }

    // The keys a user presses on a dialog that pops up never decline: Enter and Space lead to the remark step,
    // whose default is saving.
    void theQuestionNeverDeclinesFromTheKeyboard_data()
    {
        QTest::addColumn<int>("key");
        // The key travels as a plain int column and is cast back to Qt::Key where it is pressed.
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }

    void theQuestionNeverDeclinesFromTheKeyboard()
    {
        QFETCH(int, key);
        PairingRig rig;
        QVERIFY(rig.start());
        QPointer<ConnectionApproval> dialog =
            approvalFor(rig, PairingRig::request(PairingRig::requestId(4), "pending", "studio"));
        QVERIFY(dialog);
        // Focus and key handling depend on an active window, so no key is pressed before the
        // window has become active.
        QVERIFY(QTest::qWaitForWindowActive(dialog, zoravi::test::HangGuardMs));
        auto* decline = dialog->findChild<QPushButton*>("transferApprovalDecline");
        auto* agree = dialog->findChild<QPushButton*>("transferApprovalAgree");
        auto* save = dialog->findChild<QPushButton*>("transferApprovalSave");
        QTRY_COMPARE(QApplication::focusWidget(), agree);
        // Space presses the focused button and Enter the default one. Both have to be the agree
        // button, or one of the two keys could decline.
        QVERIFY(agree->isDefault() && !decline->isDefault());

        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QVERIFY(agree->isHidden());
        QVERIFY(save->isVisible() && save->isDefault());
        QVERIFY(dialog && dialog->isVisible());
        // That nothing was sent cannot be waited for as a condition, so a short pause gives a
        // wrong call the time to show up.
        QTest::qWait(50);
        QVERIFY(rig.rpc().calls("respond-connection").isEmpty());
        // Saving is possible only with a valid remark. Enter in the field then presses the default
        // button, which is now the save button.
        dialog->findChild<QLineEdit*>("transferApprovalRemark")->setText(QStringLiteral("面料室"));
        QTest::keyClick(dialog->findChild<QLineEdit*>("transferApprovalRemark"), Qt::Key_Return);
        QTRY_COMPARE(rig.rpc().calls("respond-connection").size(), 1);
        QCOMPARE(rig.rpc().calls("respond-connection").first().value("accept").toBool(), true);
    }

    void agreeingAsksForARemarkAndClosesWhenTheRequestCompletes()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        const QString id = PairingRig::requestId(2);
        // The server holds the reply back until releaseHeld(), which keeps the dialog in its
        // waiting state long enough to be examined.
        rig.rpc().on("respond-connection", [](const QJsonObject& body) {
            return ScriptedTransferRpc::held(ScriptedTransferRpc::ok(
                PairingRig::request(body.value("request_id").toString(), "approved", "studio")));
        });
        QPointer<ConnectionApproval> dialog = approvalFor(rig, PairingRig::request(id, "pending", "studio"));
        QVERIFY(dialog);
        auto* remark = dialog->findChild<QLineEdit*>("transferApprovalRemark");
        auto* save = dialog->findChild<QPushButton*>("transferApprovalSave");
        auto* decline = dialog->findChild<QPushButton*>("transferApprovalDecline");
        auto* agree = dialog->findChild<QPushButton*>("transferApprovalAgree");

        QTest::mouseClick(agree, Qt::LeftButton);
        QCOMPARE(heading(dialog), QStringLiteral("请为对方电脑填写备注"));
        QCOMPARE(dialog->findChildren<QLabel*>().value(1)->text(), QStringLiteral("备注为必填项，保存后才完成连接。"));
        QVERIFY(agree->isHidden());
        QVERIFY(!remark->isHidden());
        QVERIFY(!save->isHidden());
        // The decline button is reused: at the remark step the same object carries the text for
        // cancelling.
        QCOMPARE(decline->text(), QStringLiteral("取消"));
        QVERIFY(!save->isEnabled());
        // Blanks do not count however many there are, so length alone never enables saving.
        remark->setText(QString(81, QLatin1Char(' ')));
        QVERIFY(!save->isEnabled());
        remark->setText(QStringLiteral(" 面料室 "));
        QVERIFY(save->isEnabled());

        QTest::mouseClick(save, Qt::LeftButton);
        // The held count shows that the request has reached the server, so the dialog is now
        // waiting for the answer.
        QTRY_COMPARE(rig.rpc().server().heldCount(), 1);
        // While the answer is on its way the dialog neither closes nor takes input.
        QVERIFY(!save->isEnabled());
        QVERIFY(!decline->isEnabled());
        QVERIFY(!remark->isEnabled());
        // Escape and close() reach a dialog by different routes, reject() and the close event, so
        // both are tried.
        QTest::keyClick(dialog, Qt::Key_Escape);
        dialog->close();
        QVERIFY(!dialog.isNull());
        QVERIFY(dialog->isVisible());
        auto* status = dialog->findChild<QLabel*>("transferApprovalStatus");
        QCOMPARE(status->text(), QStringLiteral("正在连接…"));
        QVERIFY(!status->isHidden());

        rig.rpc().server().releaseHeld();
        QTRY_VERIFY(dialog.isNull());
        const QJsonObject sent = rig.rpc().calls("respond-connection").first();
        QCOMPARE(sent.value("accept").toBool(), true);
        // The service gets the remark as typed, while the saved connection below carries it
        // trimmed to \"面料室\".
        QCOMPARE(sent.value("remark").toString(), QStringLiteral(" 面料室 "));
        const QJsonArray saved = transfer::loadConnections(ScriptedTransferRpc::userId);
        QCOMPARE(saved.size(), 1);
        // The connection is saved under the id of the other computer, not under that of the
        // request.
        QCOMPARE(saved.first().toObject().value("id").toString(), PairingRig::peerId);
        QCOMPARE(saved.first().toObject().value("label").toString(), QStringLiteral("面料室"));
    }

    void cancellingTheRemarkOfAnApprovedRequestSendsNothingAndPromptsAgain()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        const QString id = PairingRig::requestId(3);
        const QJsonObject approved = PairingRig::request(id, "approved", "studio");
        QPointer<ConnectionApproval> dialog = approvalFor(rig, approved);
        QVERIFY(dialog);
        // An approved request without a remark opens at the remark step.
        QCOMPARE(heading(dialog), QStringLiteral("请为对方电脑填写备注"));
        QVERIFY(dialog->findChild<QPushButton*>("transferApprovalAgree")->isHidden());
        QCOMPARE(dialog->findChild<QPushButton*>("transferApprovalDecline")->text(), QStringLiteral("取消"));

        // The button that declines a pending request only cancels here: the request is already
        // approved, so no refusal may follow.
        QTest::mouseClick(dialog->findChild<QPushButton*>("transferApprovalDecline"), Qt::LeftButton);
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(rig.rpc().calls("respond-connection").isEmpty());
        // Dropping the id is what lets the same request prompt again; approvalFor() below returns
        // null if no new prompt comes.
        QVERIFY(!rig.contacts().promptedRequests.contains(id));

        // The request is still open, so the next poll asks again; this time the remark completes it at once.
        QPointer<ConnectionApproval> again = approvalFor(rig, approved);
        QVERIFY(again);
        again->findChild<QLineEdit*>("transferApprovalRemark")->setText(QStringLiteral("面料室"));
        QTest::mouseClick(again->findChild<QPushButton*>("transferApprovalSave"), Qt::LeftButton);
        QTRY_VERIFY(again.isNull());
        // The service has already approved the request, so saving the remark completes it locally
        // without another answer.
        QVERIFY(rig.rpc().calls("respond-connection").isEmpty());
        QCOMPARE(transfer::loadConnections(ScriptedTransferRpc::userId).size(), 1);
    }

    void anExpiredRequestClosesItsDialog()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        const QString id = PairingRig::requestId(4);
        QPointer<ConnectionApproval> dialog = approvalFor(rig, PairingRig::request(id, "pending", "studio"));
        QVERIFY(dialog);
        // A poll that no longer lists the request means that it has expired, which closes the
        // dialog without a click.
        QVERIFY(rig.poll({}));
        QTRY_VERIFY(dialog.isNull());
        QCOMPARE(rig.contacts().status(), QStringLiteral("连接申请已过期，请重新输入连接码"));
        QVERIFY(rig.rpc().calls("respond-connection").isEmpty());
    }

    void aChangeOfUserClosesEveryDialogWithoutSending()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        // The three dialogs are open at the same time, so one sign-out has to reach all of them.
        QPointer<ConnectionApproval> approval = approvalFor(rig, PairingRig::request(PairingRig::requestId(5), "pending",
                                                                                    "studio"));
        QVERIFY(approval);
        QPointer<SelfNameDialog> selfName = new SelfNameDialog(rig.contacts());
        selfName->open();
        QPointer<ConnectionRemark> remark = new ConnectionRemark(rig.contacts(), QStringLiteral("A7K2Q9P"));
        remark->open();

        rig.session().signOut();
        QTRY_VERIFY(approval.isNull() && selfName.isNull() && remark.isNull());
        // Gives a late request time to show up before the call lists are checked for being empty.
        QTest::qWait(100);
        QVERIFY(rig.rpc().calls("respond-connection").isEmpty());
        QVERIFY(rig.rpc().calls("connect-code").isEmpty());
        QVERIFY(rig.rpc().calls("receive-code").isEmpty());
    }

    void aNameWithMarkupShowsAsTyped()
    {
        PairingRig rig;
        QVERIFY(rig.start());
        const QString name = QStringLiteral("<b>studio</b><img src=\"x\">");
        QPointer<ConnectionApproval> dialog = approvalFor(rig, PairingRig::request(PairingRig::requestId(6), "pending",
                                                                                  name));
        QVERIFY(dialog);
        auto* message = dialog->findChildren<QLabel*>().value(1);
        QCOMPARE(message->text(), QStringLiteral("电脑“%1”申请与你连接，是否同意？").arg(name));
        // text() returns the raw string whatever the format, so the comparison above would also
        // pass for a label that renders the markup. Only the plain format proves that the tags are
        // shown as characters.
        QCOMPARE(message->textFormat(), Qt::PlainText);
        QCOMPARE(dialog->findChild<QLabel*>("transferApprovalStatus")->textFormat(), Qt::PlainText);
        dialog->close();
    }
};

ZORAVI_TEST_MAIN(TestPairingDialogs)
#include "tst_pairing_dialogs.moc"
