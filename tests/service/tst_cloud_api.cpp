// The cloud image API of the service over real HTTP: registration, tickets, the resumable upload with its size and
// SHA-256 check, processing by ImageMagick and Little CMS, result downloads and per-user access.
#include "private_modes.h"
#include "test_database.h"
#include "platform/utf8_names_scope.h"
#include "service/app/http_service.h"
#include "support/continuous_tone.h"
#include "support/png_writer.h"
#include "support/test_main.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QImage>
#include <QMap>
#include <QRegularExpression>
#include <QUuid>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <archive.h>
#include <archive_entry.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zoravi::service;

namespace {

// The outcome of one request. The json object is empty when the body is not a JSON object, as with
// a downloaded ZIP, while body keeps the raw bytes in both cases. A request without any HTTP
// answer leaves status at 0.
struct CloudAnswer {
    int status = 0;
    QJsonObject json;
    QByteArray body;
    QByteArray offset;    // "Upload-Offset"
    QByteArray complete;  // "Upload-Complete"
};

// The digits come out in lower case, which the registration insists on: the same digest in upper
// case is answered with 422.
QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A continuous-tone image; with a colour, its left half is that colour.
QByteArray pngImage(int width, int height, quint32 seed, const QColor& left = QColor())
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        zoravi::test::fillContinuousTone(y, image.scanLine(y), width, 3, seed);
    // A default QColor is invalid, which ends this loop before its first row. With a colour and a
    // width of 96, columns 0 to 47 are painted over.
    for (int y = 0; left.isValid() && y < height; ++y) {
        for (int x = 0; x < width / 2; ++x)
            image.setPixelColor(x, y, left);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The files of a ZIP archive by name, read with libarchive.
QMap<QString, QByteArray> zipEntries(const QByteArray& zip)
{
    // The map sorts by name, so callers compare its keys with a sorted list whatever the order in
    // the archive. Bytes that cannot be opened as a ZIP give an empty map, and such a comparison
    // then fails.
    QMap<QString, QByteArray> entries;
    const zoravi::platform::Utf8NamesScope utf8Names;  // the names are UTF-8 whatever the locale
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    if (archive_read_open_memory(reader, zip.constData(), size_t(zip.size())) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            QByteArray data;
            char block[65536];
            la_ssize_t got = 0;
            // Zero marks the end of an entry and a negative value an error; both end the loop,
            // which is why the count must be signed.
            while ((got = archive_read_data(reader, block, sizeof block)) > 0)
                data.append(block, got);
            entries.insert(QString::fromUtf8(archive_entry_pathname_utf8(entry)), data);
        }
    }
    // Also releases the current entry, which belongs to the reader and must not be freed on its
    // own.
    archive_read_free(reader);
    return entries;
}

// The number of layers a PSD file records (-1 when it is not one): the count that opens the layer information,
// after the header and the colour-mode and image-resource sections.
int psdLayerCount(const QByteArray& psd)
{
    // Reads a big-endian length. Past the end it yields the largest value instead of reading
    // outside the array, and that pushes the position so far that the size check below returns -1
    // for a cut file.
    const auto u32 = [&psd](qsizetype at) {
        return at + 4 <= psd.size() ? qFromBigEndian<quint32>(psd.constData() + at) : quint32(0xffffffff);
    };
    if (!psd.startsWith("8BPS"))
        return -1;
    // The fixed header takes 26 bytes. With both following sections empty the position goes 26,
    // 30, 34 and then 42, where the layer count starts.
    qsizetype at = 26;
    at += 4 + qsizetype(u32(at));  // colour-mode data
    at += 4 + qsizetype(u32(at));  // image resources
    at += 8;                       // layer and mask section length, layer information length
    if (at + 2 > psd.size())
        return -1;
    // The format allows a negative count, whose sign says something about the transparency of the
    // merged image, so -4 means four layers as 4 does.
    return std::abs(qFromBigEndian<qint16>(psd.constData() + at));
}

}  // namespace

// The tests share one service and run in the order they are declared, so jobs of earlier ones are
// still there later. Each registration has its own request id, which keeps the jobs apart. Bob's
// account must stay free of jobs from other tests, because jobsListNewestFirst compares his whole
// list.
class TestCloudApi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ServiceConfig config;
        config.dataDir = m_dir.filePath("data");
        zoravi::test::useTestDatabase(config);
        // The system picks a free port here. Requests take it from the running service or from the
        // url inside a ticket, so no test may assume a fixed number.
        config.port = 0;
        config.passwordCost.log2N = 10;
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        // Accounts can be added once open() has succeeded, and listen() comes last, so both users
        // and their tokens exist before the first request can arrive.
        const qint64 alice = m_service->accounts().addUser({ "alice", "a long enough password", "", "", "", 0 }, &error)
                                 .value_or(0);
        const qint64 bob = m_service->accounts().addUser({ "bob", "another long password", "", "", "", 0 }, &error)
                               .value_or(0);
        QVERIFY2(alice > 0 && bob > 0, qPrintable(error));
        m_alice = m_service->accounts().issueAccessToken(alice);
        m_bob = m_service->accounts().issueAccessToken(bob);
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
    }

    void cleanupTestCase() { m_service.reset(); }

    // One image from registration to verified result bytes; then the correction-table pair of actions.
    void separationRunsToVerifiedResults()
    {
        // Pure cyan on the left half gives a region whose ink is known in advance: much on the C
        // plate and next to none on the other three.
        const QByteArray image = pngImage(96, 64, 3, QColor(0, 255, 255));
        const QJsonObject job = registerJob(m_alice, "separation", { { "mode", "auto" }, { "n", 6 } }, "布料.png", image);
        const QString id = job.value("id").toString();
        QCOMPARE(job.value("state").toString(), QString("uploading"));

        // Confirming before the bytes are there is refused.
        QCOMPARE(call("POST", "/api/desktop-images/jobs/" + id + "/submit", "{}", m_alice).status, 409);
        uploadWhole(id, image);
        const QString cloud = m_service->config().dataDir + "/cloud";
        // This expects exactly one upload in the whole folder, which holds because this test runs
        // first on a fresh data folder. A test placed before it that leaves an upload behind would
        // break the comparison.
        QCOMPARE(zoravi::test::filesBelow(cloud + "/uploads"), QStringList { id });
        QCOMPARE(zoravi::test::nonPrivateEntries(cloud), QStringList());
        const CloudAnswer submitted = call("POST", "/api/desktop-images/jobs/" + id + "/submit", "{}", m_alice);
        QCOMPARE(submitted.status, 200);
        QCOMPARE(submitted.json.value("id").toString(), id);

        // The confirmation is answered without waiting for the processing, so the job has to be
        // polled until it leaves its waiting and running states.
        const QJsonObject done = waitForFinalState(id, m_alice);
        QCOMPARE(done.value("state").toString(), QString("completed"));
        const QJsonArray outputs = done.value("outputs").toArray();
        QCOMPARE(outputs.size(), 1);
        QCOMPARE(outputs.at(0).toObject().value("name").toString(), QString("布料-separation.zip"));
        // ImageMagick's result, kept as the service's: the user's alone.
        QCOMPARE(zoravi::test::filesBelow(cloud + "/results").size(), 1);
        QCOMPARE(zoravi::test::nonPrivateEntries(cloud), QStringList());

        const CloudAnswer tickets = call("POST", "/api/desktop-images/jobs/" + id + "/download-tickets", "{}", m_alice);
        QCOMPARE(tickets.status, 200);
        // This object carries the url, the ticket, the size and the SHA-256 of one result. The
        // download uses nothing else, and the received bytes are then held against the size and
        // digest announced here.
        const QJsonObject file = tickets.json.value("files").toArray().at(0).toObject();
        const CloudAnswer bytes = fetch(file);
        QCOMPARE(bytes.status, 200);
        QCOMPARE(bytes.body.size(), file.value("size").toInteger());
        QCOMPARE(sha256Hex(bytes.body), file.value("sha256").toString().toLatin1());
        // A ZIP of the four ink plates as grey TIFFs of the image's size, ink dark (the cyan left half is dark on
        // the cyan plate and absent from the magenta one), and a PSD with the plates as its four layers.
        const QMap<QString, QByteArray> entries = zipEntries(bytes.body);
        // Upper-case letters sort before lower-case ones, which puts the four plates ahead of the
        // layers file.
        QCOMPARE(entries.keys(), (QStringList { "布料-C.tif", "布料-K.tif", "布料-M.tif", "布料-Y.tif",
                                                "布料-layers.psd" }));
        // TIFFOpen works on a path, so each plate is written from memory to a file in this
        // temporary folder first.
        QTemporaryDir out;
        QMap<QString, int> leftInk;
        for (const char* ink : { "C", "M", "Y", "K" }) {
            QFile plate(out.filePath(QStringLiteral("%1.tif").arg(QLatin1String(ink))));
            const QByteArray plateBytes = entries.value(QStringLiteral("布料-%1.tif").arg(QLatin1String(ink)));
            QVERIFY(plate.open(QIODevice::WriteOnly) && plate.write(plateBytes) == plateBytes.size());
            // Closing flushes what QFile still buffers; libtiff would otherwise open a file that
            // may be incomplete.
            plate.close();
            TIFF* tiff = TIFFOpen(QFile::encodeName(plate.fileName()).constData(), "r");
            QVERIFY(tiff);
            uint32_t width = 0;
            uint16_t samples = 0;
            uint16_t bits = 0;
            TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
            // Both tags may be left out of a TIFF, and the defaulted call then supplies the
            // standard's value instead of leaving the variable as it was.
            TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
            TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
            std::vector<uint8_t> row(size_t(TIFFScanlineSize(tiff)));
            bool read = true;
            for (uint32_t y = 0; y <= 10 && read; ++y)  // compressed strips are read in order
                read = TIFFReadScanline(tiff, row.data(), y, 0) == 1;
            // Closed before the checks, because a failing QVERIFY returns from the test at once
            // and would leave the handle open.
            TIFFClose(tiff);
            QVERIFY(read);
            QCOMPARE(width, 96u);
            QCOMPARE(samples, uint16_t(1));
            QCOMPARE(bits, uint16_t(8));
            leftInk.insert(QLatin1String(ink), 255 - row[10]);
        }
        QVERIFY2(leftInk.value("C") > 225 && leftInk.value("M") < 30 && leftInk.value("Y") < 30
                     && leftInk.value("K") < 30,
                 qPrintable(QString::number(leftInk.value("C"))));
        QCOMPARE(psdLayerCount(entries.value("布料-layers.psd")), 4);

        // The download ticket speaks for that file only, and not without the credential.
        QJsonObject stranger = file;
        // The url stays the real one, so the refusal can be put down to the replaced ticket.
        stranger.insert("ticket", QString(43, u'x'));
        QCOMPARE(fetch(stranger).status, 403);
    }

    void correctionTableFitsAndApplies()
    {
        const QByteArray chart = pngImage(120, 120, 9);
        const QJsonObject profileJob = registerJob(m_alice, "colors-profile", { { "label", "棉布" }, { "space", "lab" } },
                                                   "chart.png", chart);
        const QString profileJobId = profileJob.value("id").toString();
        uploadWhole(profileJobId, chart);
        QCOMPARE(call("POST", "/api/desktop-images/jobs/" + profileJobId + "/submit", "{}", m_alice).status, 200);
        const QJsonObject fitted = waitForFinalState(profileJobId, m_alice);
        QCOMPARE(fitted.value("state").toString(), QString("completed"));
        QCOMPARE(fitted.value("result").toObject().value("points").toInt(), 144);
        QCOMPARE(fitted.value("label").toString(), QString("棉布"));

        const QJsonArray profiles = call("GET", "/api/desktop-images/profiles", {}, m_alice).json.value("profiles").toArray();
        // Exactly one table is expected, so no earlier test may leave one behind in alice's
        // account.
        QCOMPARE(profiles.size(), 1);
        const QString profileId = profiles.at(0).toObject().value("id").toString();
        QCOMPARE(profiles.at(0).toObject().value("label").toString(), QString("棉布"));
        // Another account neither sees nor uses it.
        QVERIFY(call("GET", "/api/desktop-images/profiles", {}, m_bob).json.value("profiles").toArray().isEmpty());
        // Bob names a table that really exists, yet the answer is the same 422 that colors-apply
        // gets when no table is named at all.
        QCOMPARE(call("POST", "/api/desktop-images/jobs", jobBody("colors-apply", { { "profile", profileId } }, "p.png",
                                                                  chart),
                      m_bob)
                     .status,
                 422);

        const QByteArray product = pngImage(80, 50, 4);
        const QString applyId = registerJob(m_alice, "colors-apply", { { "profile", profileId }, { "lzw", true } },
                                            "product.png", product)
                                    .value("id")
                                    .toString();
        uploadWhole(applyId, product);
        QCOMPARE(call("POST", "/api/desktop-images/jobs/" + applyId + "/submit", "{}", m_alice).status, 200);
        const QJsonObject applied = waitForFinalState(applyId, m_alice);
        QCOMPARE(applied.value("state").toString(), QString("completed"));
        // The result's name is built from the input's: the suffix of product.png is dropped and
        // "-adjusted.tif" takes its place.
        QCOMPARE(applied.value("outputs").toArray().at(0).toObject().value("name").toString(),
                 QString("product-adjusted.tif"));

        const CloudAnswer remark = call("POST", "/api/desktop-images/profiles/" + profileId + "/remark",
                                        R"({"label":"棉布 2"})", m_alice);
        QCOMPARE(remark.json.value("profile").toObject().value("label").toString(), QString("棉布 2"));
        // Bob's attempt comes first on purpose of order: alice's 200 on the next line then also
        // shows that his request removed nothing.
        QCOMPARE(call("DELETE", "/api/desktop-images/profiles/" + profileId, {}, m_bob).status, 404);
        QCOMPARE(call("DELETE", "/api/desktop-images/profiles/" + profileId, {}, m_alice).status, 200);
        QVERIFY(call("GET", "/api/desktop-images/profiles", {}, m_alice).json.value("profiles").toArray().isEmpty());
    }

    // The upload resource holds only what was confirmed in order and verifies the whole against the registration.
    void uploadChecksOffsetsSizeAndDigest()
    {
        const QByteArray image = pngImage(64, 64, 5);
        const QString id = registerJob(m_alice, "separation", {}, "a.png", image).value("id").toString();
        const QJsonObject ticket = call("POST", "/api/desktop-images/jobs/" + id + "/upload-ticket", "{}", m_alice).json;
        QCOMPARE(ticket.value("chunk_bytes").toInteger(), 1048576);
        QCOMPARE(ticket.value("input").toObject().value("sha256").toString(), QString(sha256Hex(image)));
        QVERIFY(ticket.value("url").toString().endsWith("/v1/files/" + id));

        // The second part is taken with mid(half), so an image with an odd number of bytes loses
        // none to the integer division.
        const qsizetype half = image.size() / 2;
        // Nothing is held yet, so the one offset accepted is 0 and a piece that claims to start at
        // 5 is a conflict.
        QCOMPARE(patch(ticket, 5, image.left(10)).status, 409);  // not at the held offset
        CloudAnswer first = patch(ticket, 0, image.left(half));
        QCOMPARE(first.status, 204);
        QCOMPARE(first.offset, QByteArray::number(half));
        QCOMPARE(first.complete, QByteArray("false"));
        // The remaining bytes plus five more would pass the registered size. The piece is refused
        // as a whole: the held offset is still at the half when it is asked for below.
        QCOMPARE(patch(ticket, half, image.mid(half) + "extra").status, 413);  // past the registered size
        QJsonObject wrongTicket = ticket;
        wrongTicket.insert("ticket", QString(43, u'a'));
        QCOMPARE(head(wrongTicket).status, 403);
        QCOMPARE(head(ticket).offset, QByteArray::number(half));

        // Bytes other than the registered file: refused at the end and started over.
        QByteArray tampered = image.mid(half);
        // XOR with a value other than zero is certain to change the byte while the length stays
        // the same. The size check therefore passes and the digest alone can refuse the upload.
        tampered[tampered.size() - 1] = char(tampered.back() ^ 0x55);
        QCOMPARE(patch(ticket, half, tampered).status, 422);
        // The first half was correct, but the service cannot tell which part differs, so the
        // client has to send everything again from 0.
        QCOMPARE(head(ticket).offset, QByteArray("0"));
        QCOMPARE(call("POST", "/api/desktop-images/jobs/" + id + "/submit", "{}", m_alice).status, 409);

        uploadWhole(id, image);
        // The first ticket still speaks for the upload after uploadWhole asked for one of its own.
        const CloudAnswer held = head(ticket);
        QCOMPARE(held.offset, QByteArray::number(image.size()));
        QCOMPARE(held.complete, QByteArray("true"));
        QCOMPARE(patch(ticket, image.size(), "x").status, 409);  // nothing more once complete
    }

    void registrationIsCheckedAndIdempotent()
    {
        const QByteArray image = pngImage(16, 16, 6);
        // Built once and posted several times, because each call of jobBody makes a new request id
        // and would register a separate job.
        const QByteArray body = jobBody("separation", { { "mode", "flat" } }, "x.tif", image);
        const CloudAnswer first = call("POST", "/api/desktop-images/jobs", body, m_alice);
        const CloudAnswer again = call("POST", "/api/desktop-images/jobs", body, m_alice);
        QCOMPARE(first.status, 200);
        QCOMPARE(again.json.value("id"), first.json.value("id"));
        // The request is JSON and says so: a web page can post text/plain across origins without asking.
        for (const QByteArray type : { "text/plain", "application/x-www-form-urlencoded", "application/octet-stream" })
            QCOMPARE(call("POST", "/api/desktop-images/jobs", body, m_alice, type).status, 400);
        // The media type is compared without regard to case and may carry a charset. The body is
        // the same as before, so the answer must name the job that already exists.
        QCOMPARE(call("POST", "/api/desktop-images/jobs", body, m_alice, "Application/JSON; charset=utf-8").json.value("id"),
                 first.json.value("id"));
        QVERIFY(QRegularExpression("^[a-f0-9]{32}$").match(first.json.value("id").toString()).hasMatch());
        // The same request id for something else is a conflict, not a second job.
        QJsonObject other = QJsonDocument::fromJson(body).object();
        other.insert("action", "colors-profile");
        QCOMPARE(call("POST", "/api/desktop-images/jobs", QJsonDocument(other).toJson(), m_alice).status, 409);

        // Another account reaches none of it.
        const QString id = first.json.value("id").toString();
        // With a valid token of the wrong account each step answers 404, as if the job did not
        // exist, whereas a token that is not valid at all gets 401 below.
        for (const char* step : { "/submit", "/cancel", "/upload-ticket", "/download-tickets" })
            QCOMPARE(call("POST", "/api/desktop-images/jobs/" + id + step, "{}", m_bob).status, 404);
        QCOMPARE(call("GET", "/api/desktop-images/jobs/" + id, {}, m_bob).status, 404);
        QCOMPARE(call("GET", "/api/desktop-images/jobs", {}, "not a token").status, 401);

        // The size is a QJsonValue so that a row can hold text or a fraction as well as a whole
        // number, and the name is kept as bytes and decoded as UTF-8 when the request is built.
        struct Case {
            const char* name;
            QByteArray name_;
            QJsonValue size;
            QString sha;
            const char* action;
            int status;
        };
        const QString digest = QString(sha256Hex(image));
        // Each row departs from an acceptable request in one point, so its status speaks for that
        // point. A size that is not a whole number is malformed and gives 422; a whole number out
        // of range gives 413. The range ends at 1 GiB = 1073741824, and the row goes one byte past
        // it.
        const QList<Case> cases {
            { "path in name", "../x.png", 10, digest, "separation", 422 },
            { "unsupported suffix", "x.psd", 10, digest, "separation", 422 },
            { "control character", "a\x01.png", 10, digest, "separation", 422 },
            { "size as text", "x.png", "10", digest, "separation", 422 },
            { "fractional size", "x.png", 10.5, digest, "separation", 422 },
            { "zero size", "x.png", 0, digest, "separation", 413 },
            { "over 1 GiB", "x.png", 1073741825.0, digest, "separation", 413 },
            { "upper-case digest", "x.png", 10, digest.toUpper(), "separation", 422 },
            { "unknown action", "x.png", 10, digest, "sharpen", 422 },
            { "apply without table", "x.png", 10, digest, "colors-apply", 422 },
        };
        for (const Case& c : cases) {
            // A new request id for each row keeps the idempotency check out of play: a repeated id
            // could be answered with a conflict instead of the status under test.
            QJsonObject request { { "request_id", newRequestId() },
                                  { "action", c.action },
                                  { "params", QJsonObject() },
                                  { "input", QJsonObject { { "name", QString::fromUtf8(c.name_) },
                                                           { "size", c.size },
                                                           { "sha256", c.sha } } } };
            QCOMPARE(call("POST", "/api/desktop-images/jobs", QJsonDocument(request).toJson(), m_alice).status,
                     c.status);
        }
        // Text that does not parse is 400, in contrast to the 422 for JSON that parses but holds a
        // wrong value.
        QCOMPARE(call("POST", "/api/desktop-images/jobs", "{not json", m_alice).status, 400);
    }

    // Jobs registered within one second still list newest first, as the task panel shows them.
    void jobsListNewestFirst()
    {
        const QByteArray image = pngImage(8, 8, 7);
        QStringList registered;
        // Prepending leaves the last registered id in front, so the list is already newest first.
        // Four jobs from the same image are possible because each has its own request id.
        for (int i = 0; i < 4; ++i)
            registered.prepend(registerJob(m_bob, "separation", { { "mode", "flat" } }, "order.png", image)
                                   .value("id")
                                   .toString());
        const CloudAnswer list = call("GET", "/api/desktop-images/jobs", {}, m_bob);
        QCOMPARE(list.status, 200);
        QStringList listed;
        for (const QJsonValue& job : list.json.value("jobs").toArray())
            listed.append(job.toObject().value("id").toString());
        QCOMPARE(listed, registered);
    }

    // Images past the explicit limits, or whose header declares far more than their bytes hold, fail at the
    // confirmation with a text that says why, before ImageMagick sees them, and leave no file behind.
    void oversizedImagesFailBeforeProcessing_data()
    {
        // Each row breaks one limit alone. 9000 x 9000 is 81 million pixels, over the 64 million
        // the message names, with both sides under 16384. 20000 x 8 is too wide but has just
        // 160000 pixels. 8000 x 7900 is 63.2 million, within both limits, so only the cut to 60000
        // bytes can make it fail.
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("keptBytes");  // 0: the whole file
        QTest::addColumn<QString>("says");
        QTest::newRow("81 Mpx in 300 KB") << 9000 << 9000 << 0 << QStringLiteral("6400 万像素");
        QTest::newRow("wider than the limit") << 20000 << 8 << 0 << QStringLiteral("16384");
        QTest::newRow("declares more than its bytes") << 8000 << 7900 << 60000 << QStringLiteral("远超其数据");
    }

    void oversizedImagesFailBeforeProcessing()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, keptBytes);
        QFETCH(QString, says);
        zoravi::test::PngFixture fixture;
        fixture.width = width;
        fixture.height = height;
        // The strongest compression together with rows of one repeated byte keeps even 81 million
        // pixels under the 400 KiB checked below, so the upload stays short.
        fixture.compressionLevel = 9;
        const QString path = m_dir.filePath("large.png");
        const QString written = zoravi::test::writePng(path, fixture, [](int, uint8_t* row, qsizetype size) {
            std::memset(row, 0xe0, size_t(size));
        });
        QVERIFY2(written.isEmpty(), qPrintable(written));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray image = file.readAll();
        QVERIFY(image.size() < 400 * 1024);
        // Cut before the registration, so the size and digest sent there match the shortened
        // bytes. The upload itself succeeds, and the failure has to come from the check at the
        // confirmation.
        if (keptBytes > 0)
            image.truncate(keptBytes);

        const QString id = registerJob(m_alice, "separation", {}, "大图.png", image).value("id").toString();
        uploadWhole(id, image);
        const CloudAnswer submitted = call("POST", "/api/desktop-images/jobs/" + id + "/submit", "{}", m_alice);
        // The request succeeds and the job fails: the reason is in the returned record, already in
        // its final state, so no polling is needed.
        QCOMPARE(submitted.status, 200);
        QCOMPARE(submitted.json.value("state").toString(), QString("failed"));
        QVERIFY2(submitted.json.value("message").toString().contains(says),
                 qPrintable(submitted.json.value("message").toString()));
        QCOMPARE(call("GET", "/api/desktop-images/jobs/" + id, {}, m_alice).json.value("state").toString(),
                 QString("failed"));
        // Neither the upload nor a work folder is left.
        const QDir cloud(m_service->config().dataDir + "/cloud");
        QVERIFY(!QFileInfo::exists(cloud.filePath("uploads/" + id)));
        // Looks for work folders by their prefix instead of expecting an empty folder, since
        // results of earlier tests are kept there.
        QCOMPARE(QDir(cloud.filePath("results")).entryList({ "run-*" }, QDir::AllEntries | QDir::Hidden), QStringList());
    }

    void cancelStopsAJobThatWaitsForItsUpload()
    {
        const QByteArray image = pngImage(16, 16, 7);
        const QString id = registerJob(m_alice, "separation", {}, "c.png", image).value("id").toString();
        QCOMPARE(call("POST", "/api/desktop-images/jobs/" + id + "/cancel", "{}", m_alice).status, 200);
        QCOMPARE(call("GET", "/api/desktop-images/jobs/" + id, {}, m_alice).json.value("state").toString(),
                 QString("cancelled"));
        // Cancelling is final for the upload as well: no new ticket is given, so the bytes can no
        // longer be sent.
        QCOMPARE(call("POST", "/api/desktop-images/jobs/" + id + "/upload-ticket", "{}", m_alice).status, 409);
    }

    // A restart keeps what was confirmed: the upload continues where it stood and is still verified as a whole,
    // and a job that was accepted but not processed is processed by the next run.
    void restartKeepsUploadsAndAcceptedJobs()
    {
        const QByteArray image = pngImage(90, 70, 11);
        const QString id = registerJob(m_alice, "separation", {}, "restart.png", image).value("id").toString();
        QJsonObject ticket = call("POST", "/api/desktop-images/jobs/" + id + "/upload-ticket", "{}", m_alice).json;
        // A first piece of 1000 bytes leaves the upload unfinished when the service stops.
        QCOMPARE(patch(ticket, 0, image.left(1000)).status, 204);

        restartService();
        // The new run may listen on another port and the ticket carries the full url, so it is
        // asked for again.
        ticket = call("POST", "/api/desktop-images/jobs/" + id + "/upload-ticket", "{}", m_alice).json;
        QCOMPARE(head(ticket).offset, QByteArray("1000"));
        // This piece completes a file whose first 1000 bytes came in the previous run, so the
        // digest must be taken over the stored bytes and these together.
        const CloudAnswer last = patch(ticket, 1000, image.mid(1000));
        QCOMPARE(last.status, 204);
        QCOMPARE(last.complete, QByteArray("true"));

        // Accepted but not yet processed when the service stopped.
        QVERIFY(m_service->store().exec("UPDATE cloud_jobs SET state = 'queued' WHERE id = ?", { id }));
        restartService();
        QCOMPARE(waitForFinalState(id, m_alice).value("state").toString(), QString("completed"));
    }

private:
    void restartService()
    {
        // Copied before the reset, because the configuration is read from the service that is
        // about to be destroyed. The data folder stays the same, and this is what makes it a
        // restart.
        ServiceConfig config = m_service->config();
        config.port = 0;
        // The old service must be gone first. Assigning the new one directly would construct it
        // while the old one still had the same data folder in use.
        m_service.reset();
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open() && m_service->listen(), qPrintable(m_service->error()));
    }

    // Id128 gives 32 hexadecimal digits without braces or dashes.
    static QString newRequestId() { return QUuid::createUuid().toString(QUuid::Id128); }

    // Size and digest are computed from the bytes given here, and nothing ties a later upload to
    // them: a test can register one file and send another. Each call makes a new request id, so
    // two calls with equal arguments describe two jobs.
    QByteArray jobBody(const char* action, const QJsonObject& params, const QString& name, const QByteArray& bytes)
    {
        return QJsonDocument(QJsonObject { { "request_id", newRequestId() },
                                           { "action", action },
                                           { "params", params },
                                           { "input", QJsonObject { { "name", name },
                                                                    { "size", bytes.size() },
                                                                    { "sha256", QString(sha256Hex(bytes)) } } } })
            .toJson(QJsonDocument::Compact);
    }

    QJsonObject registerJob(const QByteArray& token, const char* action, const QJsonObject& params, const QString& name,
                            const QByteArray& bytes)
    {
        const CloudAnswer answer = call("POST", "/api/desktop-images/jobs", jobBody(action, params, name, bytes), token);
        // A refused registration is logged and its JSON still returned. The id is then normally
        // empty, and the caller fails at a later step, with this warning to explain it.
        if (answer.status != 200)
            qWarning() << "registration answered" << answer.status << answer.body;
        return answer.json;
    }

    // Sends whatever the service does not hold yet, starting from the offset it reports, so it
    // serves a fresh, a partial and a complete upload alike. It asks for the ticket with alice's
    // token, so it works for her jobs alone.
    void uploadWhole(const QString& id, const QByteArray& bytes)
    {
        const QJsonObject ticket = call("POST", "/api/desktop-images/jobs/" + id + "/upload-ticket", "{}", m_alice).json;
        qint64 offset = head(ticket).offset.toLongLong();
        while (offset < bytes.size()) {
            // Pieces of 40000 bytes make even small images travel in several steps where they are
            // larger: 100000 bytes go out at offsets 0, 40000 and 80000, the last with 20000.
            const CloudAnswer answer = patch(ticket, offset, bytes.mid(offset, 40000));
            // A failed comparison returns from this helper, which also keeps a refused piece from
            // being sent again without end.
            QCOMPARE(answer.status, 204);
            offset = answer.offset.toLongLong();
        }
        QCOMPARE(head(ticket).complete, QByteArray("true"));
    }

    // Returns the last record seen, also when time runs out, so the caller's comparison then shows
    // the state in which the job was stuck. An answer without a state, such as an error, ends the
    // loop at once.
    QJsonObject waitForFinalState(const QString& id, const QByteArray& token)
    {
        QJsonObject record;
        QDeadlineTimer deadline(zoravi::test::HangGuardMs);
        while (!deadline.hasExpired()) {
            record = call("GET", "/api/desktop-images/jobs/" + id, {}, token).json;
            const QString state = record.value("state").toString();
            if (state != "queued" && state != "running" && state != "uploading")
                break;
            // Waiting this way keeps events flowing, where a plain sleep would block everything
            // that runs on this thread.
            QTest::qWait(50);
        }
        return record;
    }

    // The one place where requests are sent and read. A custom request lets HEAD, PATCH, DELETE
    // and the rest take the same path, each with a body that may be empty.
    CloudAnswer send(QNetworkRequest request, const QByteArray& method, const QByteArray& body)
    {
        QNetworkReply* reply = m_manager.sendCustomRequest(request, method, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A reply that had already finished before the spy was attached would not signal again,
        // and the wait would last for the whole guard time.
        if (!reply->isFinished())
            finished.wait(zoravi::test::HangGuardMs);
        CloudAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.json = QJsonDocument::fromJson(answer.body).object();
        answer.offset = reply->rawHeader("Upload-Offset");
        answer.complete = reply->rawHeader("Upload-Complete");
        // Everything needed has been copied and none of the reply's own signals is being handled
        // here, so it can be deleted directly.
        delete reply;
        return answer;
    }

    // For requests made as a user, with an account token. The content type is a parameter so that
    // the registration test can send types that must be refused.
    CloudAnswer call(const QByteArray& method, const QString& path, const QByteArray& body, const QByteArray& token,
                     const QByteArray& contentType = "application/json")
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port()) + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        request.setRawHeader("Authorization", "Bearer " + token);
        return send(request, method, body);
    }

    // For file transfers: the address comes from the service's own answer and the bearer is the
    // ticket, not the account token. Upload tickets and entries of the download list both have
    // these two members, so one function serves both.
    CloudAnswer withTicket(const QJsonObject& ticket, const QByteArray& method, const QByteArray& body,
                           const QList<QPair<QByteArray, QByteArray>>& headers)
    {
        QNetworkRequest request(QUrl(ticket.value("url").toString()));
        request.setRawHeader("Authorization", "Bearer " + ticket.value("ticket").toString().toLatin1());
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        return send(request, method, body);
    }

    // A HEAD answer has no body, so what is held is read from the offset and complete headers.
    CloudAnswer head(const QJsonObject& ticket) { return withTicket(ticket, "HEAD", {}, {}); }
    CloudAnswer fetch(const QJsonObject& file) { return withTicket(file, "GET", {}, {}); }
    // The offset states where the piece begins. The service accepts it when it equals the number
    // of bytes held, so a caller has to continue from the last offset it was told.
    CloudAnswer patch(const QJsonObject& ticket, qint64 offset, const QByteArray& piece)
    {
        return withTicket(ticket, "PATCH", piece,
                          { { "Upload-Offset", QByteArray::number(offset) },
                            { "Content-Type", "application/octet-stream" } });
    }

    QTemporaryDir m_dir;
    // Replaced by restartService, so a test must not keep references to the service or its stores
    // across a restart. The folder is declared before it and therefore outlives it.
    std::unique_ptr<HttpService> m_service;
    // Both tokens are issued once in initTestCase and used for the whole run, so they have to
    // remain valid when the service is restarted.
    QByteArray m_alice;
    QByteArray m_bob;
    QNetworkAccessManager m_manager;
};

ZORAVI_TEST_GUILESS_MAIN(TestCloudApi)
#include "tst_cloud_api.moc"
