// The computer widgets of the transfer page that need no engine: a recipient row (ticking, choosing, the remark
// editor), the recipient picker (ticks, select-all, rows, closing) and the peer tabs of the details popup. Names
// and remarks with markup must show as literal text.
#include "record_ids.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/tool_tip_text.h"
#include "transfer/panel/peer_tabs.h"
#include "transfer/panel/recipient_picker.h"
#include "transfer/panel/recipient_row.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::peerId;
using zoravi::test::shownToolTip;

namespace {

// Builds one computer as the widgets receive it. An empty name or display name counts as not
// given, so entry(1, true) yields "machine-1" and "电脑 1". No "label" is set; a test that needs a
// stored remark inserts it.
QJsonObject entry(int n, bool online, const QString& display = {}, const QString& name = {})
{
    return {{"id", peerId(n)},
            {"name", name.isEmpty() ? QStringLiteral("machine-%1").arg(n) : name},
            {"display_name", display.isEmpty() ? QStringLiteral("电脑 %1").arg(n) : display},
            {"online", online}};
}

// Looks the button up by object name and yields null when there is none, so a renamed object shows
// up as a crash in the caller.
QToolButton* button(QWidget* parent, const char* name)
{
    return parent->findChild<QToolButton*>(QLatin1String(name));
}

// The editor exists even while it is closed, so tests may fetch the pointer before beginEdit().
QLineEdit* editor(QWidget* row)
{
    return row->findChild<QLineEdit*>(QStringLiteral("transferRemarkEditor"));
}

QLabel* status(QWidget* row)
{
    return row->findChild<QLabel*>(QStringLiteral("transferRecipientStatus"));
}

// The point in the middle of the tick box's indicator, in the box's coordinates.
QPoint indicatorCentre(QCheckBox* box)
{
    // Asking the style for the indicator's rectangle keeps the click on target whatever style the
    // test runs with.
    QStyleOptionButton option;
    option.initFrom(box);
    return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
}

// A recipient row inside a visible window without a layout, so the test alone decides its size.
// The window owns the row through the parent link; row is a plain pointer and must not be deleted.
struct ShownRow {
    explicit ShownRow(const QJsonObject& peer, int width = 360)
        : window()
    {
        row = new RecipientRow(peer, &window);
        window.resize(width, 36);
        row->setGeometry(0, 0, width, 36);
        window.show();
        window.activateWindow();
    }

    QWidget window;
    RecipientRow* row = nullptr;
};

// A click on the row's own margin: chooses the computer.
void clickRow(QWidget* row)
{
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(1, 1));
}

QJsonArray peers(std::initializer_list<QJsonObject> list)
{
    QJsonArray array;
    for (const QJsonObject& object : list)
        array.append(object);
    return array;
}

}  // namespace

// The theme scope is a member and lasts for all test functions, so a test that switches the theme
// has to switch it back itself.
class TestPeerWidgets : public QObject {
    Q_OBJECT

    test::ThemeSettingsScope m_theme {ui_theme::Light};

private slots:
    void rowElidesItsNameAndPlacesTheEditor()
    {
        const QString longName = QString(60, QChar(u'长'));
        ShownRow shown(entry(1, true, longName), 300);
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window, zoravi::test::HangGuardMs));
        QCheckBox* box = shown.row->checkBox();
        QVERIFY(box->text().endsWith(QChar(0x2026)));
        // The text may use the box's width less 25 pixels. At 41 pixels that leaves exactly 16,
        // the lower limit checked next.
        QVERIFY(box->fontMetrics().horizontalAdvance(box->text()) <= box->width() - 25);

        // A box narrower than 41 pixels still offers 16 pixels of text.
        shown.row->setGeometry(0, 0, 120, 36);
        // 30 - 25 would leave only 5 pixels, so the limit of 16 applies.
        box->setFixedWidth(30);
        // One pixel more than before makes this a real change of size; resizing to the same size
        // would send no resize event.
        shown.row->resize(121, 36);
        QCOMPARE(box->text(), box->fontMetrics().elidedText(longName, Qt::ElideRight, 16));

        shown.row->beginEdit();
        QCOMPARE(editor(shown.row)->geometry().y(), 4);
        // The editor begins 23 pixels right of the box's left edge, over the place of the name.
        // The box's own text is emptied meanwhile so that it does not show next to the editor.
        QCOMPARE(editor(shown.row)->geometry().x(), box->x() + 23);
        QVERIFY(box->text().isEmpty());
    }

    void rowMarkupInNamesIsLiteral()
    {
        // Remark and machine name are the same here, and the tooltip then shows the text once.
        const QString markup = QStringLiteral("<b>Studio</b> & <i>Lab</i>");
        ShownRow shown(entry(1, true, markup, markup));
        QCOMPARE(shownToolTip(shown.row->toolTip()), markup);
        QCOMPARE(shownToolTip(shown.row->checkBox()->toolTip()), markup);
        // The box shows the name as typed, "&" included rather than taken as a shortcut marker.
        QCOMPARE(shown.row->checkBox()->text(), QStringLiteral("<b>Studio</b> && <i>Lab</i>"));
    }

    // The editor starts with the remark as stored; a computer without one starts empty, whatever it is listed as.
    void rowRemarkEditorStartsWithTheRemark_data()
    {
        // The "label" field decides the starting text, not "display_name": the second and third
        // rows have a display name but no label and expect an empty editor.
        QTest::addColumn<QJsonObject>("peer");
        QTest::addColumn<QString>("text");
        QJsonObject remarked = entry(1, true, "设计室");
        remarked.insert("label", "设计室");
        QTest::newRow("remark") << remarked << QStringLiteral("设计室");
        QTest::newRow("listed by machine name") << entry(1, true, "vm", "vm") << QString();
        QTest::newRow("placeholder") << entry(1, true, QStringLiteral("未设置备注"), QStringLiteral("")) << QString();
    }

    void rowRemarkEditorStartsWithTheRemark()
    {
        QFETCH(QJsonObject, peer);
        QFETCH(QString, text);
        ShownRow shown(peer);
        shown.row->beginEdit();
        QCOMPARE(editor(shown.row)->text(), text);
    }

    // Takes one row through the whole life of its editor: request, open, refuse, cancel, commit
    // and failed save. The steps build on each other, as the spies keep counting across them.
    void rowRemarkEditor()
    {
        QJsonObject remarked = entry(1, true, "Old");
        remarked.insert("label", "Old");
        ShownRow shown(remarked);
        // The window has to be active, not just visible, for the focus check after Escape to mean
        // anything.
        QVERIFY(QTest::qWaitForWindowActive(&shown.window, zoravi::test::HangGuardMs));
        RecipientRow* row = shown.row;
        QLineEdit* edit = editor(row);
        QToolButton* remark = button(row, "transferRemarkPeer");
        QSignalSpy edited(row, &RecipientRow::remarkEdited);
        QSignalSpy wanted(row, &RecipientRow::editRequested);

        QCOMPARE(remark->text(), QStringLiteral("备注"));
        // While the editor is closed the button only emits editRequested; opening is left to
        // whoever owns the row, here the direct call to beginEdit(). While it is open the same
        // button saves.
        remark->click();
        QCOMPARE(wanted.size(), 1);
        QVERIFY(!row->isEditing());

        row->beginEdit();
        QCOMPARE(edit->text(), QStringLiteral("Old"));
        QCOMPARE(remark->text(), QStringLiteral("保存"));
        edit->setText("typed");
        // A second beginEdit() on an open editor keeps what was typed and selects it all, instead
        // of loading the stored remark again.
        row->beginEdit();
        QCOMPARE(edit->text(), QStringLiteral("typed"));
        QCOMPARE(edit->selectedText(), QStringLiteral("typed"));

        // The editor takes at most 80 characters.
        edit->clear();
        // Typed key by key, 81 characters leave 80: the last one is dropped.
        QTest::keyClicks(edit, QString(81, QLatin1Char('x')));
        QCOMPARE(edit->text().size(), 80);

        // Blanks only: refused in place.
        edit->setText("   ");
        // The text is judged after trimming, so three blanks count as empty. The editor stays open
        // with the reason as its tooltip, and no signal goes out.
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(row->isEditing());
        QVERIFY(edit->isVisible());
        QCOMPARE(edit->toolTip(), QStringLiteral("备注不能为空；按Esc取消修改"));
        QCOMPARE(edited.size(), 0);

        // Escape closes without a signal and hands the focus to the remark button.
        QTest::keyClick(edit, Qt::Key_Escape);
        QVERIFY(!row->isEditing());
        QVERIFY(!edit->isVisible());
        QCOMPARE(shown.window.focusWidget(), remark);
        QCOMPARE(remark->text(), QStringLiteral("备注"));
        QCOMPARE(edited.size(), 0);
        QCOMPARE(row->checkBox()->text(), QStringLiteral("Old"));

        // "保存" commits the trimmed text.
        row->beginEdit();
        edit->setText("  New name  ");
        remark->click();
        QCOMPARE(edited.size(), 1);
        QCOMPARE(edited.first().first().toString(), QStringLiteral("New name"));
        QVERIFY(!row->isEditing());

        // A store failure reopens the editor with the typed text and keeps commitEdit from reporting success.
        connect(row, &RecipientRow::remarkEdited, row, [row] { row->showSaveFailed(); });
        row->beginEdit();
        edit->setText("Refused");
        // The connection is direct, so showSaveFailed() runs while commitEdit() is still emitting
        // remarkEdited. The editor is open again by the time commitEdit() decides on its result,
        // which is why it returns false.
        QVERIFY(!row->commitEdit());
        QVERIFY(row->isEditing());
        QCOMPARE(edit->text(), QStringLiteral("Refused"));
        QCOMPARE(edit->toolTip(), QStringLiteral("备注保存失败，请重试或按Esc取消"));
    }

    void rowClicksChooseOrTick()
    {
        ShownRow shown(entry(1, true));
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window, zoravi::test::HangGuardMs));
        RecipientRow* row = shown.row;
        QCheckBox* box = row->checkBox();
        QSignalSpy chosen(row, &RecipientRow::selected);
        QSignalSpy toggled(box, &QCheckBox::toggled);

        // Only the indicator ticks. The click is handled by the box alone and does not also choose
        // the computer.
        QTest::mouseClick(box, Qt::LeftButton, {}, indicatorCentre(box));
        QCOMPARE(toggled.size(), 1);
        QCOMPARE(chosen.size(), 0);

        // Five pixels from the right edge the click is still on the box but off the indicator: it
        // chooses the computer and leaves the tick as it was.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() - 5, box->height() / 2));
        QCOMPARE(toggled.size(), 1);
        QCOMPARE(chosen.size(), 1);

        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(1, 1));
        QCOMPARE(chosen.size(), 2);
        QTest::mouseClick(row, Qt::RightButton, {}, QPoint(1, 1));
        QCOMPARE(chosen.size(), 2);
        // Pressed on the row, released outside it.
        QTest::mousePress(row, Qt::LeftButton, {}, QPoint(1, 1));
        // The release is delivered to the row although its position lies 20 pixels beyond the
        // right edge, so the row has to check the position itself before it counts the click.
        QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(row->width() + 20, 1));
        QCOMPARE(chosen.size(), 2);

        // While the editor is open nothing chooses the computer.
        row->beginEdit();
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(1, 1));
        QCOMPARE(chosen.size(), 2);
    }

    void offlineRowIsMutedAndFollowsTheTheme()
    {
        ShownRow shown(entry(1, false));
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window, zoravi::test::HangGuardMs));
        RecipientRow* row = shown.row;
        QCheckBox* box = row->checkBox();
        QCOMPARE(status(row)->text(), QStringLiteral("离线"));
        QVERIFY(status(row)->styleSheet().contains(ui_theme::colors().muted));
        QVERIFY(!box->isEnabled());

        // A click on the name, even on the indicator, reaches the row and chooses; nothing is ticked.
        QSignalSpy chosen(row, &RecipientRow::selected);
        // The box is disabled, so the click is sent to the row. Adding the box's top left corner
        // turns the indicator's centre from box coordinates into row coordinates.
        QTest::mouseClick(row, Qt::LeftButton, {}, box->geometry().topLeft() + indicatorCentre(box));
        QCOMPARE(chosen.size(), 1);
        QVERIFY(!box->isChecked());

        // The colour is written into the label's style sheet, so a theme change has to rewrite it.
        // This is checked before setPeer(), which sets the colour anew anyway.
        ui_theme::controller()->setTheme(ui_theme::Dark);
        QVERIFY(status(row)->styleSheet().contains(ui_theme::colors(ui_theme::Dark).muted));
        row->setPeer(entry(1, true));
        QCOMPARE(status(row)->text(), QStringLiteral("在线"));
        QVERIFY(status(row)->styleSheet().contains(ui_theme::colors(ui_theme::Dark).statusSuccess));
        QVERIFY(box->isEnabled());
        // The theme is shared by the whole class, so it goes back to light for the tests that
        // follow.
        ui_theme::controller()->setTheme(ui_theme::Light);
    }

    void pickerTicksASingleOnlineComputerOfANewUser()
    {
        QWidget owner;
        RecipientPicker picker(&owner);
        // The spy must be in place before the first setPeers(), because the automatic tick is
        // announced from within that call.
        QSignalSpy changed(&picker, &RecipientPicker::changed);
        // The second argument is the account id. Any tests with signed-in users pass 7; 0 stands
        // for signed out and turns the picker off.
        picker.setPeers(peers({entry(1, true)}), 7);
        QVERIFY(picker.isMultiMode());
        QCOMPARE(picker.selectedIds(), QList<QString> {peerId(1)});
        QCOMPARE(changed.size(), 1);
        QVERIFY(picker.row(peerId(1))->checkBox()->isChecked());

        // The automatic tick needs an online computer. With none online there is nothing to
        // select, so the select-all box is disabled as well as unticked.
        RecipientPicker other(&owner);
        other.setPeers(peers({entry(2, false)}), 7);
        QVERIFY(other.selectedIds().isEmpty());
        QVERIFY(!other.selectAllBox()->isEnabled());
        QCOMPARE(other.selectAllBox()->checkState(), Qt::Unchecked);
    }

    void pickerTicksFollowTheList()
    {
        QWidget owner;
        RecipientPicker picker(&owner);
        // Three online computers get no automatic tick: after 1 and 3 are ticked by hand the
        // select-all box is only partially checked.
        picker.setPeers(peers({entry(1, true), entry(2, true), entry(3, true)}), 7);
        picker.setChecked(peerId(1), true);
        picker.setChecked(peerId(3), true);
        QCOMPARE(picker.selectAllBox()->checkState(), Qt::PartiallyChecked);

        QSignalSpy changed(&picker, &RecipientPicker::changed);
        // An unchanged list keeps the ticks and emits nothing, so a repeated update does not
        // disturb listeners.
        picker.setPeers(peers({entry(1, true), entry(2, true), entry(3, true)}), 7);
        QCOMPARE(changed.size(), 0);

        // A ticked computer that goes offline loses its tick; an offline one cannot be ticked.
        picker.setPeers(peers({entry(1, true), entry(2, true), entry(3, false)}), 7);
        // One update gives one signal. Computer 1 keeps its tick, as ticks are carried over by id.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(picker.selectedIds(), QList<QString> {peerId(1)});
        // Ticking an offline computer is refused silently: the selection stays the same and no
        // signal is sent.
        picker.setChecked(peerId(3), true);
        QCOMPARE(picker.selectedIds(), QList<QString> {peerId(1)});
        QCOMPARE(changed.size(), 1);

        // The select-all box ticks every online computer, and from all ticked it clears them.
        picker.selectAllBox()->click();
        QCOMPARE(picker.selectedIds(), (QList<QString> {peerId(1), peerId(2)}));
        // Offline computers do not count here: 1 and 2 are ticked, 3 is offline, and the box still
        // shows fully checked.
        QCOMPARE(picker.selectAllBox()->checkState(), Qt::Checked);
        QVERIFY(picker.row(peerId(2))->checkBox()->isChecked());
        picker.selectAllBox()->click();
        QVERIFY(picker.selectedIds().isEmpty());
        QCOMPARE(picker.selectAllBox()->checkState(), Qt::Unchecked);

        // Ticking through a row's box.
        picker.row(peerId(2))->checkBox()->setChecked(true);
        QCOMPARE(picker.selectedIds(), QList<QString> {peerId(2)});
        // setCurrent() replaces all ticks with the one computer given, and the row boxes follow.
        // For an offline computer such as 3 it clears the ticks and sets none.
        picker.setCurrent(peerId(1));
        QCOMPARE(picker.selectedIds(), QList<QString> {peerId(1)});
        QVERIFY(!picker.row(peerId(2))->checkBox()->isChecked());
        picker.setCurrent(peerId(3));
        QVERIFY(picker.selectedIds().isEmpty());
    }

    // Checks the height of the list and that a row, once placed, does not move when a later list
    // puts another computer before it.
    void pickerRowsKeepTheirPlace()
    {
        QWidget owner;
        RecipientPicker picker(&owner);
        QList<int> heights;
        for (int count : {1, 2, 7, 10}) {
            QJsonArray list;
            for (int i = 1; i <= count; ++i)
                list.append(entry(i, true));
            picker.setPeers(list, 7);
            heights.append(picker.list()->height());
        }
        // A row takes 36 pixels, with a lower limit of 44 and an upper limit of seven rows. One
        // row gives 36 and is raised to 44, two give 72, seven give 252, and ten would need 360
        // but stay at 252.
        QCOMPARE(heights, (QList<int> {44, 72, 252, 252}));
        picker.setPeers({}, 7);
        QCOMPARE(picker.list()->count(), 0);
        // An empty list keeps the lower limit of 44 instead of collapsing.
        QCOMPARE(picker.list()->height(), 44);

        picker.setPeers(peers({entry(1, true), entry(3, true)}), 7);
        picker.setChecked(peerId(3), true);
        // Computer 2 is listed between 1 and 3 but arrives later, so its row goes to the end: 1,
        // 3, 2.
        picker.setPeers(peers({entry(1, true), entry(2, true), entry(3, true)}), 7);
        picker.setChecked(peerId(2), true);
        QList<QString> rowOrder;
        for (int i = 0; i < picker.list()->count(); ++i)
            rowOrder.append(picker.list()->item(i)->data(Qt::UserRole).toString());
        QCOMPARE(rowOrder, (QList<QString> {peerId(1), peerId(3), peerId(2)}));
        // The selection does not follow the rows (3 before 2) or the order of ticking (3 first):
        // it comes out as 2, 3. The tick on 3 has also survived the update.
        QCOMPARE(picker.selectedIds(), (QList<QString> {peerId(2), peerId(3)}));
    }

    void pickerSignedOutTurnsOff()
    {
        QWidget anchor;
        anchor.resize(200, 30);
        anchor.show();
        RecipientPicker picker(&anchor);
        picker.setPeers(peers({entry(1, true), entry(2, true)}), 7);
        picker.setChecked(peerId(1), true);
        picker.popup(&anchor);
        QVERIFY(picker.isVisible());

        QSignalSpy changed(&picker, &RecipientPicker::changed);
        // The computers are the same and still online; account 0 alone closes the picker, drops
        // the ticks and leaves multi mode, all with a single changed signal.
        picker.setPeers(peers({entry(1, true), entry(2, true)}), 0);
        QVERIFY(!picker.isVisible());
        QVERIFY(!picker.isMultiMode());
        QVERIFY(picker.selectedIds().isEmpty());
        QCOMPARE(changed.size(), 1);
        // While signed out, popup() and setChecked() do nothing, though the last list still had
        // online computers.
        picker.popup(&anchor);
        QVERIFY(!picker.isVisible());
        picker.setChecked(peerId(1), true);
        QVERIFY(picker.selectedIds().isEmpty());
    }

    // Follows one picker through choosing, remark edits and deletion. The list is set once, so the
    // row pointer taken on the way remains usable to the end.
    void pickerChoosesAndReportsEdits()
    {
        QWidget anchor;
        anchor.resize(200, 30);
        anchor.show();
        RecipientPicker picker(&anchor);
        picker.setPeers(peers({entry(1, true), entry(2, true), entry(3, false)}), 7);
        picker.setChecked(peerId(1), true);
        picker.setChecked(peerId(2), true);
        picker.popup(&anchor);
        QVERIFY(QTest::qWaitForWindowExposed(&picker, zoravi::test::HangGuardMs));

        // Choosing an online row: only it is ticked and the picker closes.
        clickRow(picker.row(peerId(2)));
        // Computers 1 and 2 were both ticked before; choosing 2 removes the tick from 1.
        QCOMPARE(picker.selectedIds(), QList<QString> {peerId(2)});
        QVERIFY(!picker.isVisible());

        // An offline row answers with a hint and ticks nothing.
        picker.popup(&anchor);
        clickRow(picker.row(peerId(3)));
        QCOMPARE(QToolTip::text(), QStringLiteral("该电脑已离线，无法选择"));
        QCOMPARE(picker.selectedIds(), QList<QString> {peerId(2)});
        // Unlike a successful choice, the refused one leaves the picker open so that another row
        // can be picked.
        QVERIFY(picker.isVisible());

        // A remark edit is reported with the account the row was made for.
        QSignalSpy edited(&picker, &RecipientPicker::remarkEdited);
        picker.editRemark(peerId(1));
        RecipientRow* row = picker.row(peerId(1));
        QVERIFY(row->isEditing());
        editor(row)->setText("Studio");
        // Nothing connected here reports a failure, so the commit succeeds and the editor closes.
        QVERIFY(row->commitEdit());
        QCOMPARE(edited.size(), 1);
        QCOMPARE(edited.first().at(0).toString(), peerId(1));
        QCOMPARE(edited.first().at(1).toString(), QStringLiteral("Studio"));
        QCOMPARE(edited.first().at(2).toLongLong(), 7);

        // The late way to report a failed save: commitEdit() has already returned true, and the
        // picker reopens that row's editor by id.
        picker.remarkFailed(peerId(1));
        QVERIFY(row->isEditing());

        // "完成" with an editor of blanks keeps the picker open.
        editor(row)->setText("  ");
        // The finish button commits an open editor before it closes the picker. Blanks cannot be
        // committed, so the picker stays; with "Lab" the same click saves and closes.
        picker.findChild<QPushButton*>(QStringLiteral("transferFinishRecipients"))->click();
        QVERIFY(picker.isVisible());
        QVERIFY(row->isEditing());
        // Choosing is refused while that editor holds nothing.
        clickRow(picker.row(peerId(1)));
        QVERIFY(picker.isVisible());
        editor(row)->setText("Lab");
        picker.findChild<QPushButton*>(QStringLiteral("transferFinishRecipients"))->click();
        QVERIFY(!picker.isVisible());
        QCOMPARE(edited.last().at(1).toString(), QStringLiteral("Lab"));

        // The delete button closes the picker and reports the computer with the row's account.
        QSignalSpy removed(&picker, &RecipientPicker::removeRequested);
        picker.popup(&anchor);
        // Computer 3 is offline and could not be chosen above, but it can still be deleted.
        picker.row(peerId(3))->deleteButton()->click();
        QVERIFY(!picker.isVisible());
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.first().at(0).toString(), peerId(3));
        QCOMPARE(removed.first().at(1).toLongLong(), 7);
    }

    void pickerClosesOnEscapeOutsidePressesAndDeactivation()
    {
        QWidget window;
        window.resize(400, 300);
        auto* anchor = new QWidget(&window);
        anchor->setGeometry(10, 10, 200, 30);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        RecipientPicker picker(&window);
        picker.setPeers(peers({entry(1, true)}), 7);

        // The picker opens 4 pixels below the anchor, left-aligned, at least 300 wide.
        picker.popup(anchor);
        QVERIFY(QTest::qWaitForWindowExposed(&picker, zoravi::test::HangGuardMs));
        // The offset is taken from the anchor's top left corner: 30 pixels of height plus the gap
        // of 4 puts the picker 34 below it.
        QCOMPARE(picker.pos(), anchor->mapToGlobal(QPoint(0, anchor->height() + 4)));
        // The anchor is only 200 wide, so the lower limit of 300 decides.
        QCOMPARE(picker.width(), 300);

        // Escape in a remark editor cancels only the edit.
        picker.editRemark(peerId(1));
        RecipientRow* row = picker.row(peerId(1));
        // The first Escape goes to the editor and must stop there; if it travelled on, the picker
        // would close along with the edit. The second one, sent to the list, closes it.
        QTest::keyClick(editor(row), Qt::Key_Escape);
        QVERIFY(!row->isEditing());
        QVERIFY(picker.isVisible());
        QTest::keyClick(picker.list(), Qt::Key_Escape);
        QVERIFY(!picker.isVisible());

        // A press on the anchor closes the picker and is not passed on.
        picker.popup(anchor);
        bool reached = false;
        // Records whether a press gets as far as the anchor. It returns false, so it watches
        // without holding anything back.
        struct PressProbe : QObject {
            bool* reached;
            explicit PressProbe(bool* r) : reached(r) {}
            bool eventFilter(QObject*, QEvent* event) override
            {
                if (event->type() == QEvent::MouseButtonPress)
                    *reached = true;
                return false;
            }
        } probe(&reached);
        anchor->installEventFilter(&probe);
        // If this press got through, a control that opens the picker on a click would open it
        // again at once.
        QTest::mouseClick(anchor, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!picker.isVisible());
        QVERIFY(!reached);
        // Elsewhere the press closes it and goes on.
        picker.popup(anchor);
        // The point lies inside the 400 by 300 window but well away from the anchor, which ends at
        // x 210 and y 40.
        QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(390, 290));
        QVERIFY(!picker.isVisible());

        // Switching to another application discards an unfinished remark.
        picker.popup(anchor);
        picker.editRemark(peerId(1));
        editor(row)->setText("half typed");
        // The event is sent to the application by hand, so the test does not depend on another
        // program taking the focus.
        QEvent deactivate(QEvent::ApplicationDeactivate);
        QCoreApplication::sendEvent(qApp, &deactivate);
        QVERIFY(!picker.isVisible());
        QVERIFY(!row->isEditing());
    }

    void pickerStaysOnTheScreen()
    {
        QWidget window;
        const QRect area = window.screen()->availableGeometry();
        // Puts the anchor close to the bottom right corner. A picker 300 wide and left-aligned
        // with it would run 149 pixels past the right edge, so it has to be moved.
        window.setGeometry(area.right() - 150, area.bottom() - 60, 140, 50);
        auto* anchor = new QWidget(&window);
        anchor->setGeometry(0, 0, 140, 30);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        RecipientPicker picker(&window);
        picker.setPeers(peers({entry(1, true), entry(2, true)}), 7);
        picker.popup(anchor);
        // right() and bottom() name the last pixel inside a rectangle, so these limits leave at
        // least three free pixels there; the left side keeps at least four.
        QVERIFY(picker.geometry().right() <= area.right() - 3);
        QVERIFY(picker.geometry().bottom() <= area.bottom() - 3);
        QVERIFY(picker.x() >= area.left() + 4);
    }

    void tabsShowComputersAndKeepTheirSignalsQuiet()
    {
        PeerTabs tabs;
        // Connected before the first setPeers() and checked only near the end, so it covers every
        // selection made by code in between.
        QSignalSpy current(&tabs, &QTabBar::currentChanged);
        const QJsonArray list = peers({entry(1, true, "Studio"), entry(2, false, "Lab")});
        tabs.setPeers(list, peerId(2));
        QCOMPARE(tabs.count(), 2);
        QCOMPARE(tabs.tabText(0), QStringLiteral("Studio"));
        QCOMPARE(tabs.tabText(1), QStringLiteral("Lab · 离线"));
        QCOMPARE(shownToolTip(tabs.tabToolTip(1)), QStringLiteral("Lab · 离线\n查看此电脑的文件详情；不改变左侧发送勾选。"));
        QCOMPARE(tabs.currentIndex(), 1);

        // The same list again: tabs untouched, only the selection follows.
        tabs.setTabWhatsThis(0, "kept");
        tabs.setPeers(list, peerId(1));
        QCOMPARE(tabs.tabWhatsThis(0), QStringLiteral("kept"));
        QCOMPARE(tabs.currentIndex(), 0);

        // A new machine name alone does not rebuild; a new remark or online state does.
        tabs.setPeers(peers({entry(1, true, "Studio", "renamed"), entry(2, false, "Lab")}), peerId(1));
        QCOMPARE(tabs.tabWhatsThis(0), QStringLiteral("kept"));
        tabs.setPeers(peers({entry(1, true, "Studio"), entry(2, true, "Lab")}), peerId(1));
        // Computer 2 coming online changes its tab, and the rebuild takes in all tabs: the mark on
        // tab 0 is gone although computer 1 is unchanged.
        QVERIFY(tabs.tabWhatsThis(0).isEmpty());
        QCOMPARE(tabs.tabText(1), QStringLiteral("Lab"));

        // An id without a tab leaves no computer's tab selected.
        tabs.setCurrentPeer(peerId(9));
        // For an unknown id the current tab is a hidden one without data, so code that reads the
        // id from the current tab gets an empty string. After a known computer is selected the
        // count is two again.
        QVERIFY(tabs.tabData(tabs.currentIndex()).toString().isEmpty());
        QVERIFY(!tabs.isTabVisible(tabs.currentIndex()));
        tabs.setCurrentPeer(peerId(2));
        QCOMPARE(tabs.currentIndex(), 1);
        QCOMPARE(tabs.count(), 2);
        QCOMPARE(current.size(), 0);

        // Only the user's pick reaches currentChanged.
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs, zoravi::test::HangGuardMs));
        QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.tabRect(0).center());
        QCOMPARE(current.size(), 1);
        // The signal carries an index, which tabData() turns back into the computer's id.
        QCOMPARE(tabs.tabData(current.first().first().toInt()).toString(), peerId(1));
    }

    void tabsSizesAndLiteralRemarks()
    {
        PeerTabs tabs;
        const QString markup = QStringLiteral("<b>bold</b> & co");
        tabs.setPeers(peers({entry(1, true, "A"), entry(2, true, QString(80, QLatin1Char('W'))), entry(3, true, markup)}),
                      peerId(1));
        const QSize small = tabs.tabSizeHint(0);
        // One letter needs far less than 96 pixels and 80 wide ones far more than 166, so the two
        // hints show the lower and upper limit of a tab's width.
        QCOMPARE(small.width(), 96);
        QVERIFY(small.height() >= 34);
        QCOMPARE(tabs.tabSizeHint(1).width(), 166);
        QCOMPARE(shownToolTip(tabs.tabToolTip(2)), markup + "\n查看此电脑的文件详情；不改变左侧发送勾选。");
        // A tab bar reads a single "&" as a shortcut marker, so the tab text doubles it. The
        // tooltip above needs no such doubling and shows one.
        QCOMPARE(tabs.tabText(2), QStringLiteral("<b>bold</b> && co"));
    }
};

ZORAVI_TEST_MAIN(TestPeerWidgets)
#include "tst_peer_widgets.moc"
