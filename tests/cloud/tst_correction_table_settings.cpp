// The correction-table block: which table is current as the list changes, the status and enabling rules, the
// picker's own popup (never the combo box's list) and the remark and remove dialogs, which open only after the
// popup's click has been handled.
#include "cloud/calibration_dialog.h"
#include "cloud/correction_table_picker.h"
#include "cloud/correction_table_settings.h"
#include "support/test_main.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

using namespace zoravi::cloud;

namespace {

// Writes n as 32 hexadecimal digits padded with zeros: 2 gives 31 zeros and a 2, while 99 ends in
// 63.
QString tableId(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

// An empty label means the table has no remark, and the widget then falls back to the file name,
// such as scan-1.tif.
QJsonObject tableRecord(int n, const QString& label = {})
{
    return { { "id", tableId(n) }, { "name", QStringLiteral("scan-%1.tif").arg(n) }, { "label", label } };
}

// The order of ids is the order of the list, and the widget takes the first entry as the newest:
// tables({ 3, 2, 1 }) has table 3 as its newest.
QJsonArray tables(std::initializer_list<int> ids)
{
    QJsonArray list;
    for (const int n : ids)
        list.append(tableRecord(n));
    return list;
}

// Id 99 is not used for any table here, so a job cannot be mistaken for one of them.
QJsonObject tableJob(const QString& action, const QString& state)
{
    return { { "id", tableId(99) }, { "action", action }, { "state", state } };
}

// Runs check on the modal dialog named name once it is open. The dialog runs its own event loop, so the check is
// made from a timer inside that loop; false when the dialog never opened.
bool whenDialogOpens(const QString& name, const std::function<void(QDialog*)>& check)
{
    bool done = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (done || !dialog || dialog->objectName() != name)
            return;
        // Set before check runs, because check may click buttons or process events; a further tick
        // then returns early instead of checking twice.
        done = true;
        poll.stop();
        check(dialog);
    });
    poll.start();
    // The wait drives the event loop in which the dialog opens, and the dialog's own loop runs
    // nested inside it. The check therefore has to lead to the dialog closing, or control does not
    // get back here.
    return QTest::qWaitFor([&] { return done; }, zoravi::test::HangGuardMs);
}

}  // namespace

// Each test builds its own ProfileSettings and reaches the inner widgets by object name, so
// renaming one of them in the widget breaks the lookups here.
class TestCorrectionTableSettings : public QObject {
    Q_OBJECT

private slots:
    void emptyListOffersNothing()
    {
        ProfileSettings settings;
        // The arguments are the lock flag, the tables, the jobs and a message that is passed on to
        // the calibration dialog.
        settings.setData(false, {}, {}, {});
        auto* status = settings.findChild<QLabel*>("colorDataStatus");
        QCOMPARE(status->text(), QStringLiteral("未有"));
        // The colour is compared at the very end of the style sheet, so nothing may follow it
        // there.
        QVERIFY(status->styleSheet().endsWith(zoravi::ui_theme::colors().muted));
        QVERIFY(!settings.picker()->isEnabled());
        QVERIFY(!settings.findChild<QPushButton*>("colorProfileRemark")->isEnabled());
        // The settings button stays usable without a table, since it leads to the calibration
        // dialog and does not depend on a selection.
        QVERIFY(settings.findChild<QPushButton*>("colorDataSettings")->isEnabled());
        settings.show();
        // Called directly, as a disabled picker would not open from a click; showPopup() itself
        // has to refuse when there is nothing to choose.
        settings.picker()->showPopup();
        QVERIFY(!settings.picker()->popup()->isVisible());
        QCOMPARE(settings.currentProfileId(), QString());
    }

    void currentTableFollowsTheList()
    {
        ProfileSettings settings;
        // The count runs on through the whole test from 1 to 5, and each step starts from the
        // selection the step before left behind.
        QSignalSpy changed(&settings, &ProfileSettings::selectionChanged);

        // Nothing was selected before, so the first entry, table 2, becomes current and is
        // announced once.
        settings.setData(false, tables({ 2, 1 }), {}, {});
        QCOMPARE(settings.currentProfileId(), tableId(2));
        QCOMPARE(changed.count(), 1);
        auto* status = settings.findChild<QLabel*>("colorDataStatus");
        QCOMPARE(status->text(), QStringLiteral("已完成"));
        QVERIFY(status->styleSheet().endsWith(zoravi::ui_theme::colors().statusSuccess));
        QVERIFY(settings.picker()->isEnabled());

        // The user's choice survives polls with the same list.
        settings.picker()->setCurrentIndex(1);
        QCOMPARE(changed.count(), 2);
        // Table 1 stays current and no signal is sent: a poll that leaves the selection as it was
        // must stay silent.
        settings.setData(false, tables({ 2, 1 }), {}, {});
        QCOMPARE(settings.currentProfileId(), tableId(1));
        QCOMPARE(changed.count(), 2);

        // A new newest table is chosen once, over the user's choice.
        settings.setData(false, tables({ 3, 2, 1 }), {}, {});
        QCOMPARE(settings.currentProfileId(), tableId(3));
        QCOMPARE(changed.count(), 3);
        // Index 2 is table 1. Table 3 is no longer new when the same list arrives again, so this
        // choice is kept and the only signal is the one for the choice itself.
        settings.picker()->setCurrentIndex(2);
        settings.setData(false, tables({ 3, 2, 1 }), {}, {});
        QCOMPARE(settings.currentProfileId(), tableId(1));
        QCOMPARE(changed.count(), 4);

        // The chosen table is removed by the service: the newest becomes current.
        settings.setData(false, tables({ 3, 2 }), {}, {});
        // Table 1 is missing from the new list, so the selection falls back to the first entry and
        // is announced as a change.
        QCOMPARE(settings.currentProfileId(), tableId(3));
        QCOMPARE(changed.count(), 5);

        // A remark changes the list but not the choice; the display text is the remark.
        settings.picker()->setCurrentIndex(1);
        QJsonArray remarked = tables({ 3, 2 });
        // Entry 1 is table 2, the one just chosen. It keeps its id and gains a label, which shows
        // that the selection is matched by id and not by the displayed text.
        remarked[1] = tableRecord(2, QStringLiteral("棉布 A"));
        settings.setData(false, remarked, {}, {});
        QCOMPARE(settings.currentProfileId(), tableId(2));
        QCOMPARE(settings.picker()->currentText(), QStringLiteral("棉布 A"));
    }

    // The status follows the tables and any unfinished colors-profile job, whereas the picker
    // follows only the lock and whether there are tables. The rows vary these separately.
    void statusAndLockRules_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QJsonArray>("profiles");
        QTest::addColumn<QJsonArray>("jobs");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("pickerEnabled");

        const QJsonArray two = tables({ 2, 1 });
        QTest::newRow("profile job running, no tables")
            << false << QJsonArray() << QJsonArray { tableJob("colors-profile", "running") } << "生成中" << false;
        // Uploading counts as unfinished just like running. The existing tables stay selectable
        // while a new one is being made.
        QTest::newRow("profile job running, tables")
            << false << two << QJsonArray { tableJob("colors-profile", "uploading") } << "生成中" << true;
        // A failed job no longer counts, so the status comes from the tables again.
        QTest::newRow("profile job failed") << false << two << QJsonArray { tableJob("colors-profile", "failed") }
                                            << "已完成" << true;
        // A job with another action does not affect this status, even while it runs.
        QTest::newRow("apply job running") << false << QJsonArray() << QJsonArray { tableJob("colors-apply", "running") }
                                           << "未有" << false;
        // The lock disables the picker but leaves the status text alone.
        QTest::newRow("locked") << true << two << QJsonArray() << "已完成" << false;
    }

    void statusAndLockRules()
    {
        QFETCH(bool, locked);
        QFETCH(QJsonArray, profiles);
        QFETCH(QJsonArray, jobs);
        QFETCH(QString, status);
        QFETCH(bool, pickerEnabled);
        ProfileSettings settings;
        settings.setData(locked, profiles, jobs, {});
        QCOMPARE(settings.findChild<QLabel*>("colorDataStatus")->text(), status);
        QCOMPARE(settings.picker()->isEnabled(), pickerEnabled);
        // The remark button acts on the current table and is enabled under the same conditions as
        // the picker; the settings button below stays enabled even when locked.
        QCOMPARE(settings.findChild<QPushButton*>("colorProfileRemark")->isEnabled(), pickerEnabled);
        QVERIFY(settings.findChild<QPushButton*>("colorDataSettings")->isEnabled());
    }

    void lockClosesThePopupAndRefusesDialogs()
    {
        ProfileSettings settings;
        settings.show();
        settings.setData(false, tables({ 2, 1 }), {}, {});
        settings.picker()->showPopup();
        QVERIFY(settings.picker()->popup()->isVisible());

        // The list is the same as before, so it is the lock alone that closes the popup.
        settings.setData(true, tables({ 2, 1 }), {}, {});
        QVERIFY(!settings.picker()->popup()->isVisible());
        QSignalSpy remark(&settings, &ProfileSettings::remarkRequested);
        // Both are called directly, past the disabled buttons, so the refusal has to be in the
        // methods themselves: they return without opening a dialog or sending a request.
        settings.editRemark(tableId(2));
        settings.confirmRemove(tableId(2));
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(remark.count(), 0);
    }

    void popupIsOurOwnAndSizedToItsRows_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("listHeight");
        // Each row adds 44 pixels to a base of 4: 1 row gives 48 and 2 give 92. The height stops
        // growing at 7 rows, 7 * 44 + 4 = 312, so 12 rows get 312 as well instead of 532.
        QTest::newRow("1") << 1 << 48;
        QTest::newRow("2") << 2 << 92;
        QTest::newRow("7") << 7 << 312;
        QTest::newRow("12") << 12 << 312;
    }

    void popupIsOurOwnAndSizedToItsRows()
    {
        QFETCH(int, rows);
        QFETCH(int, listHeight);
        ProfileSettings settings;
        // The block is kept narrow so that the popup's width, checked below, cannot simply be that
        // of the picker.
        settings.resize(200, 80);
        settings.show();
        QJsonArray list;
        // Counting down puts the highest number first, which makes tableId(rows) the newest and
        // therefore the current table.
        for (int n = rows; n > 0; --n)
            list.append(tableRecord(n));
        settings.setData(false, list, {}, {});

        ProfilePicker* picker = settings.picker();
        picker->showPopup();
        ProfilePopup* popup = picker->popup();
        QVERIFY(popup->isVisible());
        QVERIFY(popup->windowFlags().testFlag(Qt::Popup));
        // The combo box's own list never appears.
        QVERIFY(!picker->view()->isVisible());
        auto* choices = popup->findChild<QTreeWidget*>("colorProfileChoices");
        QCOMPARE(choices->topLevelItemCount(), rows);
        QCOMPARE(choices->height(), listHeight);
        // The popup opens with the current table already marked; each row keeps its table's id in
        // column 0 under Qt::UserRole.
        QCOMPARE(choices->currentItem()->data(0, Qt::UserRole).toString(), tableId(rows));
        // The popup is 420 wide unless the screen leaves less: 1920 available pixels give min(420,
        // 1912) = 420, and 400 would give 392.
        const int usableWidth = picker->screen()->availableGeometry().width() - 8;
        QCOMPARE(popup->width(), std::min(420, usableWidth));
        // Every row has its own remark button, including the rows beyond the visible seven.
        QCOMPARE(popup->findChildren<QPushButton*>("colorProfileRowRemark").size(), rows);

        // A second open only closes it.
        picker->showPopup();
        QVERIFY(!popup->isVisible());
    }

    void choosingARowMakesItCurrent()
    {
        ProfileSettings settings;
        settings.show();
        settings.setData(false, tables({ 3, 2, 1 }), {}, {});
        QSignalSpy changed(&settings, &ProfileSettings::selectionChanged);
        settings.picker()->showPopup();
        auto* choices = settings.picker()->popup()->findChild<QTreeWidget*>("colorProfileChoices");

        // A click outside the name column chooses nothing.
        emit choices->itemClicked(choices->topLevelItem(2), 1);
        QCOMPARE(settings.currentProfileId(), tableId(3));
        // The third row is table 1. Choosing it closes the popup, and the count of 1 below also
        // shows that the ignored click before it announced nothing.
        emit choices->itemClicked(choices->topLevelItem(2), 0);
        QCOMPARE(settings.currentProfileId(), tableId(1));
        QCOMPARE(changed.count(), 1);
        QVERIFY(!settings.picker()->popup()->isVisible());
    }

    // The row's button hides the popup; the dialog opens on a later turn, not inside the click.
    void remarkFromThePopupRow()
    {
        ProfileSettings settings;
        settings.show();
        settings.setData(false, tables({ 2, 1 }), {}, {});
        QSignalSpy remark(&settings, &ProfileSettings::remarkRequested);
        settings.picker()->showPopup();
        const QList<QPushButton*> buttons = settings.picker()->popup()->findChildren<QPushButton*>("colorProfileRowRemark");
        // The button is looked up by the table id in its profileId property, so the test does not
        // depend on the order in which findChildren() returns the buttons.
        QPushButton* second = *std::find_if(buttons.begin(), buttons.end(), [](QPushButton* button) {
            return button->property("profileId").toString() == tableId(1);
        });

        bool modalInsideClick = false;
        // A direct connection runs this within click() itself, so the flag records whether a modal
        // dialog was open while the click was being handled.
        connect(second, &QPushButton::clicked, this, [&] { modalInsideClick = QApplication::activeModalWidget(); },
                Qt::DirectConnection);
        second->click();
        QVERIFY(!modalInsideClick);
        QVERIFY(!settings.picker()->popup()->isVisible());
        // No dialog yet, even after click() has returned: it takes another turn of the event loop,
        // which whenDialogOpens() provides.
        QVERIFY(!QApplication::activeModalWidget());

        bool sawError = false;
        QVERIFY(whenDialogOpens("colorProfileRemarkDialog", [&](QDialog* dialog) {
            auto* input = dialog->findChild<QLineEdit*>("colorProfileRemarkInput");
            // Table 1 has no remark, so the dialog starts from its file name.
            QCOMPARE(input->text(), QStringLiteral("scan-1.tif"));
            QCOMPARE(input->maxLength(), 70);
            auto* save = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save);
            // Spaces alone are trimmed to nothing, so Save has to be refused.
            input->setText(QStringLiteral("   "));
            save->click();
            const QList<QLabel*> labels = dialog->findChildren<QLabel*>();
            // The dialog must still be open after the refused Save and show the reason in one of
            // its labels.
            sawError = dialog->isVisible() && std::any_of(labels.begin(), labels.end(), [](QLabel* label) {
                return label->text() == QStringLiteral("请输入1至70字的备注名称");
            });
            // The outer spaces are removed before the remark is sent, while those inside it stay,
            // as the comparison below shows.
            input->setText(QStringLiteral("  亚麻 300 ppi  "));
            save->click();
        }));
        QTRY_COMPARE(remark.count(), 1);
        QVERIFY(sawError);
        QCOMPARE(remark.first().at(0).toString(), tableId(1));
        QCOMPARE(remark.first().at(1).toString(), QStringLiteral("亚麻 300 ppi"));
        // A merely hidden dialog would still be found as a child, so this checks that it has been
        // destroyed.
        QVERIFY(!settings.findChild<QDialog*>("colorProfileRemarkDialog"));
    }

    void removeFromThePopupRow()
    {
        ProfileSettings settings;
        settings.show();
        settings.setData(false, tables({ 2, 1 }), {}, {});
        QSignalSpy removed(&settings, &ProfileSettings::removeRequested);
        settings.picker()->showPopup();
        // The first remove button belongs to the first row, table 2, whose id is expected in the
        // signal below.
        settings.picker()->popup()->findChildren<QPushButton*>("colorProfileRowRemove").first()->click();
        QVERIFY(!QApplication::activeModalWidget());

        // Copied out of the dialog, because the dialog and its labels may be gone by the time the
        // text is compared.
        QString question;
        QVERIFY(whenDialogOpens("colorProfileRemoveDialog", [&](QDialog* dialog) {
            question = dialog->findChildren<QLabel*>().last()->text();
            dialog->findChild<QPushButton*>("colorProfileConfirmRemove")->click();
        }));
        QTRY_COMPARE(removed.count(), 1);
        // The widget only asks for the removal by id; the table leaves the list when a later
        // setData() comes without it.
        QCOMPARE(removed.first().first().toString(), tableId(2));
        // The first line of the question names the table by its file name; what follows the line
        // break is left open.
        QVERIFY(question.startsWith(QStringLiteral("确定删除“scan-2.tif”？\n")));
    }

    // The table goes away while its dialog is open: the dialog closes and its answer is dropped.
    void dialogOfAVanishedTableIsRejected()
    {
        ProfileSettings settings;
        settings.show();
        settings.setData(false, tables({ 2, 1 }), {}, {});
        QSignalSpy remark(&settings, &ProfileSettings::remarkRequested);
        // editRemark() does not return while its dialog is open. Queued like this, it starts
        // inside the wait below, when the polling timer is already running.
        QTimer::singleShot(0, &settings, [&] { settings.editRemark(tableId(1)); });
        QVERIFY(whenDialogOpens("colorProfileRemarkDialog", [&](QDialog*) {
            // The update arrives from within the dialog's own loop, as a poll would deliver it,
            // and no longer contains table 1.
            settings.setData(false, tables({ 2 }), {}, {});
        }));
        QTRY_VERIFY(!QApplication::activeModalWidget());
        // Gives a wrongly sent remark time to arrive before the count is checked.
        QTest::qWait(20);
        QCOMPARE(remark.count(), 0);
        QVERIFY(!settings.findChild<QDialog*>("colorProfileRemarkDialog"));
    }

    void settingsOpenTheCalibrationDialogAndKeepItInformed()
    {
        ProfileSettings settings;
        settings.show();
        settings.findChild<QPushButton*>("colorDataSettings")->click();
        // The guarded pointer turns null when the dialog is destroyed, which the close check
        // further down relies on.
        QPointer<CalibrationDialog> dialog = settings.calibrationDialog();
        QVERIFY(dialog && dialog->isVisible());
        // A second click while the dialog is open must reuse it, so the pointer has to stay the
        // same.
        settings.findChild<QPushButton*>("colorDataSettings")->click();
        QCOMPARE(settings.calibrationDialog(), dialog.data());

        // While the job runs, the dialog shows only its progress text and not the message passed
        // along; once a table exists, the message follows on a second line.
        settings.setData(false, {}, QJsonArray { tableJob("colors-profile", "running") }, QStringLiteral("已提交"));
        QCOMPARE(dialog->findChild<QLabel*>("calibrationStatus")->text(), QStringLiteral("正在生成校正表...."));
        settings.setData(false, tables({ 1 }), {}, QStringLiteral("校正表已生成"));
        QCOMPARE(dialog->findChild<QLabel*>("calibrationStatus")->text(), QStringLiteral("已完成\n校正表已生成"));

        dialog->close();
        // Closing destroys the dialog, possibly on a later turn of the event loop, hence the
        // retry. The next click then has to create a new one.
        QTRY_VERIFY(!dialog);
        settings.findChild<QPushButton*>("colorDataSettings")->click();
        QVERIFY(settings.calibrationDialog());
    }

    void remarkRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "棉布" << true;
        QTest::newRow("empty") << "" << false;
        // The tab sits between two letters, so trimming the ends would not remove it; the rule
        // itself has to refuse it.
        QTest::newRow("control character") << "a\tb" << false;
        // This character takes three bytes in UTF-8, so 70 of them make 210 bytes and pass, while
        // 86 make 258 and fail.
        QTest::newRow("70 CJK characters, 210 bytes") << QString(70, QChar(0x68C9)) << true;
        QTest::newRow("86 CJK characters, 258 bytes") << QString(86, QChar(0x68C9)) << false;
    }

    void remarkRule()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        // The rule is a free function and is checked here without a widget; the remark dialog test
        // covers the trimming and the error text.
        QCOMPARE(isValidRemark(text), valid);
    }
};

ZORAVI_TEST_MAIN(TestCorrectionTableSettings)
#include "tst_correction_table_settings.moc"
