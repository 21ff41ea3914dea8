#include "platform/cjk_font.h"
#include "support/test_main.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QTest>

class TestCjkFont : public QObject {
    Q_OBJECT

private slots:
    void putsDebianFaceBehindWindowsFamily()
    {
        using zoravi::platform::cjkFontFamilies;
        QCOMPARE(cjkFontFamilies("SimSun"), QStringList({ "SimSun", "Noto Serif CJK SC" }));
        QCOMPARE(cjkFontFamilies("Microsoft YaHei"), QStringList({ "Microsoft YaHei", "Noto Sans CJK SC" }));
    }

    // The set-up installs fonts-noto-cjk; without it captions would come out as empty boxes.
    void drawsHanCharacters()
    {
        const QFont font = zoravi::platform::cjkFont("SimSun");
        const QFontMetrics metrics(font);
        for (QChar c : QStringLiteral("花型米样打板"))
            QVERIFY2(metrics.inFont(c), qPrintable(QString(c)));
        QVERIFY(metrics.inFont(u'A'));
    }
};

ZORAVI_TEST_MAIN(TestCjkFont)
#include "tst_cjk_font.moc"
