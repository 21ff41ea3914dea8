// The DPI choice, the locked width/height pairs with their maxima and lock buttons, and the unit rows.
#include "support/test_main.h"
#include "tools/conversion_proportions.h"
#include "tools/conversion_resolution.h"
#include "tools/unit_field.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

using namespace zoravi;

namespace {

// The four boxes as the conversion panel sets them up, with the proportions object and both lock buttons.
struct Boxes {
    // Declared first, so it exists when the initialisers below pass it on as parent, and is
    // destroyed after the other members. It owns the boxes, which are held here as plain pointers.
    QWidget parent;
    QSpinBox* width = new QSpinBox(&parent);
    QSpinBox* height = new QSpinBox(&parent);
    QDoubleSpinBox* widthCm = new QDoubleSpinBox(&parent);
    QDoubleSpinBox* heightCm = new QDoubleSpinBox(&parent);
    ConversionProportions* proportions;
    QAbstractButton* pixelLock;
    QAbstractButton* cmLock;

    Boxes()
    {
        // The proportions object is handed boxes that already have their ranges. The starting
        // values, 1 pixel and 10 cm, are what unknownSourceIsNotSynchronised expects to find
        // unchanged in the height boxes.
        for (QSpinBox* box : { width, height }) {
            box->setRange(1, 200000);
            box->setValue(1);
        }
        for (QDoubleSpinBox* box : { widthCm, heightCm }) {
            box->setRange(0.1, 1000);
            box->setDecimals(2);
            box->setValue(10);
        }
        proportions = new ConversionProportions(width, height, widthCm, heightCm, &parent);
        pixelLock = qobject_cast<QAbstractButton*>(proportions->lockButton(&parent, "conversionAspectLock"));
        cmLock = qobject_cast<QAbstractButton*>(proportions->lockButton(&parent, "conversionCmAspectLock"));
    }
};

QPushButton* option(ConversionResolution& control, int index)
{
    return control.findChild<QPushButton*>(QStringLiteral("conversionDpiOption%1").arg(index));
}

}  // namespace

class TestConversionControls : public QObject {
    Q_OBJECT

private slots:
    void resolutionOptions()
    {
        QWidget window;
        auto* control = new ConversionResolution(&window);
        window.show();
        QSignalSpy changed(control, &ConversionResolution::changed);
        auto* custom = control->findChild<QSpinBox*>("conversionCustomDpi");
        auto* editor = control->findChild<QWidget*>("conversionCustomDpiEditor");
        QVERIFY(custom && editor);
        QVERIFY(control->usesOriginal());
        QVERIFY(!editor->isVisible());
        QCOMPARE(control->effectiveDpi(0), 0);  // nothing recorded: the panel asks for a value
        // On the original setting dpi() is 0, while effectiveDpi() hands back the source's value
        // it is given, 72 for 72 and 0 for 0. With a fixed choice both give that choice, unless
        // the format carries no resolution mark; then dpi() is 0 again.
        QCOMPARE(control->effectiveDpi(72), 72);
        QCOMPARE(control->dpi(), 0);

        option(*control, 3)->click();
        QVERIFY(editor->isVisible());
        QCOMPARE(custom->value(), 300);
        QCOMPARE(changed.size(), 1);
        custom->setValue(301);
        custom->setValue(302);
        QCOMPARE(changed.size(), 3);
        QCOMPARE(control->effectiveDpi(72), 302);
        QCOMPARE(control->dpi(), 302);

        option(*control, 1)->click();
        QVERIFY(!editor->isVisible());
        QCOMPARE(control->dpi(), 150);
        QCOMPARE(changed.size(), 4);

        // Formats without a resolution mark: hidden and nothing written, unless sizes are in centimetres.
        control->setFormat("WebP", false);
        QVERIFY(!control->isVisible());
        QCOMPARE(control->dpi(), 0);
        control->setFormat("WebP", true);
        QVERIFY(control->isVisible());
        QCOMPARE(control->dpi(), 0);
        QCOMPARE(control->effectiveDpi(72), 150);
        control->setFormat("TIF", false);
        QCOMPARE(control->dpi(), 150);

        // The count goes from 4 to 5 by this reset alone, so none of the three setFormat calls
        // above emitted the signal.
        control->reset();
        QVERIFY(control->usesOriginal());
        QCOMPARE(changed.size(), 5);
        control->reset();
        QCOMPARE(changed.size(), 5);  // already on the original: no change
    }

    void seededFromTheSource()
    {
        Boxes boxes;
        boxes.proportions->setSource(QSize(4000, 3000));
        QCOMPARE(boxes.width->value(), 4000);
        QCOMPARE(boxes.height->value(), 3000);
        // The width in centimetres keeps its 10 and the height follows the picture: 10 × 3000 /
        // 4000 = 7.5.
        QCOMPARE(boxes.widthCm->value(), 10.0);
        QCOMPARE(boxes.heightCm->value(), 7.5);
        for (QAbstractButton* lock : { boxes.pixelLock, boxes.cmLock }) {
            QVERIFY(lock->isChecked());
            QCOMPARE(lock->toolTip(), QStringLiteral("已锁定宽高比例，点击解除"));
            QCOMPARE(lock->accessibleName(), QStringLiteral("锁定宽高比例"));
            QCOMPARE(lock->size(), QSize(24, 26));
        }

        boxes.width->setValue(1000);
        QCOMPARE(boxes.height->value(), 750);
        boxes.width->setValue(1001);
        QCOMPARE(boxes.height->value(), 751);  // 750.75, halves away from zero
        boxes.height->setValue(3);
        QCOMPARE(boxes.width->value(), 4);

        // The centimetre pair follows its own ratio and never touches the pixels.
        boxes.widthCm->setValue(20);
        QCOMPARE(boxes.heightCm->value(), 15.0);
        boxes.heightCm->setValue(7.77);
        QCOMPARE(boxes.widthCm->value(), 10.36);
        QCOMPARE(boxes.width->value(), 4);
    }

    // Two limits apply: 200000 for a side and 200 million pixels in total. For 3:1 the area allows
    // a width of 24494.9 and a height of 8164.97, both cut to whole pixels. For 400000 × 10 the
    // side limit acts first, and 200000 / 40000 leaves a height of 5. For 40 × 30 the sides
    // 16329.93 and 12247.45 are cut separately; 16329 × 3 / 4 would have given 12246. The values
    // are lowered just when the source exceeds the maxima, so 40 × 30 stays.
    void maximaKeepTheRatio_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("maxima");
        QTest::addColumn<QSize>("values");
        QTest::newRow("wide and large") << QSize(30000, 10000) << QSize(24494, 8164) << QSize(24494, 8164);
        QTest::newRow("very long") << QSize(400000, 10) << QSize(200000, 5) << QSize(200000, 5);
        QTest::newRow("small") << QSize(40, 30) << QSize(16329, 12247) << QSize(40, 30);
    }

    void maximaKeepTheRatio()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, maxima);
        QFETCH(QSize, values);
        Boxes boxes;
        boxes.proportions->setSource(source);
        QCOMPARE(QSize(boxes.width->maximum(), boxes.height->maximum()), maxima);
        QCOMPARE(QSize(boxes.width->value(), boxes.height->value()), values);
        // Widened first, since two sides of 200000 would multiply to 40,000,000,000, beyond a
        // 32-bit int.
        QVERIFY(qint64(boxes.width->maximum()) * boxes.height->maximum() <= 200000000);
    }

    void clampedEditsStayInRatio()
    {
        Boxes boxes;
        boxes.proportions->setSource(QSize(4000, 3000));
        // Cuts the 3000 in the box to 500 at once. The next edit asks for a height of 1000 × 3 / 4
        // = 750 and gets 500, so the width has to come back to 500 × 4 / 3 = 666.67, rounded to
        // 667; otherwise the pair would show 1000 × 500.
        boxes.height->setMaximum(500);  // a range the width's ratio runs into
        boxes.width->setValue(1000);
        QCOMPARE(boxes.height->value(), 500);
        QCOMPARE(boxes.width->value(), 667);
    }

    void relockingKeepsWhatTheUserSees()
    {
        Boxes boxes;
        boxes.proportions->setSource(QSize(4000, 3000));
        boxes.cmLock->click();  // one lock for both rows
        QVERIFY(!boxes.proportions->isLocked());
        QVERIFY(!boxes.pixelLock->isChecked());
        QCOMPARE(boxes.pixelLock->toolTip(), QStringLiteral("未锁定宽高比例，点击按当前宽高重新锁定"));
        QCOMPARE(boxes.width->maximum(), 200000);
        boxes.width->setValue(500);
        boxes.height->setValue(500);
        QCOMPARE(boxes.width->value(), 500);
        boxes.widthCm->setValue(4);
        boxes.heightCm->setValue(4);
        QCOMPARE(boxes.widthCm->value(), 4.0);

        // Relocking takes the ratio from the boxes and not from the 4000 × 3000 source. At 500 ×
        // 500 it is 1:1, and the square root of 200,000,000, 14142.1, gives the new maxima. The
        // centimetre pair, at 4 × 4, gets its own 1:1 in the same click.
        boxes.pixelLock->click();
        QVERIFY(boxes.cmLock->isChecked());
        QCOMPARE(QSize(boxes.width->maximum(), boxes.height->maximum()), QSize(14142, 14142));
        boxes.width->setValue(800);
        QCOMPARE(boxes.height->value(), 800);
        boxes.widthCm->setValue(5);
        QCOMPARE(boxes.heightCm->value(), 5.0);
    }

    void unknownSourceIsNotSynchronised()
    {
        Boxes boxes;
        // Without a size there is no ratio to apply, so the lock still shows as on while an edit
        // to one box leaves its partner alone.
        boxes.proportions->setSource(QSize(0, 0));
        QVERIFY(boxes.pixelLock->isChecked());
        QCOMPARE(boxes.heightCm->value(), 10.0);
        boxes.width->setValue(123);
        QCOMPARE(boxes.height->value(), 1);
        boxes.widthCm->setValue(3);
        QCOMPARE(boxes.heightCm->value(), 10.0);
    }

    void destroyedLockButtonIsSkipped()
    {
        Boxes boxes;
        // Deleting a child removes it from its parent, so there is no second delete later. The
        // pointer in boxes dangles from here on and is not used again; the click below has to
        // update the lock state with just one button left.
        delete boxes.cmLock;
        boxes.proportions->setSource(QSize(10, 10));
        boxes.pixelLock->click();
        QVERIFY(!boxes.proportions->isLocked());
    }

    void lockButtonPaintsInBothStates()
    {
        Boxes boxes;
        boxes.pixelLock->show();
        // grab() renders the widget by itself, so the parent need not be shown. The size check
        // expects a device pixel ratio of 1, since the grabbed image is scaled by that ratio.
        const QImage locked = boxes.pixelLock->grab().toImage();
        boxes.pixelLock->click();
        const QImage open = boxes.pixelLock->grab().toImage();
        QCOMPARE(locked.size(), QSize(24, 26));
        QVERIFY(locked != open);
    }

    void unitRow()
    {
        QWidget parent;
        auto* box = new QSpinBox(&parent);
        // The name must be set before the call, because the row and its unit label derive theirs
        // from it, with Field and Unit appended. The prefix and suffix are set so that their
        // clearing can be seen; the label shows the unit instead.
        box->setObjectName("conversionWidth");
        box->setPrefix("w ");
        box->setSuffix(" px");
        QWidget* row = unitField(box, "px");
        QCOMPARE(row->objectName(), QStringLiteral("conversionWidthField"));
        QCOMPARE(row->parentWidget(), &parent);
        QCOMPARE(box->parentWidget(), row);
        QCOMPARE(box->prefix(), QString());
        QCOMPARE(box->suffix(), QString());
        auto* unit = row->findChild<QLabel*>("conversionWidthUnit");
        QVERIFY(unit);
        QCOMPARE(unit->text(), QStringLiteral("px"));
        QCOMPARE(unit->buddy(), box);
        QCOMPARE(unit->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        auto* layout = qobject_cast<QHBoxLayout*>(row->layout());
        QCOMPARE(layout->indexOf(box), 0);
        QCOMPARE(layout->stretch(0), 1);
        QCOMPARE(layout->spacing(), 4);
    }
};

ZORAVI_TEST_MAIN(TestConversionControls)
#include "tst_conversion_controls.moc"
