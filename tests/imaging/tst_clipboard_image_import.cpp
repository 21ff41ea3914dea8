// What a paste carries, from crafted clipboard data: the one path it names, the encoded image bytes in their
// order of preference, the image itself; and the import worker's preview and "clipboard.png".
#include "imaging/clipboard_image_import.h"
#include "support/temp_env.h"
#include "support/image_bytes.h"
#include "support/test_main.h"

#include <QImageReader>
#include <QMimeData>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace zoravi;

namespace {

// The size constructor leaves the pixels uninitialised, so the fill is what makes the encoded
// bytes and decoded results repeatable.
QImage solid(const QSize& size, const QColor& colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Runs a worker to its end.
void finish(ClipboardImportWorker& worker)
{
    worker.start();
    // The tests read a worker's results only after this wait, so no accessor is called while the
    // thread still runs. The time limit turns a hang into a failed check.
    QVERIFY(worker.wait(zoravi::test::HangGuardMs));
}

}  // namespace

// Each case hands its own QMimeData or image straight to the code under test, so the system
// clipboard is neither read nor changed and the cases don't depend on each other.
class ClipboardImageImportTest : public QObject {
    Q_OBJECT

private slots:

    void pathFromText_data()
    {
        QTest::addColumn<QString>("text");
        // An empty path means the text must be refused as a whole.
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << QStringLiteral("/srv/prints/rose.tif") << QStringLiteral("/srv/prints/rose.tif");
        // The outer blanks have to go before the quotes can be recognised as a pair; the blank
        // inside the path stays.
        QTest::newRow("double quotes and blanks") << QStringLiteral("  \"/srv/my prints/a.png\" ")
                                                  << QStringLiteral("/srv/my prints/a.png");
        QTest::newRow("single quotes") << QStringLiteral("'/srv/a.png'") << QStringLiteral("/srv/a.png");
        // Taking off one pair leaves "/srv/a" still in quotes, which starts with a quote instead
        // of a slash and so is no absolute path.
        QTest::newRow("one pair only") << QStringLiteral("\"\"/srv/a\"\"") << QString();
        // The "." and the doubled slash drop out and "old/.." cancels itself, which leaves
        // /srv/prints/a.png.
        QTest::newRow("cleaned") << QStringLiteral("/srv/./prints//old/../a.png") << QStringLiteral("/srv/prints/a.png");
        QTest::newRow("file URL") << QStringLiteral("file:///srv/my%20prints/a.png")
                                  << QStringLiteral("/srv/my prints/a.png");
        QTest::newRow("file URL, any case") << QStringLiteral("FILE:///srv/a.png") << QStringLiteral("/srv/a.png");
        // As a local file this URL would become //nas/share/a.png, the same network form that the
        // next row refuses.
        QTest::newRow("file URL with a host") << QStringLiteral("file://nas/share/a.png") << QString();
        QTest::newRow("network share") << QStringLiteral("//nas/share/a.png") << QString();
        QTest::newRow("drive letter") << QStringLiteral("C:/prints/a.png") << QString();
        QTest::newRow("relative") << QStringLiteral("prints/a.png") << QString();
        QTest::newRow("line break") << QStringLiteral("/srv/a.png\n/srv/b.png") << QString();
        QTest::newRow("tab inside") << QStringLiteral("/srv/a\t.png") << QString();
        // The raw text holds no control character here; it appears only once %00 is decoded. A
        // check made before decoding would miss it, and the same goes for %0A in the next row.
        QTest::newRow("escaped NUL in a file URL") << QStringLiteral("file:///srv/a%00b.png") << QString();
        QTest::newRow("escaped line break in a file URL")
            << QStringLiteral("file:///srv/a.png%0A/srv/b.png") << QString();
        QTest::newRow("web URL") << QStringLiteral("https://example.com/a.png") << QString();
        // The slash and 32,767 letters make 32,768 characters.
        QTest::newRow("too long") << QStringLiteral("/") + QString(32767, QLatin1Char('a')) << QString();
        QTest::newRow("empty") << QString() << QString();
    }
    void pathFromText()
    {
        QFETCH(QString, text);
        QMimeData data;
        data.setText(text);
        QTEST(clipboardPath(&data), "path");
    }

    void pathFromUrlsAndImages()
    {
        QCOMPARE(clipboardPath(nullptr), QString());
        QMimeData one;
        // Nothing is created on disk: the function only names a path, and whether it exists is not
        // its concern.
        one.setUrls({ QUrl::fromLocalFile(QStringLiteral("/srv/one folder")) });
        QCOMPARE(clipboardPath(&one), QStringLiteral("/srv/one folder"));
        QMimeData two;
        two.setUrls({ QUrl::fromLocalFile(QStringLiteral("/srv/a.png")), QUrl::fromLocalFile(QStringLiteral("/srv/b.png")) });
        // Two files give no path at all, not the first of them.
        QCOMPARE(clipboardPath(&two), QString());
        QMimeData remote;
        remote.setUrls({ QUrl(QStringLiteral("https://example.com/a.png")) });
        QCOMPARE(clipboardPath(&remote), QString());

        // Image data wins over a path next to it.
        QMimeData withImage;
        withImage.setText(QStringLiteral("/srv/a.png"));
        withImage.setImageData(solid(QSize(4, 4), Qt::red));
        QCOMPARE(clipboardPath(&withImage), QString());
        QMimeData withBytes;
        withBytes.setText(QStringLiteral("/srv/a.png"));
        // One byte is no WebP image, yet it suppresses the path: the presence of the format
        // decides, without decoding.
        withBytes.setData(QStringLiteral("image/webp"), "x");
        QCOMPARE(clipboardPath(&withBytes), QString());
    }

    void imageBytesInTheirOrder()
    {
        const QImage image = solid(QSize(6, 5), Qt::blue);
        const QByteArray png = test::encodedImage(image, "PNG");
        const QByteArray bmp = test::encodedImage(image, "BMP");
        QMimeData both;
        // BMP is set first, so getting PNG back shows a fixed preference and not the order of
        // insertion.
        both.setData(QStringLiteral("image/bmp"), bmp);
        both.setData(QStringLiteral("image/png"), png);
        QCOMPARE(clipboardImageBytes(&both), png);

        QMimeData emptyPng;
        // A format that is offered but empty must not end the search; the next one with bytes is
        // returned, undecoded.
        emptyPng.setData(QStringLiteral("image/png"), QByteArray());
        emptyPng.setData(QStringLiteral("image/jpg"), "jpeg bytes");
        QCOMPARE(clipboardImageBytes(&emptyPng), QByteArray("jpeg bytes"));
        QMimeData windowsPng;
        // Qt's name on Windows for a native clipboard format registered as "PNG".
        windowsPng.setData(QStringLiteral("application/x-qt-windows-mime;value=\"PNG\""), png);
        QCOMPARE(clipboardImageBytes(&windowsPng), png);
        QMimeData text;
        text.setText(QStringLiteral("hello"));
        QVERIFY(clipboardImageBytes(&text).isEmpty());
        QVERIFY(clipboardImageBytes(nullptr).isEmpty());

        QCOMPARE(clipboardImage(&both).size(), QSize(6, 5));
        QMimeData pixmap;
        // The variant now holds a QPixmap, not a QImage, so the image has to be obtained by
        // conversion.
        pixmap.setImageData(QPixmap::fromImage(image));
        QCOMPARE(clipboardImage(&pixmap).size(), QSize(6, 5));
        QMimeData garbage;
        garbage.setData(QStringLiteral("image/png"), "not a png");
        QVERIFY(clipboardImage(&garbage).isNull());
        QVERIFY(clipboardImage(&text).isNull());
    }

    void workerWritesThePastedImage()
    {
        // A large bitmap: a preview fitted into 2,560 and the whole image in "clipboard.png".
        ClipboardImportWorker bitmap(solid(QSize(5000, 3000), Qt::darkGreen), nullptr);
        finish(bitmap);
        QCOMPARE(bitmap.errorText(), QString());
        // The longer side sets the scale: 2560 / 5000 = 0.512, and 3000 × 0.512 = 1536.
        QCOMPARE(bitmap.preview().size(), QSize(2560, 1536));
        QCOMPARE(bitmap.image().size(), QSize(5000, 3000));
        QVERIFY(bitmap.filePath().endsWith(QLatin1String("/clipboard.png")));
        QImageReader written(bitmap.filePath());
        QCOMPARE(written.format(), QByteArray("png"));
        QCOMPARE(written.size(), QSize(5000, 3000));

        // PNG bytes are kept exactly; other encodings are decoded and written anew; the folder can be taken over.
        QImage small = solid(QSize(40, 30), Qt::yellow);
        // The text is stored inside the PNG, so the byte comparison below covers metadata as well
        // as pixels.
        small.setText(QStringLiteral("Author"), QStringLiteral("someone"));
        const QByteArray png = test::encodedImage(small, "PNG");
        ClipboardImportWorker exact(png, nullptr);
        finish(exact);
        QCOMPARE(exact.preview().size(), QSize(40, 30));
        QFile file(exact.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), png);
        file.close();
        // Ownership of the folder moves to the caller. The worker then reports no file path, so
        // the file is looked up through the folder taken over.
        std::unique_ptr<QTemporaryDir> kept = exact.takeTemporaryDir();
        QVERIFY(exact.filePath().isEmpty());
        QVERIFY(QFile::exists(kept->filePath(QStringLiteral("clipboard.png"))));

        ClipboardImportWorker bmp(test::encodedImage(small, "BMP"), nullptr);
        finish(bmp);
        QCOMPARE(bmp.errorText(), QString());
        QCOMPARE(QImageReader(bmp.filePath()).format(), QByteArray("png"));

        // A folder nobody took over goes with its worker.
        QString removed;
        {
            ClipboardImportWorker gone(small, nullptr);
            finish(gone);
            // The path is copied out while the worker lives, because its destructor at the end of
            // this block removes the folder.
            removed = gone.filePath();
            QVERIFY(QFile::exists(removed));
        }
        QVERIFY(!QFile::exists(removed));
    }

    void workerFailures()
    {
        // The eight signature bytes plus " broken" make 15, leaving out the literal's closing NUL.
        // A valid signature alone must not pass for an image.
        ClipboardImportWorker undecodable(QByteArray("\x89PNG\r\n\x1a\n broken", 15), nullptr);
        finish(undecodable);
        QCOMPARE(undecodable.errorText(), QStringLiteral("粘贴失败：无法解码剪贴板图片"));

        // A temporary location that is a file, not a folder: the image decodes but cannot be prepared.
        QTemporaryDir dir;
        const QString notAFolder = dir.filePath(QStringLiteral("plain-file"));
        QFile blocker(notAFolder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Set only after the QTemporaryDir above exists, since that folder is itself created under
        // the temporary location. From here on, a new temporary folder would need a plain file as
        // its parent.
        zoravi::test::ScopedEnv tmp("TMPDIR", QFile::encodeName(notAFolder));
        ClipboardImportWorker unwritable(solid(QSize(8, 8), Qt::red), nullptr);
        finish(unwritable);
        QCOMPARE(unwritable.errorText(), QStringLiteral("粘贴失败：无法准备图片供检查"));
        // The preview survives this failure, so an error text does not imply an empty preview.
        QCOMPARE(unwritable.preview().size(), QSize(8, 8));
    }
};

ZORAVI_TEST_MAIN(ClipboardImageImportTest)
#include "tst_clipboard_image_import.moc"
