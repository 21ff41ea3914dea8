// The preview record and the program-wide set of supported image files.
#include "imaging/preview.h"
#include "support/test_main.h"

#include <QMetaType>
#include <QTest>

using namespace zoravi;

// Holds the preview code to three rules: filters are plain lower-case patterns, success depends on
// image and error together, and the type can be found by its name.
class PreviewRecordTest : public QObject {
    Q_OBJECT

private slots:
    void supportedFilters()
    {
        const QStringList filters = supportedImageFilters();
        QCOMPARE(filters.size(), 11);
        for (const QString& filter : filters) {
            QVERIFY(filter.startsWith(QStringLiteral("*.")));
            QCOMPARE(filter, filter.toLower());
        }
        QVERIFY(filters.contains(QStringLiteral("*.jch")));
        QVERIFY(!filters.contains(QStringLiteral("*.jc8")));
        // A set drops repeats, so 11 entries here as well mean that no pattern is listed twice.
        QCOMPARE(QSet<QString>(filters.begin(), filters.end()).size(), 11);
    }

    void successIsToldByImageAndError()
    {
        const Preview empty;
        QVERIFY(!empty.succeeded());
        QCOMPARE(empty.sourceSize, QSize(-1, -1));
        const Preview failed = Preview::failure(QStringLiteral("坏了"));
        QVERIFY(!failed.succeeded());
        QVERIFY(failed.image.isNull() && failed.format.isEmpty() && failed.dpi == 0 && !failed.rasterSource);
        Preview ok;
        ok.image = QImage(2, 2, QImage::Format_RGBA8888);
        QVERIFY(ok.succeeded());  // no format needed
        ok.error = QStringLiteral("x");
        QVERIFY(!ok.succeeded());
    }

    void travelsByName()
    {
        // fromName finds only types that are already registered, so this lookup is invalid, and
        // the test fails, if nothing has registered Preview under its full name.
        const QMetaType type = QMetaType::fromName("zoravi::Preview");
        QVERIFY(type.isValid());
        QCOMPARE(type, QMetaType::fromType<Preview>());
    }
};

ZORAVI_TEST_MAIN(PreviewRecordTest)
#include "tst_preview_record.moc"
