// The conversion panel: its initial state, the size modes with the centimetre output text, formats without a
// resolution mark, a new source resetting the choices, and the busy state.
#include "support/test_main.h"
#include "tools/conversion_panel.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

using namespace zoravi;

// Works the buttons and boxes by object name and then reads the result from the panel. The numbers
// at the end of the option names are positions: formatOption0 to 5 are PNG, JPG, TIF, WebP, BMP
// and ICO, and conversionDpiOption0 to 3 are original, 150, 300 and custom.
class TestConversionPanel : public QObject {
    Q_OBJECT

private:
    // findChild() yields null for an unknown name and also for a child of another type. QVERIFY
    // cannot be used here, since it returns without a value, so a missing widget ends the whole
    // run with its name in the message.
    template <typename T>
    static T* child(QWidget& panel, const char* name)
    {
        T* widget = panel.findChild<T*>(QLatin1String(name));
        if (!widget)
            qFatal("missing child %s", name);
        return widget;
    }
    static QString outputText(QWidget& panel) { return child<QLabel>(panel, "computedPixelsLabel")->text(); }

private slots:
    void freshPanel()
    {
        ConversionPanel panel;
        panel.show();
        QCOMPARE(panel.objectName(), QStringLiteral("formatOptions"));
        QCOMPARE(panel.targetFormat(), QStringLiteral("PNG"));
        QVERIFY(child<QPushButton>(panel, "defaultSizeButton")->isChecked());
        QVERIFY(!child<QWidget>(panel, "conversionSizeEditor")->isVisible());
        QVERIFY(!child<QWidget>(panel, "conversionCmEditor")->isVisible());
        // A size of -1 × -1 means that the panel sets none. It appears in the default mode and
        // also in centimetre mode when no resolution is known.
        QCOMPARE(panel.outputSize(), QSize(-1, -1));
        QCOMPARE(panel.dpi(), 0);
        QVERIFY(!panel.usesCentimetres());
        QVERIFY(panel.aspectLocked());
        auto* start = child<QPushButton>(panel, "startConversionButton");
        QCOMPARE(start->text(), QStringLiteral("转换"));
        QSignalSpy requested(&panel, &ConversionPanel::conversionRequested);
        start->click();
        QCOMPARE(requested.size(), 1);

        const QStringList formats { "PNG", "JPG", "TIF", "WebP", "BMP", "ICO" };
        for (int i = 0; i < 6; ++i) {
            // The byte array behind qPrintable lives until the end of the full expression, long
            // enough for the lookup; a pointer kept in a variable would dangle.
            child<QPushButton>(panel, qPrintable(QStringLiteral("formatOption%1").arg(i)))->click();
            QCOMPARE(panel.targetFormat(), formats[i]);
        }
    }

    void pixelMode()
    {
        ConversionPanel panel;
        panel.show();
        panel.setSource(QSize(4000, 3000), 300);
        child<QPushButton>(panel, "customSizeButton")->click();
        QVERIFY(child<QWidget>(panel, "conversionSizeEditor")->isVisible());
        QCOMPARE(panel.outputSize(), QSize(4000, 3000));
        // The lock is on from the start, so one edit moves both sides: 1000 × 3 / 4 = 750.
        child<QSpinBox>(panel, "conversionWidth")->setValue(1000);
        QCOMPARE(panel.outputSize(), QSize(1000, 750));
        QCOMPARE(panel.outputSizeFor(QSize(10, 10), 72), QSize(1000, 750));  // typed pixels, whatever the source
        QVERIFY(panel.findChild<QWidget*>("conversionAspectLock"));
        QVERIFY(panel.findChild<QWidget*>("conversionWidthField"));
    }

    // Sizes start from 10 × 7.5 cm, which setSource derives from the 4:3 picture. At 300 DPI, 10 /
    // 2.54 × 300 = 1181.1 and 7.5 / 2.54 × 300 = 885.8, hence 1181 × 886; at 150 they are 590.55
    // and 442.91, at 72 they are 283.46 and 212.6. The last column is the resolution to be
    // recorded: 0 for the original setting and for formats without a mark, even when a chosen
    // resolution was used for the size.
    void centimetreMode_data()
    {
        QTest::addColumn<int>("sourceDpi");
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("dpiOption");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("dpi");
        QTest::newRow("original 300") << 300 << 0 << 0 << "将输出 1181 × 886 像素（按原图 300 DPI）" << QSize(1181, 886) << 0;
        QTest::newRow("no DPI recorded") << 0 << 0 << 0 << "未能读取原图 DPI，请选择 150、300 或自定义分辨率"
                                         << QSize(-1, -1) << 0;
        QTest::newRow("150 chosen") << 0 << 1 << 1 << "将输出 591 × 443 像素" << QSize(591, 443) << 150;
        QTest::newRow("WebP") << 300 << 3 << 2 << "将输出 1181 × 886 像素（该格式不保留 DPI 标记）"
                              << QSize(1181, 886) << 0;
        QTest::newRow("ICO original") << 72 << 5 << 0 << "将输出 283 × 213 像素（按原图 72 DPI）（该格式不保留 DPI 标记）"
                                      << QSize(283, 213) << 0;
    }

    void centimetreMode()
    {
        QFETCH(int, sourceDpi);
        QFETCH(int, format);
        QFETCH(int, dpiOption);
        QFETCH(QString, text);
        QFETCH(QSize, size);
        QFETCH(int, dpi);
        ConversionPanel panel;
        panel.show();
        // The source goes in first, because setSource puts the size mode and the resolution back
        // to their defaults and would undo the clicks below. The format would survive.
        panel.setSource(QSize(4000, 3000), sourceDpi);
        child<QPushButton>(panel, qPrintable(QStringLiteral("formatOption%1").arg(format)))->click();
        child<QPushButton>(panel, "cmSizeButton")->click();
        child<QPushButton>(panel, qPrintable(QStringLiteral("conversionDpiOption%1").arg(dpiOption)))->click();
        QVERIFY(panel.usesCentimetres());
        QVERIFY(child<QWidget>(panel, "conversionCmEditor")->isVisible());
        QVERIFY(child<QWidget>(panel, "conversionDpiOptions")->isVisible());  // shown for every format here
        QCOMPARE(outputText(panel), text);
        QCOMPARE(panel.outputSize(), size);
        QCOMPARE(panel.dpi(), dpi);
    }

    void centimetreTextFollowsEdits()
    {
        ConversionPanel panel;
        panel.show();
        child<QPushButton>(panel, "cmSizeButton")->click();
        child<QPushButton>(panel, "conversionDpiOption2")->click();
        QCOMPARE(outputText(panel), QStringLiteral("选择图片后计算输出尺寸"));
        panel.setSource(QSize(4000, 3000), 0);
        // The mode and the resolution are chosen a second time because setSource has just reset
        // them.
        child<QPushButton>(panel, "cmSizeButton")->click();
        child<QPushButton>(panel, "conversionDpiOption2")->click();
        // The height follows to 15 cm. At 300 DPI that is 2362.2 × 1771.7, and at 100 DPI 787.4 ×
        // 590.6, each side rounded to the nearest pixel.
        child<QDoubleSpinBox>(panel, "conversionWidthCm")->setValue(20);
        QCOMPARE(outputText(panel), QStringLiteral("将输出 2362 × 1772 像素"));
        child<QPushButton>(panel, "conversionDpiOption3")->click();
        child<QSpinBox>(panel, "conversionCustomDpi")->setValue(100);
        QCOMPARE(outputText(panel), QStringLiteral("将输出 787 × 591 像素"));
        QCOMPARE(panel.outputSizeFor(QSize(4000, 3000), 0), QSize(787, 591));
        // A source without a valid size gives no output size, even with a resolution chosen.
        QCOMPARE(panel.outputSizeFor(QSize(-1, 5), 300), QSize(-1, -1));
    }

    void formatsWithoutResolutionHideTheChoice()
    {
        ConversionPanel panel;
        panel.show();
        auto* resolution = child<QWidget>(panel, "conversionDpiOptions");
        child<QPushButton>(panel, "conversionDpiOption2")->click();
        QCOMPARE(panel.dpi(), 300);
        // Hiding the choice does not forget it: dpi() is 0 while WebP is selected, and the 300
        // chosen earlier is back with JPG.
        child<QPushButton>(panel, "formatOption3")->click();  // WebP
        QVERIFY(!resolution->isVisible());
        QCOMPARE(panel.dpi(), 0);
        child<QPushButton>(panel, "formatOption1")->click();  // JPG
        QVERIFY(resolution->isVisible());
        QCOMPARE(panel.dpi(), 300);
    }

    void newSourceResetsTheChoices()
    {
        ConversionPanel panel;
        panel.show();
        panel.setSource(QSize(4000, 3000), 300);
        child<QPushButton>(panel, "formatOption2")->click();
        child<QPushButton>(panel, "cmSizeButton")->click();
        child<QPushButton>(panel, "conversionDpiOption1")->click();
        // 30 cm is entered so that the return to 10 after the next setSource is visible; the
        // height then follows the new picture, 10 × 500 / 1000 = 5.
        child<QDoubleSpinBox>(panel, "conversionWidthCm")->setValue(30);

        panel.setSource(QSize(1000, 500), 72);
        QVERIFY(child<QPushButton>(panel, "defaultSizeButton")->isChecked());
        QVERIFY(!child<QWidget>(panel, "conversionCmEditor")->isVisible());
        QCOMPARE(panel.targetFormat(), QStringLiteral("TIF"));  // the format stays
        QVERIFY(child<QPushButton>(panel, "conversionDpiOption0")->isChecked());
        QCOMPARE(child<QDoubleSpinBox>(panel, "conversionWidthCm")->value(), 10.0);
        QCOMPARE(child<QDoubleSpinBox>(panel, "conversionHeightCm")->value(), 5.0);
        QCOMPARE(child<QSpinBox>(panel, "conversionWidth")->value(), 1000);
        QCOMPARE(panel.outputSize(), QSize(-1, -1));
    }

    void busyState()
    {
        ConversionPanel panel;
        auto* start = child<QPushButton>(panel, "startConversionButton");
        panel.setBusy(true);
        QVERIFY(!start->isEnabled());
        QCOMPARE(start->text(), QStringLiteral("正在转换..."));
        panel.setBusy(false);
        QVERIFY(start->isEnabled());
        QCOMPARE(start->text(), QStringLiteral("转换"));
    }
};

ZORAVI_TEST_MAIN(TestConversionPanel)
#include "tst_conversion_panel.moc"
