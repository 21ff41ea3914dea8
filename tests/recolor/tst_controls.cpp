/*
 * Exercises the panel of recolouring settings through its real widgets, found by object name.
 * Edits go in through spin boxes, check boxes, a colour dialog and preset buttons; the results are
 * read from settings() and from the change signal. Counting that signal matters as much as the
 * values, since linked widgets could easily announce one edit twice.
 */
#include "recolor/controls.h"
#include "support/modal_user.h"
#include "support/test_main.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

using namespace zoravi;
using namespace zoravi::recolor;

namespace {

// Gives null when no descendant has both this name and this type, so renaming a widget in the
// panel means changing the name here as well.
template <typename T>
T* child(QWidget& parent, const char* name)
{
    return parent.findChild<T*>(QLatin1String(name));
}

}  // namespace

class ControlsTest : public QObject {
    Q_OBJECT

private slots:
    void startsWithTheDefaults()
    {
        Controls controls;
        QCOMPARE(controls.objectName(), QStringLiteral("recolorControls"));
        // Equal minimum and maximum widths mean that the panel cannot be stretched or squeezed.
        QCOMPARE(controls.minimumWidth(), 270);
        QCOMPARE(controls.maximumWidth(), 270);
        const Settings settings = controls.settings();
        QCOMPARE(settings.sourceColor, QColor(250, 244, 232));
        QCOMPARE(settings.targetColor, QColor(45, 96, 100));
        QCOMPARE(settings.tolerance, 38);
        QCOMPARE(settings.softness, 12);
        QCOMPARE(settings.scope, 0);
        QCOMPARE(settings.preserveShading, false);
        QCOMPARE(settings.protectArtwork, false);
        QCOMPARE(settings.edgeRadius, 2);

        // The button shows its colour as upper-case hex: 250, 244, 232 is FA, F4, E8.
        QCOMPARE(child<QPushButton>(controls, "recolorSourceColor")->text(), QStringLiteral("#FAF4E8"));
        QCOMPARE(child<QPushButton>(controls, "recolorTargetColor")->text(), QStringLiteral("#2D6064"));
        QCOMPARE(child<QSlider>(controls, "recolorTolerance")->maximum(), 255);
        QCOMPARE(child<QSpinBox>(controls, "recolorToleranceValue")->maximum(), 255);
        QCOMPARE(child<QSpinBox>(controls, "recolorSoftness")->maximum(), 255);
        QCOMPARE(child<QSpinBox>(controls, "recolorEdgeRadius")->maximum(), 5);
        auto* scope = child<QComboBox>(controls, "recolorScope");
        QCOMPARE(scope->count(), 2);
        QCOMPARE(scope->itemText(0), QStringLiteral("仅边缘连通底色"));
        QCOMPARE(scope->itemText(1), QStringLiteral("全图相近颜色"));
        QCOMPARE(child<QCheckBox>(controls, "recolorPreserveShading")->text(), QStringLiteral("保留底色明暗变化"));
        QCOMPARE(child<QCheckBox>(controls, "recolorProtectArtwork")->text(), QStringLiteral("精细换底色（保留笔触）"));
        // The edge radius sits in the shared unit row with its "px" label.
        QWidget* field = child<QWidget>(controls, "recolorEdgeRadiusField");
        QVERIFY(field);
        QCOMPARE(child<QSpinBox>(controls, "recolorEdgeRadius")->parentWidget(), field);
        QCOMPARE(child<QLabel>(controls, "recolorEdgeRadiusUnit")->text(), QStringLiteral("px"));

        auto* form = controls.findChild<QFormLayout*>();
        QVERIFY(form);
        QStringList labels;
        // Rows without a label item are skipped, so the comparison covers the labelled rows only,
        // in their order on screen.
        for (int row = 0; row < form->rowCount(); ++row) {
            if (auto* item = form->itemAt(row, QFormLayout::LabelRole))
                labels.append(qobject_cast<QLabel*>(item->widget())->text());
        }
        QCOMPARE(labels, QStringList({ "原底色", "新底色", "容差", "容差过渡", "范围", "去底色边" }));
    }

    void everyControlAnnouncesOneChange()
    {
        Controls controls;
        QSignalSpy changed(&controls, &Controls::settingsChanged);
        auto* slider = child<QSlider>(controls, "recolorTolerance");
        auto* value = child<QSpinBox>(controls, "recolorToleranceValue");

        // The spin box and the slider mirror each other. Each edit moves the partner, yet the
        // partner's own change must not be announced: one signal per edit, whichever side it
        // starts from.
        value->setValue(60);
        QCOMPARE(slider->value(), 60);
        QCOMPARE(changed.count(), 1);
        slider->setValue(70);
        QCOMPARE(value->value(), 70);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(controls.settings().tolerance, 70);

        // Five edits bring the count from 2 to 7. Each value differs from its default (12 to 40, 2
        // to 0, 0 to 1, and two boxes off to on), because Qt widgets send no change signal for a
        // value they already have.
        child<QSpinBox>(controls, "recolorSoftness")->setValue(40);
        child<QSpinBox>(controls, "recolorEdgeRadius")->setValue(0);
        child<QComboBox>(controls, "recolorScope")->setCurrentIndex(1);
        child<QCheckBox>(controls, "recolorPreserveShading")->setChecked(true);
        // Ticking this box also disables the softness field. That must add no second signal, and
        // the softness of 40 must still be reported while the field is disabled.
        child<QCheckBox>(controls, "recolorProtectArtwork")->setChecked(true);
        QCOMPARE(changed.count(), 7);
        const Settings settings = controls.settings();
        QCOMPARE(settings.softness, 40);
        QCOMPARE(settings.edgeRadius, 0);
        QCOMPARE(settings.scope, 1);
        QVERIFY(settings.preserveShading);
        QVERIFY(settings.protectArtwork);
    }

    // The lock must work in both directions, so the box is ticked and then cleared again.
    void protectingArtworkDisablesSoftness()
    {
        Controls controls;
        auto* softness = child<QSpinBox>(controls, "recolorSoftness");
        auto* protect = child<QCheckBox>(controls, "recolorProtectArtwork");
        QVERIFY(softness->isEnabled());
        protect->setChecked(true);
        QVERIFY(!softness->isEnabled());
        protect->setChecked(false);
        QVERIFY(softness->isEnabled());
    }

    void coloursFromTheDialog()
    {
        Controls controls;
        QSignalSpy changed(&controls, &Controls::settingsChanged);
        // The click on a colour button returns only after its modal dialog has closed. What is to
        // happen in the dialog is therefore queued before the click; with nothing queued, the
        // dialog ends as cancelled.
        test::ModalUser user;
        // Cancelled: nothing changes.
        QTest::mouseClick(child<QPushButton>(controls, "recolorTargetColor"), Qt::LeftButton);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(controls.settings().targetColor, QColor(45, 96, 100));

        QString title;
        // The handler runs inside the later click. A failed check in it leaves the handler only,
        // not the test function, so the title is carried out and compared afterwards.
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QColorDialog*>(modal);
            QVERIFY(dialog);
            title = dialog->windowTitle();
            // The dialog must open on the colour in use, not on a default of its own.
            QCOMPARE(dialog->currentColor(), QColor(250, 244, 232));
            dialog->setCurrentColor(QColor(1, 2, 254));
            dialog->accept();
        });
        QTest::mouseClick(child<QPushButton>(controls, "recolorSourceColor"), Qt::LeftButton);
        QCOMPARE(title, QStringLiteral("选择原底色"));
        // Choosing a colour and accepting count as a single change.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(controls.settings().sourceColor, QColor(1, 2, 254));
        // Small components keep their leading zero: 1, 2, 254 is 01, 02, FE.
        QCOMPARE(child<QPushButton>(controls, "recolorSourceColor")->text(), QStringLiteral("#0102FE"));
        // Nothing left in the queue proves that the dialog really opened and the handler ran.
        QCOMPARE(user.pendingHandlers(), 0);
    }

    void presetsSetTheTarget()
    {
        Controls controls;
        QSignalSpy changed(&controls, &Controls::settingsChanged);
        QStringList names;
        // Name and tooltip are joined so that one list comparison checks both texts and the order
        // of the buttons.
        for (QToolButton* preset : controls.findChildren<QToolButton*>())
            names.append(preset->accessibleName() + QLatin1Char('|') + preset->toolTip());
        QCOMPARE(names, QStringList({ "新底色 #2d6064|#2D6064", "新底色 #26344e|#26344E", "新底色 #89414e|#89414E",
                                      "新底色 #b0895b|#B0895B", "新底色 #f0e8d5|#F0E8D5", "新底色 #2d2d2d|#2D2D2D" }));
        // Index 2 is the third preset, #89414E: hex 89, 41, 4E is 137, 65, 78.
        QTest::mouseClick(controls.findChildren<QToolButton*>().at(2), Qt::LeftButton);
        QCOMPARE(controls.settings().targetColor, QColor(137, 65, 78));
        QCOMPARE(child<QPushButton>(controls, "recolorTargetColor")->text(), QStringLiteral("#89414E"));
        QCOMPARE(changed.count(), 1);
    }
};

ZORAVI_TEST_MAIN(ControlsTest)
#include "tst_controls.moc"
