/*
 * Tests the panel that offers the repeat layouts, a guide-line switch, a status card and a
 * check-all button. Requests leave it as signals, caught here by spies; results come in through
 * showResult, which sets the card's text and its checkState property. That state follows the
 * wording, or a RepeatStatus when one is passed, and the style sheet picks the colour by it. The
 * slots find the inner widgets by object name, so renaming one in the panel breaks them.
 */
#include "support/test_main.h"
#include "tools/repeat_panel.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace zoravi;

namespace {

// Ends the whole run when the name is not found, so callers can use the pointer without a check.
template <typename T>
T* child(const RepeatPanel& panel, const QString& name)
{
    T* widget = panel.findChild<T*>(name);
    if (!widget)
        qFatal("no %s", qPrintable(name));
    return widget;
}

QLabel* card(const RepeatPanel& panel)
{
    return child<QLabel>(panel, QStringLiteral("repeatCheckStatus"));
}

QPushButton* layoutButton(const RepeatPanel& panel, int index)
{
    return child<QPushButton>(panel, QStringLiteral("repeatOption%1").arg(index));
}

// Lists the first argument of each recorded signal in the order sent, so one comparison covers
// count, order and values.
QList<int> modes(const QSignalSpy& spy)
{
    QList<int> list;
    for (const QList<QVariant>& call : spy)
        list.append(int(call.first().value<RepeatMode>()));
    return list;
}

}  // namespace

class TestRepeatPanel : public QObject {
    Q_OBJECT

private slots:
    void freshPanel()
    {
        RepeatPanel panel;
        QCOMPARE(panel.objectName(), QStringLiteral("repeatOptions"));
        const QStringList texts { "原图", "3×3", "6×6", "无限" };
        for (int index = 0; index < 4; ++index) {
            QCOMPARE(layoutButton(panel, index)->text(), texts.at(index));
            QCOMPARE(layoutButton(panel, index)->isChecked(), index == 0);
            QCOMPARE(layoutButton(panel, index)->focusPolicy(), Qt::NoFocus);
        }
        QCOMPARE(panel.mode(), 0);
        QCOMPARE(card(panel)->text(), QStringLiteral("请先打开图片"));
        QCOMPARE(card(panel)->property("checkState").toString(), QStringLiteral("neutral"));
        auto* guide = child<QPushButton>(panel, QStringLiteral("repeatGuideButton"));
        QCOMPARE(guide->text(), QStringLiteral("显示回位线"));
        QVERIFY(guide->isCheckable() && !guide->isChecked());
        QCOMPARE(child<QPushButton>(panel, QStringLiteral("checkAllRepeatButton"))->text(),
                 QStringLiteral("全部检查"));

        // Top to bottom: title, layout row, guide, section label, card, check-all.
        const auto* layout = qobject_cast<QVBoxLayout*>(panel.layout());
        // Stops the slot here if the layout is of another kind, because the lines after it use the
        // pointer.
        QVERIFY(layout);
        QCOMPARE(layout->count(), 6);
        QCOMPARE(layout->itemAt(0)->widget()->objectName(), QStringLiteral("repeatTitle"));
        QCOMPARE(layout->itemAt(1)->layout()->count(), 4);
        QCOMPARE(layout->itemAt(2)->widget(), guide);
        QCOMPARE(qobject_cast<QLabel*>(layout->itemAt(3)->widget())->text(), QStringLiteral("检查提示"));
        QCOMPARE(layout->itemAt(4)->widget(), card(panel));
    }

    void layoutRequests()
    {
        RepeatPanel panel;
        QSignalSpy requested(&panel, &RepeatPanel::repeatModeRequested);
        panel.resetMode();  // already the single image
        QVERIFY(requested.isEmpty());

        // The reset after this does send a request, for 0, because there is a mode to leave; the
        // reset above had nothing to change.
        panel.setMode(2);
        panel.resetMode();
        QCOMPARE(modes(requested), QList<int>({ 2, 0 }));
        QCOMPARE(panel.mode(), 0);

        requested.clear();
        QTest::mouseClick(layoutButton(panel, 1), Qt::LeftButton);
        QTest::mouseClick(layoutButton(panel, 1), Qt::LeftButton);  // already checked: asked again
        // setMode asks again too, though mode 1 is already set, which makes the third 1 in the
        // list.
        panel.setMode(1);
        QCOMPARE(modes(requested), QList<int>({ 1, 1, 1 }));
        QVERIFY(layoutButton(panel, 1)->isChecked());
        QVERIFY(!layoutButton(panel, 0)->isChecked());

        requested.clear();
        panel.selectModeSilently(3);
        // 4 and -1 lie outside the four layouts and are ignored: the mode stays 3, where clamping
        // -1 would have given 0.
        panel.selectModeSilently(4);
        panel.selectModeSilently(-1);
        QVERIFY(requested.isEmpty());
        QCOMPARE(panel.mode(), 3);
    }

    void guidesAndCheckAll()
    {
        RepeatPanel panel;
        QSignalSpy guides(&panel, &RepeatPanel::repeatGuidesRequested);
        QSignalSpy checkAll(&panel, &RepeatPanel::checkAllRequested);
        // The switch is already off, so nothing is sent; the two signals counted below are the
        // click (true) and the second call (false).
        panel.uncheckGuides();
        QVERIFY(guides.isEmpty());
        QTest::mouseClick(child<QPushButton>(panel, QStringLiteral("repeatGuideButton")), Qt::LeftButton);
        QVERIFY(panel.guidesChecked());
        panel.uncheckGuides();
        QCOMPARE(guides.size(), 2);
        QCOMPARE(guides.at(0).first().toBool(), true);
        QCOMPARE(guides.at(1).first().toBool(), false);
        QTest::mouseClick(child<QPushButton>(panel, QStringLiteral("checkAllRepeatButton")), Qt::LeftButton);
        QCOMPARE(checkAll.size(), 1);
    }

    void cardStates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("state");
        QTest::newRow("all clear") << "上下左右回位正常，未发现有明显接缝。" << "normal";
        // The leading colon shows that the all-clear sentence must open the text; further on it
        // does not make the state normal.
        QTest::newRow("all clear, not at the start") << "：上下左右回位正常，未发现有明显接缝。" << "neutral";
        QTest::newRow("both directions") << "回位不正常：左右和上下边缘都有明显断层接缝（请人工核对）" << "critical";
        QTest::newRow("left-right seam") << "回位不正常：左右边缘有明显断层接缝（请人工核对）" << "warning";
        QTest::newRow("top-bottom seam, preview")
            << "回位不正常：上下边缘有明显断层接缝（预览检查，请人工核对）" << "warning";
        QTest::newRow("only left-right") << "仅左右方向检测到回位，其他方向未确认（请人工核对）" << "warning";
        QTest::newRow("only top-bottom") << "仅上下方向检测到回位，其他方向未确认（请人工核对）" << "warning";
        QTest::newRow("cannot judge") << "无法判断：未找到可信的重复周期" << "neutral";
        QTest::newRow("progress") << "正在检查当前文件夹全部 12 张图片..." << "neutral";
        QTest::newRow("empty") << "" << "neutral";
    }

    void cardStates()
    {
        QFETCH(QString, text);
        QFETCH(QString, state);
        RepeatPanel panel;
        // Starting from critical makes the neutral rows meaningful: a fresh panel is neutral
        // already, so a state that was not reset would go unnoticed.
        panel.showResult(QStringLiteral("回位不正常：左右和上下边缘都有明显断层接缝（请人工核对）"));
        panel.showResult(text);
        QCOMPARE(card(panel)->text(), text);
        QCOMPARE(card(panel)->property("checkState").toString(), state);
    }

    // Verdicts shown with their value take its colour, whatever their wording: a text that begins like the all-clear
    // but could not be judged stays neutral, and a file named like a verdict colours nothing.
    void cardStatesByValue()
    {
        RepeatPanel panel;
        const QList<QPair<RepeatStatus, QString>> states { { RepeatNormal, "normal" },
                                                           { RepeatOneDirection, "warning" },
                                                           { RepeatBothBroken, "critical" },
                                                           { RepeatCannotJudge, "neutral" } };
        for (const auto& [status, state] : states) {
            // The text opens with the all-clear sentence, which by wording alone means normal, so
            // the other three states can only come from the status passed.
            panel.showResult(QStringLiteral("上下左右回位正常，未发现有明显接缝。；源文件无法再次解码"), status);
            QCOMPARE(card(panel)->property("checkState").toString(), state);
        }
        panel.showResult(QStringLiteral("所选图片检查完成；其中 1 张无法判断，未标记：左右边缘有明显断层接缝.png"),
                         RepeatCannotJudge);
        QCOMPARE(card(panel)->property("checkState").toString(), QStringLiteral("neutral"));
    }

    void cardColourFollowsItsState()
    {
        // The dock's style sheet colours the card by its state; a changed property must restyle it.
        QWidget dock;
        dock.setStyleSheet(workflowStyleSheet(ui_theme::Cyber));
        // The dock owns both the panel and the layout and lives on the stack, so they are deleted
        // at the end of the slot.
        auto* panel = new RepeatPanel(&dock);
        (new QVBoxLayout(&dock))->addWidget(panel);
        dock.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dock, zoravi::test::HangGuardMs));
        const ui_theme::ThemeColors& colors = ui_theme::colors(ui_theme::Cyber);
        // A style sheet's colour reaches the label's palette when the widget is polished, so
        // reading WindowText shows whether the restyle took place. The lambda reads it anew for
        // each comparison.
        const auto shown = [&] { return card(*panel)->palette().color(QPalette::WindowText); };
        QCOMPARE(shown(), QColor::fromString(colors.muted));
        panel->showResult(QStringLiteral("上下左右回位正常，未发现有明显接缝。"));
        QCOMPARE(shown(), QColor::fromString(colors.statusSuccess));
        panel->showResult(QStringLiteral("回位不正常：上下边缘有明显断层接缝（请人工核对）"));
        QCOMPARE(shown(), QColor::fromString(colors.statusWarning));
        panel->showResult(QStringLiteral("回位不正常：左右和上下边缘都有明显断层接缝（请人工核对）"));
        QCOMPARE(shown(), QColor::fromString(colors.statusError));
    }
};

// Widgets and a shown window need a QApplication, so this test cannot use the GUI-less entry
// macro.
ZORAVI_TEST_MAIN(TestRepeatPanel)
#include "tst_repeat_panel.moc"
