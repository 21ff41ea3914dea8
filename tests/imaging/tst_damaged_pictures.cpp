// One rule for pictures whose data is cut short or damaged, on the program's readers: the preview, the ImageMagick
// fallback and the JPEG reader refuse every case of the damaged corpus with a reason, never with a picture; the JPEG
// that lacks only its end marker is shown exactly as the whole file is.
#include "imaging/image_completeness.h"
#include "imaging/jpeg_picture.h"
#include "imaging/load_preview.h"
#include "imaging/magick_runner.h"
#include "support/damaged_images.h"
#include "support/test_main.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;

namespace {

void addDamagedRows(const QStringList& names)
{
    QTest::addColumn<QString>("name");
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << name;
}

QStringList jpegNames()
{
    QStringList names;
    for (const QString& name : damagedImageNames()) {
        if (name.endsWith(QLatin1String(".jpg")))
            names.append(name);
    }
    return names;
}

}  // namespace

class DamagedPicturesTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    QString damaged(const QString& name)
    {
        const QString path = dir.filePath(name);
        const QString error = writeDamagedImage(path);
        return error.isEmpty() ? path : QString();
    }

private slots:
    void previewRefusesWithReason_data() { addDamagedRows(damagedImageNames()); }
    void previewRefusesWithReason()
    {
        QFETCH(QString, name);
        const QString path = damaged(name);
        QVERIFY(!path.isEmpty());
        const Preview preview = loadPreview(path, {});
        QVERIFY2(preview.image.isNull(), qPrintable(QStringLiteral("drawn as whole: %1").arg(name)));
        QVERIFY(!preview.error.isEmpty());
    }

    void magickFallbackRefusesWithReason_data() { addDamagedRows(damagedImageNames()); }
    void magickFallbackRefusesWithReason()
    {
        if (magickExecutable().isEmpty())
            QSKIP("ImageMagick is not installed");
        QFETCH(QString, name);
        const QString path = damaged(name);
        QVERIFY(!path.isEmpty());
        const Preview preview = magickLimitedPreview(path, QSize(previewBound, previewBound));
        QVERIFY2(preview.image.isNull(), qPrintable(QStringLiteral("drawn as whole: %1").arg(name)));
        QVERIFY(!preview.error.isEmpty());
    }

    // The reader tells lost blocks in its one pass: a cut where the data ran out, damage where it did not.
    void jpegReaderTellsLostData_data() { addDamagedRows(jpegNames()); }
    void jpegReaderTellsLostData()
    {
        QFETCH(QString, name);
        const QString path = damaged(name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const JpegPicture picture = readJpegPicture(file, QSize(previewBound, previewBound));
        QVERIFY(picture.image.isNull());
        const bool ranOut = name == QLatin1String("jpeg-cut.jpg") || name == QLatin1String("jpeg-progressive-scans-missing.jpg");
        QCOMPARE(picture.refusal, ranOut ? cutShortImageText(QStringLiteral("JPEG")) : damagedJpegText);
        // The tools' check, for decoders that cannot tell, agrees.
        QVERIFY(!incompleteImageRefusal(path, CompletenessCheck::FullDecode).isEmpty());
    }

    void jpegWithoutEndMarkerIsWhole_data()
    {
        QTest::addColumn<bool>("progressive");
        QTest::newRow("baseline") << false;
        QTest::newRow("progressive") << true;
    }
    void jpegWithoutEndMarkerIsWhole()
    {
        QFETCH(bool, progressive);
        const QString path = dir.filePath(QStringLiteral("no-end-%1.jpg").arg(progressive));
        const QString wholePath = dir.filePath(QStringLiteral("whole-%1.jpg").arg(progressive));
        QCOMPARE(writeJpegWithoutEndMarker(path, progressive, wholePath), QString());
        const Preview whole = loadPreview(wholePath, {});
        const Preview unended = loadPreview(path, {});
        QVERIFY(whole.succeeded());
        QVERIFY2(unended.succeeded(), qPrintable(unended.error));
        QCOMPARE(unended.image, whole.image);
        QCOMPARE(unended.sourceSize, QSize(192, 128));
        QCOMPARE(jpegDecodeEnd(path), StoredImageEnd::Whole);
        QCOMPARE(incompleteImageRefusal(path, CompletenessCheck::FullDecode), QString());
        if (!magickExecutable().isEmpty())
            QVERIFY(magickLimitedPreview(path, QSize(previewBound, previewBound)).succeeded());
    }
};

ZORAVI_TEST_MAIN(DamagedPicturesTest)
#include "tst_damaged_pictures.moc"
