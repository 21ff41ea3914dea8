// Illustrator previews through poppler: PDFs written with QPdfWriter and named .ai, the size rule, white paper,
// page-count and page-size limits, locked and broken documents, cancellation and the render time limit.
#include "imaging/illustrator_preview.h"
#include "support/test_main.h"

#include <QFile>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace zoravi;

namespace {

// A PDF with `pages` pages of the given size in points; a red square in the middle of the first page.
void writePdf(const QString& path, QSizeF points, int pages = 1)
{
    // The painter is declared after the writer and so destroyed first, which ends the document:
    // the PDF is complete when this function returns.
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(points, QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    // At 72 dots per inch one painter unit is one point, so the square can be placed in page
    // coordinates.
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.fillRect(QRectF(points.width() / 2 - 50, points.height() / 2 - 50, 100, 100), Qt::red);
    // The writer starts on page one, so the loop adds pages - 1 more, all blank.
    for (int i = 1; i < pages; ++i)
        writer.newPage();
}

QString error(const QString& path)
{
    return illustratorPreview(path).error;
}

}  // namespace

// Most tests write a small document under an .ai name, run the preview on it and compare the
// result or the exact message. The expected messages are spelled out in full, so a change of
// wording in the preview has to be made here too.
class IllustratorPreviewTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after every test function and data row, so the negative limit set by the time-limit
    // test cannot leak into another.
    void cleanup() { setIllustratorRenderTimeLimitForTesting(30000); }

    void rendersTheFirstPage_data()
    {
        QTest::addColumn<QSizeF>("points");
        QTest::addColumn<QSize>("pixels");
        // 595 x 842 points times 4/3 gives 793.3 x 1122.7, rounded to 793 x 1123. The larger pages
        // would pass 2560 pixels that way, so their long side becomes 2560 and the other follows:
        // 2000 * 2560 / 5000 = 1024.
        QTest::newRow("A4 at 4/3") << QSizeF(595, 842) << QSize(793, 1123);
        QTest::newRow("wide poster") << QSizeF(5000, 2000) << QSize(2560, 1024);
        QTest::newRow("largest page") << QSizeF(200000, 100000) << QSize(2560, 1280);
    }

    void rendersTheFirstPage()
    {
        QFETCH(QSizeF, points);
        QFETCH(QSize, pixels);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.ai");
        // The second page is blank, so the red centre checked below can only come from the first.
        writePdf(path, points, 2);
        const Preview preview = illustratorPreview(path);
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.image.size(), pixels);
        QCOMPARE(preview.image.format(), QImage::Format_RGBA8888);
        QCOMPARE(preview.sourceSize, pixels);
        QCOMPARE(preview.format, QStringLiteral("AI"));
        QCOMPARE(preview.dpi, 0);
        QCOMPARE(preview.note, QStringLiteral("PDF 兼容第一页合成预览；像素尺寸为屏幕渲染尺寸，不代表矢量原始分辨率；图层和编辑数据不会载入；原文件未改动。"));
        QCOMPARE(preview.image.pixel(1, 1), qRgba(255, 255, 255, 255));  // an empty page comes out white
        // Checked on the A4 page only: on the largest page the 100-point square shrinks to about
        // 1.3 pixels, too small for a dependable pure red pixel.
        if (points.width() < 1000)
            QCOMPARE(preview.image.pixel(pixels.width() / 2, pixels.height() / 2), qRgba(255, 0, 0, 255));
    }

    void limitsAndBrokenDocuments()
    {
        QTemporaryDir dir;
        // One point more than the longest side accepted in rendersTheFirstPage.
        writePdf(dir.filePath("tall.ai"), QSizeF(100, 200001));
        QCOMPARE(error(dir.filePath("tall.ai")), QStringLiteral("AI 页面尺寸无效或超过只读预览资源上限；原文件未改动。"));
        writePdf(dir.filePath("many.ai"), QSizeF(100, 100), 1001);
        QCOMPARE(error(dir.filePath("many.ai")), QStringLiteral("AI 文件页数无效或超过只读预览上限；原文件未改动。"));
        // 1000 pages pass where 1001 were refused, which pins the limit from both sides. 100
        // points times 4/3 round to 133 pixels.
        writePdf(dir.filePath("thousand.ai"), QSizeF(100, 100), 1000);
        QCOMPARE(illustratorPreview(dir.filePath("thousand.ai")).image.size(), QSize(133, 133));

        const QString notPdf = QStringLiteral("此 AI 文件不是可预览的 PDF 兼容文档，或文件已损坏、受密码保护；原文件未改动。");
        QFile legacy(dir.filePath("legacy.ai"));
        QVERIFY(legacy.open(QIODevice::WriteOnly));
        // Plain PostScript without a PDF header, which gets the same message as the locked
        // document below.
        legacy.write("%!PS-Adobe-2.0\n%%Creator: Adobe Illustrator(R) 8.0\n%%BoundingBox: 0 0 100 100\n");
        legacy.close();
        QCOMPARE(error(legacy.fileName()), notPdf);
        // A document whose standard security handler needs a password it does not have.
        QFile locked(dir.filePath("locked.ai"));
        QVERIFY(locked.open(QIODevice::WriteOnly));
        // Filler of the 32 bytes that /O and /U take in this handler revision, written as 64 hex
        // digits. The file has no cross-reference table, so a reader has to find the objects by
        // scanning.
        const QByteArray key(32, '\x5a');
        locked.write("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                     "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                     "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >> endobj\n"
                     "4 0 obj << /Filter /Standard /V 1 /R 2 /O <" + key.toHex() + "> /U <" + key.toHex()
                     + "> /P -4 >> endobj\n"
                       "trailer << /Root 1 0 R /Encrypt 4 0 R /ID [<00112233445566778899aabbccddeeff> "
                       "<00112233445566778899aabbccddeeff>] >>\n%%EOF\n");
        locked.close();
        QCOMPARE(error(locked.fileName()), notPdf);
        QFile empty(dir.filePath("empty.ai"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QCOMPARE(error(empty.fileName()), QStringLiteral("AI 文件为空或超过只读预览资源上限；原文件未改动。"));
        QCOMPARE(error(dir.filePath("missing.ai")), QStringLiteral("无法读取 AI 文件；原文件未改动。"));
    }

    void cancellationAndTimeLimit()
    {
        QTemporaryDir dir;
        writePdf(dir.filePath("a.ai"), QSizeF(595, 842));
        QString cancelled;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            // The preview starts only once the interruption flag is set, so it meets the
            // cancellation from its first check, however the two threads are scheduled.
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(1);
            cancelled = error(dir.filePath("a.ai"));
        }));
        thread->start();
        // Must follow start(): Qt ignores an interruption request on a thread that is not running,
        // and the loop above would never end.
        thread->requestInterruption();
        // The wait also makes it valid to read the string the thread wrote.
        QVERIFY(thread->wait(zoravi::test::HangGuardMs));
        QCOMPARE(cancelled, QStringLiteral("AI 预览已取消；原文件未改动。"));

        // A negative limit has run out before rendering begins, so the timeout is reached without
        // a slow document.
        setIllustratorRenderTimeLimitForTesting(-1000);
        QCOMPARE(error(dir.filePath("a.ai")), QStringLiteral("AI 页面渲染超时；原文件未改动。"));
    }
};

ZORAVI_TEST_MAIN(IllustratorPreviewTest)
#include "tst_illustrator_preview.moc"
