// Decoding thumbnail bodies off the GUI thread: accepted formats, reduction while decoding, the refusal of pictures
// too large to decode from their header alone, delivery only while the context lives; and the card scaler that
// delivers only its newest job.
#include "thumbnail_fixtures.h"

#include "support/test_main.h"
#include "website/thumbnail_decoder.h"

#include <QImageReader>
#include <QTest>
#include <QtEndian>

#include <optional>

using namespace zoravi;
using namespace zoravi::website;

namespace {

// PNG checks its chunks with the bit-reversed CRC-32: start with all ones, work in each byte from
// its lowest bit, and invert the result.
quint32 pngCrc(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        // char may be signed. Without the cast, a byte such as 0x89 would widen to 0xffffff89 and
        // disturb the upper 24 bits.
        crc ^= quint8(byte);
        // For each bit, 0u - (crc & 1u) is either 0 or all ones, so the polynomial is mixed in
        // exactly when the bit being shifted out was 1, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The length field counts the data alone, while the CRC covers type and data. For IHDR the length
// is 13, the CRC runs over 17 bytes, and the whole chunk takes 25.
QByteArray chunk(const char type[4], const QByteArray& data)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), out.data());
    QByteArray body = QByteArray(type, 4) + data;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(pngCrc(body), crc.data());
    return out + body + crc;
}

// A PNG whose header announces width x height and whose data stops after a few rows: only the header is true.
QByteArray pngHeaderOnly(quint32 width, quint32 height)
{
    // The array starts zeroed, so the last three bytes, for compression, filter and interlace
    // method, already hold the values a plain PNG needs.
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(width, header.data());
    qToBigEndian<quint32>(height, header.data() + 4);
    header[8] = 8;  // bit depth
    header[9] = 2;  // RGB
    // qCompress gives a zlib stream after a 4-byte length.
    const QByteArray packed = qCompress(QByteArray(64 * 1024, '\0')).mid(4);
    // At 10000 pixels of RGB a row takes 30001 bytes with its filter byte, so the 65536 zero bytes
    // cover two full rows. The signature is given its length of 8 explicitly.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", {});
}

// Turns the asynchronous decode into a blocking call. The optional keeps a delivered null picture,
// which is a valid answer, apart from no answer at all.
QImage decodeNow(const QByteArray& bytes, int maxSide)
{
    QObject context;
    std::optional<QImage> result;
    decodeThumbnail(bytes, maxSide, &context, [&](const QImage& image) { result = image; });
    // On failure the QTRY macro does a plain return, which does not compile in a function
    // returning QImage. Inside this lambda it leaves just the lambda, and the caller then gets a
    // null picture.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), zoravi::test::HangGuardMs); }();
    return result.value_or(QImage());
}

}  // namespace

class TestThumbnailDecoder : public QObject {
    Q_OBJECT

private slots:
    void formatsAndSizes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("maxSide");
        QTest::addColumn<QSize>("expected");  // invalid: a null picture

        QTest::newRow("small PNG keeps its size") << test::encodedPicture("PNG", { 400, 300 }) << 512 << QSize(400, 300);
        // The longer side of 2000 is brought down to 1600, a factor of 0.8, which takes the height
        // from 1000 to 800.
        QTest::newRow("large JPEG reduced") << test::encodedPicture("JPEG", { 2000, 1000 }) << 1600 << QSize(1600, 800);
        QTest::newRow("BMP") << test::encodedPicture("BMP", { 30, 20 }) << 512 << QSize(30, 20);
        // WebP comes from an optional Qt image plugin, so the row is added only where the plugin
        // can be loaded. The TIFF row depends on its plugin in the same way.
        if (QImageReader::supportedImageFormats().contains("webp"))
            QTest::newRow("WebP") << test::encodedPicture("WEBP", { 600, 300 }) << 512 << QSize(512, 256);
        QTest::newRow("GIF refused") << test::encodedPicture("GIF", { 20, 20 }) << 512 << QSize();
        if (QImageReader::supportedImageFormats().contains("tiff"))
            QTest::newRow("TIFF refused") << test::encodedPicture("TIFF", { 20, 20 }) << 512 << QSize();
        QTest::newRow("not a picture") << QByteArray("{\"detail\":\"no\"}") << 512 << QSize();
        QTest::newRow("empty") << QByteArray() << 512 << QSize();
        // 4096 is the longest side accepted. Reduced to 512 it shrinks by a factor of 8, which
        // leaves exactly 1 of the 8 pixels of height.
        QTest::newRow("4096 wide accepted") << test::encodedPicture("PNG", { 4096, 8 }) << 512 << QSize(512, 1);
        // One pixel beyond the limit is refused, first in width and then in height, although the
        // whole picture is tiny.
        QTest::newRow("4097 wide refused") << test::encodedPicture("PNG", { 4097, 8 }) << 512 << QSize();
        QTest::newRow("4097 high refused") << test::encodedPicture("PNG", { 8, 4097 }) << 512 << QSize();
        // A small body announcing a 400 MB picture is refused from its header.
        QTest::newRow("10000 x 10000 header") << pngHeaderOnly(10000, 10000) << 512 << QSize();
        QTest::newRow("10000 x 10001 header") << pngHeaderOnly(10000, 10001) << 512 << QSize();
    }

    void formatsAndSizes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, maxSide);
        QFETCH(QSize, expected);
        const QImage image = decodeNow(bytes, maxSide);
        // An invalid expected size stands for a refusal, so the picture must be null and there is
        // no size left to compare.
        if (!expected.isValid()) {
            QVERIFY(image.isNull());
            return;
        }
        QCOMPARE(image.size(), expected);
        // The synchronous function must agree with the delivery through the pool, without a
        // context or an event loop.
        QCOMPARE(decodeThumbnailBytes(bytes, maxSide).size(), expected);
    }

    void aNullContextDoesNothing()
    {
        bool called = false;
        decodeThumbnail(test::encodedPicture("PNG", { 10, 10 }), 512, nullptr, [&](const QImage&) { called = true; });
        QTest::qWait(100);
        QVERIFY(!called);
    }

    void aDestroyedContextIsNeverCalledBack()
    {
        int calls = 0;
        const QByteArray bytes = test::encodedPicture("JPEG", { 2400, 1800 });
        for (int i = 0; i < 8; ++i) {
            // The context is deleted right after the job is started. No event loop runs in
            // between, so a callback that did arrive would have to come after the deletion.
            auto* context = new QObject;
            decodeThumbnail(bytes, 1600, context, [&](const QImage&) { ++calls; });
            delete context;
        }
        // One that lives shows the pool did run meanwhile.
        QCOMPARE(decodeNow(bytes, 512).size(), QSize(512, 384));
        QTest::qWait(100);
        QCOMPARE(calls, 0);
    }

    void aCancelledDecodeYieldsNothing()
    {
        // The flag is set before the decode begins. The bytes are a small, valid PNG, so the null
        // result comes from the cancellation and not from the input.
        const std::atomic<bool> cancelled { true };
        QVERIFY(decodeThumbnailBytes(test::encodedPicture("PNG", { 10, 10 }), 512, &cancelled).isNull());
    }

    void theScalerDeliversOnlyItsNewestJob()
    {
        ThumbnailScaler scaler(nullptr);
        QList<QSize> delivered;
        const QImage picture = QImage::fromData(test::encodedPicture("PNG", { 100, 50 }));
        // The second call replaces this job before the event loop has had a chance to deliver it.
        // The two target boxes differ, so the delivered size tells which job won.
        scaler.scale(picture, { 60, 60 }, [&](QImage image) { delivered.append(image.size()); });
        scaler.scale(picture, { 300, 300 }, [&](QImage image) { delivered.append(image.size()); });
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, zoravi::test::HangGuardMs);
        QTest::qWait(100);
        // Fitting 100 x 50 into 300 x 300 keeps the proportions and enlarges to 300 x 150. The
        // replaced job would have given 60 x 30.
        QCOMPARE(delivered, QList<QSize> { QSize(300, 150) });

        scaler.scale(picture, { 40, 40 }, [&](QImage image) { delivered.append(image.size()); });
        // cancel() takes back the newest job too, so the list still holds the one earlier picture
        // after the wait.
        scaler.cancel();
        QTest::qWait(200);
        QCOMPARE(delivered.size(), 1);
        scaler.cancel();  // nothing to cancel: harmless
    }

    void aDestroyedScalerDeliversNothing()
    {
        bool called = false;
        {
            ThumbnailScaler scaler(nullptr);
            // The scaler leaves its scope right after this call, with the large picture's job just
            // handed over. The flag is declared outside the block because a wrong, late callback
            // would write to it.
            scaler.scale(QImage(4000, 3000, QImage::Format_RGB32), { 500, 500 }, [&](QImage) { called = true; });
        }
        QTest::qWait(300);
        QVERIFY(!called);
    }
};

ZORAVI_TEST_MAIN(TestThumbnailDecoder)
#include "tst_thumbnail_decoder.moc"
