// The object-store fallback: uploads and ranged downloads through the real service's object store on 127.0.0.1,
// an upload stopped after a part and resumed at the next one, and a scripted store for retries, replies and
// ranges the real one does not produce on purpose.
#include "byte_sizes.h"
#include "service_thread.h"
#include "stream_fixture.h"

#include "service/routes/object_store.h"
#include "support/continuous_tone.h"
#include "support/loopback_http_server.h"
#include "support/test_main.h"
#include "transfer/link/cloud_link.h"
#include "transfer/link/sealing.h"
#include "transfer/payload/plain_payload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::LoopbackHttpServer;
using zoravi::test::ServiceThread;
using zoravi::test::MiB;
using zoravi::test::cancelFlag;

namespace {

// A full sealed frame in the stored object: one MiB of payload and 40 bytes that sealing adds,
// 1048616 in all. Frame n starts at n * FrameBytes, which the range headers and the flipped byte
// below rely on. The last frame may be shorter, but it carries the same 40 bytes.
constexpr qint64 FrameBytes = MiB + 40;

// Fills the buffer row by row, 4096 * 4 = 16384 bytes at a time, and cuts the last row to what is
// left: 20000 bytes are one full row and 3616 bytes of the next. The same size and seed give the
// same bytes; size 0 gives an empty array.
QByteArray photoBytes(qint64 size, quint32 seed)
{
    // The buffer starts uninitialized, so the loop has to cover every byte up to size.
    QByteArray bytes(size, Qt::Uninitialized);
    constexpr int width = 4096;
    std::vector<uint8_t> row(width * 4);
    for (qint64 at = 0, y = 0; at < size; ++y) {
        zoravi::test::fillContinuousTone(int(y), row.data(), width, 4, seed);
        const qint64 n = std::min<qint64>(qint64(row.size()), size - at);
        std::memcpy(bytes.data() + at, row.data(), std::size_t(n));
        at += n;
    }
    return bytes;
}

// The object the sender uploads for bytes: frames back to back.
QByteArray objectOf(const File& file, const QByteArray& bytes)
{
    QByteArray object;
    qint64 offset = 0;
    // The body runs once even for empty bytes, so an empty payload still has one frame, sealed
    // around an empty block and 40 bytes long. Each frame is sealed with its payload offset, not
    // its place in the object.
    do {
        const QByteArray block = bytes.mid(offset, MiB);
        object += sealChunk(file.secret, file.id, offset, block);
        offset += block.size();
    } while (offset < bytes.size());
    return object;
}

// The header for a run of whole frames. rangeHeader(8) is "bytes=8388928-16777855": the end is
// inclusive, hence the - 1. With frames 0 the end is left open, the form expected for the last
// range of an object.
QByteArray rangeHeader(qint64 firstFrame, qint64 frames = 8)
{
    const qint64 start = firstFrame * FrameBytes;
    return "bytes=" + QByteArray::number(start) + '-' + (frames > 0 ? QByteArray::number(start + frames * FrameBytes - 1) : QByteArray());
}

// The bytes a "bytes=first-[last]" header asks for.
QByteArray askedRange(const QByteArray& object, const QByteArray& header)
{
    // mid(6) drops "bytes=". An open end leaves the second bound empty and stands for the object's
    // last byte; because both bounds are inclusive, the length is last - first + 1.
    const QList<QByteArray> bounds = header.mid(6).split('-');
    const qint64 first = bounds.value(0).toLongLong();
    const qint64 last = bounds.value(1).isEmpty() ? object.size() - 1 : bounds.value(1).toLongLong();
    return object.mid(first, last - first + 1);
}

// Only a stalling store is meant to meet the idle limit. Elsewhere the limit is a cap on work that a loaded machine
// stretches (a missed tick reads as seconds of silence), so it is generous there.
int idleLimit(const QString& mode, int stallMs)
{
    return mode == QLatin1String("stall") ? stallMs : 60000;
}

// An idle clock on which each look comes stepMs after the one before: a reply that brings nothing between two looks
// has been silent for stepMs, however fast the machine is.
IdleClock leapingClock(qint64 stepMs)
{
    // Shared, so that copies of the returned function go on counting together instead of each
    // starting at 0. fetch_add gives the value before the step, so stepMs is added again: with
    // 1001 the looks read 1001, 2002, 3003. Atomic, as looks may come from several threads.
    auto now = std::make_shared<std::atomic<qint64>>(0);
    return [now, stepMs] { return now->fetch_add(stepMs) + stepMs; };
}

// An idle clock that stands still for every thread until it is armed. The first thread to look at it after each
// arming is the one armed for: each of its looks comes stepMs after the one before, so whenever it took the time it
// last heard something, its next look finds it silent for longer than stepMs. Armed only when the stalled range is
// all that is left, the leap cannot reach a live range, nor be missed because the stalled one looked too late.
class ArmedLeapingClock {
public:
    // The state is held by shared pointer and clock() captures a copy, so a clock handed to a
    // download stays valid even if this object goes first.
    explicit ArmedLeapingClock(qint64 stepMs) : m_state(std::make_shared<State>(stepMs)) {}
    void arm() { ++m_state->armed; }
    // How many times the clock was armed, which the caller compares with the stalls it has seen so
    // that each stall arms it once.
    int armed() const { return m_state->armed; }
    IdleClock clock() const
    {
        return [state = m_state] { return state->look(); };
    }

private:
    struct State {
        explicit State(qint64 step) : stepMs(step) {}
        qint64 look()
        {
            // Per thread: a thread that started later (a pool's threads are new for each attempt) is not armed.
            struct Own {
                const State* clock = nullptr;
                qint64 now = 0;
            };
            // One record for each thread, kept between looks. It names the clock it was taken for,
            // so a thread armed on one clock is not taken as armed on another.
            thread_local Own own;
            if (own.clock != this) {
                // armed counts the permits handed out and given those taken. A thread takes one by
                // moving given up by one; the exchange lets just one of two racing threads
                // succeed. A thread without a permit reads 0 and tries again at its next look.
                int taken = given.load();
                if (taken >= armed.load() || !given.compare_exchange_strong(taken, taken + 1))
                    return 0;
                // From here on this thread keeps its permit for this clock. Its time starts at 0,
                // so its first armed look already reads stepMs and the next 2 * stepMs.
                own = { this, 0 };
            }
            return own.now += stepMs;
        }
        const qint64 stepMs;
        std::atomic<int> armed { 0 };
        std::atomic<int> given { 0 };
    };
    std::shared_ptr<State> m_state;
};

// The timing of a single-request download: a stalling store meets the limit on the leaping clock, a live one never
// meets the generous limit on the real clock.
CloudTiming singleRequestTiming(const QString& mode)
{
    // The step is one more than the limit: two looks in a row are 1001 ms apart against 1000
    // allowed, so the stall is found without waiting a real second.
    if (mode == QLatin1String("stall"))
        return CloudTiming { 1000, {}, leapingClock(1001) };
    // The stalling mode has returned above, so the 0 is not used and the limit is 60000 ms.
    return CloudTiming { idleLimit(mode, 0), {} };
}

// Records what a transfer reports. The callback holds a pointer to this object, so the object has
// to outlive the transfer it is passed to.
struct Sent {
    QList<qint64> offsets;
    QStringList texts;
    LinkProgress callback(const CancelFlag& stopAfterFirst = {})
    {
        // With a flag given, the very first report sets it, and the transfer finds itself
        // cancelled when it next looks. The default flag is null and leaves the transfer alone.
        return [this, stopAfterFirst](long long offset, const QString& text) {
            offsets.append(offset);
            texts.append(text);
            if (stopAfterFirst)
                stopAfterFirst->store(true);
        };
    }
};

}  // namespace

// Each test uses either the real service on a thread of its own or a scripted loopback server, and
// drives sendCloud and receiveCloud against it. The store's side is judged by the requests it
// recorded, the client's by the result, the progress offsets and the checkpoint left on disk. The
// files all lie in one temporary folder, so tests that share a path clear or overwrite it first
// where old content would matter.
class CloudLinkTest : public QObject {
    Q_OBJECT

private:
    // Writes a source file and prepares it as the sender would. The content depends on the size
    // alone, so a repeated size gives the same payload. If the file cannot be written, a default
    // File comes back and *bytes is left as it was.
    File prepare(const QString& id, qint64 size, QByteArray* bytes = nullptr)
    {
        const QByteArray content = photoBytes(size, quint32(size % 1000 + 3));
        // The name takes six digits of the id, so ids that begin alike share one source file. The
        // rows of throughTheService do, each overwriting the one before it. The Chinese name and
        // the blank take the path through non-ASCII handling.
        const QString path = m_dir.filePath(QStringLiteral("source/%1 色卡.tif").arg(id.left(6)));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size())
            return {};
        // Closed first, so that buffered bytes are on disk when prepareFile looks at the path.
        out.close();
        File file = prepareFile(path, id, cancelFlag());
        // The key is fixed and set after prepareFile, so the frames made by objectOf and those the
        // client seals or opens use the same one.
        file.secret = QByteArray(32, '\x42');
        if (bytes)
            *bytes = content;
        return file;
    }

    // A prepared file and the object a store holds for it: in mode "extra" with a byte after the last frame, in
    // mode "flip" with one bit flipped in frame flippedFrame.
    File storedObject(const QString& mode, const QString& id, qint64 size, qint64 flippedFrame, QByteArray& bytes,
                      QByteArray& object)
    {
        // bytes stays the untouched payload while object gets the damage, so a test can still tell
        // what a correct download must yield.
        const File file = prepare(id, size, &bytes);
        object = objectOf(file, bytes);
        if (mode == QLatin1String("extra"))
            object += "!";
        // Byte 500 of the frame: for frame 2 that is index 2 * 1048616 + 500 = 2097732. The xor
        // changes exactly one bit, and the length stays right, so nothing but opening the frame
        // can show the damage.
        if (mode == QLatin1String("flip"))
            object[flippedFrame * FrameBytes + 500] = char(object[flippedFrame * FrameBytes + 500] ^ 0x10);
        return file;
    }

    // Asked for twice with the same name, this gives the same folder, with whatever an earlier run
    // left in it. Tests of resuming need that; the others pick a name of their own.
    QString receiveFolder(const QString& name)
    {
        const QString folder = m_dir.filePath(QStringLiteral("received/") + name);
        QDir().mkpath(folder);
        return folder;
    }

    // A file that cannot be opened reads as empty, just like an empty file, so the callers check
    // the transfer's result before comparing contents.
    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The grant is issued inside service.call, which passes the running service to the lambda, for
    // user 0 as the uploader. downloadUrl asks as user 1, so a round trip covers two different
    // users.
    QJsonObject uploadGrant(ServiceThread& service, const QString& id)
    {
        const qint64 user = service.user(0);
        return service.call([&](service::HttpService& running) {
            return service::objectStore(&running)->issueUploadGrant(user, id);
        });
    }

    // Bucket and key come from the upload grant, so the URL names the object that grant was for.
    QUrl downloadUrl(ServiceThread& service, const QJsonObject& grant)
    {
        const qint64 user = service.user(1);
        return service.call([&](service::HttpService& running) {
            return service::objectStore(&running)->issueDownloadUrl(user, grant.value("bucket").toString(),
                                                                    grant.value("key").toString());
        });
    }

    // A scripted store's upload grant.
    QJsonObject scriptedGrant(const LoopbackHttpServer& server) const
    {
        // The bucket "b" and key "k" come back in the request paths the tests expect, the key as
        // its base64 form "aw==". The token is looked for in the authorization header.
        return QJsonObject { { "upload_host", QStringLiteral("http://127.0.0.1:%1").arg(server.port()) },
                             { "bucket", "b" }, { "key", "k" }, { "token", "secret-token" } };
    }

    // Holds every source, checkpoint and received file of the run and is removed with the test
    // object.
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Qt Test calls initTestCase before the first test, so the variable is set before any
        // transfer starts, and the settings path lies in the temporary folder.
        qputenv("ZORAVI_TRANSFER_SETTINGS", m_dir.filePath(QStringLiteral("settings/transfer.ini")).toUtf8());
    }

    void uploadHostRule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowLoopbackHttp");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("store host") << "https://z1" + uploadHostSuffix() << false << true;
        // mid(1) drops the suffix's first character, so the host still ends much like a store host
        // but lacks the start of the suffix.
        QTest::newRow("suffix glued to another name") << "https://evil" + uploadHostSuffix().mid(1) << false << false;
        QTest::newRow("suffix in the middle") << "https://a" + uploadHostSuffix() + ".example.com" << false << false;
        QTest::newRow("with a path") << "https://z1" + uploadHostSuffix() + "/x" << false << false;
        // Even a bare "/" is refused: the grant's host is a base to which request paths are added,
        // not a URL with a path of its own.
        QTest::newRow("with a slash") << "https://z1" + uploadHostSuffix() + "/" << false << false;
        QTest::newRow("with user info") << "https://u:p@z1" + uploadHostSuffix() << false << false;
        QTest::newRow("plain http") << "http://z1" + uploadHostSuffix() << false << false;
        QTest::newRow("loopback http, allowed") << "http://127.0.0.1:8080" << true << true;
        QTest::newRow("loopback http, not allowed") << "http://127.0.0.1:8080" << false << false;
        QTest::newRow("other loopback name") << "http://localhost:8080" << true << false;
        QTest::newRow("with a query") << "https://z1" + uploadHostSuffix() + "?x" << false << false;
        QTest::newRow("with a fragment") << "https://z1" + uploadHostSuffix() + "#x" << false << false;
        // The port is empty here and 47800 is the query, though the text looks like a host and
        // port at a glance.
        QTest::newRow("loopback with an empty port and a query") << "http://127.0.0.1:?47800" << true << false;
        QTest::newRow("loopback with a path") << "http://127.0.0.1:8080/x" << true << false;
    }

    void uploadHostRule()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowLoopbackHttp);
        QFETCH(bool, accepted);
        QCOMPARE(isAcceptableUploadHost(QUrl(url), allowLoopbackHttp), accepted);
    }

    // Three calls that must fail before the network is touched; the one count of requests after
    // them covers all three.
    void refusedBeforeAnyRequest()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        File file = prepare(QStringLiteral("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"), 1000);
        QJsonObject grant = scriptedGrant(server);
        const QString checkpoint = m_dir.filePath(QStringLiteral("refused.json"));
        // The grant is sound, but its http host is not accepted while the last argument is false.
        QCOMPARE(sendCloud(file, grant, checkpoint, cancelFlag(), [](long long, const QString&) {}, false).message,
                 QStringLiteral("上传授权无效或源文件已改变"));
        // Loopback is allowed from here on, so the empty token is the one thing wrong with this
        // call.
        grant.insert("token", "");
        QCOMPARE(sendCloud(file, grant, checkpoint, cancelFlag(), [](long long, const QString&) {}, true).message,
                 QStringLiteral("上传授权无效或源文件已改变"));
        // A fresh grant, since the one above lost its token.
        grant = scriptedGrant(server);
        File huge = file;
        huge.size = cloudMaxPayload + 1;
        // The size check needs an unchanged source first; an oversized File is refused before a request either way.
        const Result tooLarge = sendCloud(huge, grant, checkpoint, cancelFlag(), [](long long, const QString&) {}, true);
        QVERIFY(!tooLarge.ok);
        QCOMPARE(server.requests().size(), 0);
        // A part carries up to 8 MiB of payload, so 10000 parts at the largest size put that size
        // above 9999 * 8 MiB and at no more than 10000 * 8 MiB. An empty payload still counts as
        // one part, and one byte past 8 MiB needs a second.
        QCOMPARE(cloudPartCount(cloudMaxPayload), 10000);
        QCOMPARE(cloudPartCount(0), 1);
        QCOMPARE(cloudPartCount(8 * MiB), 1);
        QCOMPARE(cloudPartCount(8 * MiB + 1), 2);
        // The bucket is percent-encoded with its slash as %2F, so it cannot add a path segment,
        // and é becomes its two UTF-8 bytes C3 A9. The key is base64 of its UTF-8 bytes: E9 94 AE
        // gives "6ZSu".
        QCOMPARE(cloudInitiateUrl(QStringLiteral("https://h"), QStringLiteral("b k/é"), QStringLiteral("键")).toString(QUrl::FullyEncoded),
                 QStringLiteral("https://h/buckets/b%20k%2F%C3%A9/objects/6ZSu/uploads"));
    }

    void throughTheService_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("parts");
        // An empty payload still sends one part, holding one frame of 40 bytes.
        QTest::newRow("empty") << qint64(0) << 1;
        QTest::newRow("one part of 8 full frames") << 8 * MiB << 1;
        // The second part is a single frame of 1 + 40 = 41 bytes. Arithmetic binds tighter than
        // <<, so the row gets the size 8 * MiB + 1 and then the count 2.
        QTest::newRow("a second part of one byte") << 8 * MiB + 1 << 2;
        // Downloaded by ranges of 8 frames, several at once; the last range is 2 frames, one of them short.
        QTest::newRow("six ranges") << 41 * MiB + 3 << 6;
    }

    void throughTheService()
    {
        QFETCH(qint64, size);
        QFETCH(int, parts);
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        // The size in hexadecimal, filled with 'c' on the left to 32 digits: 8 MiB gives 26 times
        // 'c' and "800000". Every row gets an id of its own.
        const QString id = QStringLiteral("%1").arg(size, 32, 16, QLatin1Char('c'));
        QByteArray bytes;
        const File file = prepare(id, size, &bytes);
        QVERIFY(file.error.isEmpty() && file.size == size);
        const QJsonObject grant = uploadGrant(service, id);
        const QString checkpoint = m_dir.filePath(id + QStringLiteral(".upload.json"));
        Sent sent;
        const Result uploaded = sendCloud(file, grant, checkpoint, cancelFlag(), sent.callback(), true);
        QVERIFY2(uploaded.ok, qPrintable(uploaded.message));
        // Progress is reported once for each part, with the payload offset reached, so the last
        // report equals the payload size and not the longer object size.
        QCOMPARE(sent.offsets.size(), parts);
        QCOMPARE(sent.offsets.last(), size);
        // A completed upload removes its checkpoint; left behind, it would offer an upload that no
        // longer exists for resuming.
        QVERIFY(!QFile::exists(checkpoint));
        // Count and size in one number; six parts need more than an int.
        const qint64 stored = service.call([](service::HttpService& running) {
            // The service is new for each row, so the table holds this upload's parts alone.
            QSqlQuery query = running.store().prepare("SELECT COUNT(*), SUM(size) FROM store_parts");
            // The largest sum here is 42993299, far below 1000000000, so it cannot spill into the
            // count: six parts read 6042993299. A failed query gives -1, which no expected value
            // equals.
            return running.store().exec(query) && query.next()
                       ? query.value(0).toLongLong() * 1000000000 + query.value(1).toLongLong()
                       : qint64(-1);
        });
        // The division rounds up to the number of frames, and max keeps one for the empty payload.
        // For 41 MiB + 3 that is 42 frames, so 42 * 40 = 1680 bytes on top of the payload.
        const qint64 objectSize = size + 40 * std::max<qint64>(1, (size + MiB - 1) / MiB);
        QCOMPARE(stored, qint64(parts) * 1000000000 + objectSize);

        const QUrl url = downloadUrl(service, grant);
        QVERIFY(url.isValid());
        Sent received;
        const QString folder = receiveFolder(id);
        const Result got = receiveCloud(file, url, folder, cancelFlag(), received.callback(), true);
        QVERIFY2(got.ok, qPrintable(got.message));
        QVERIFY(readAll(got.result) == bytes);
        // Checking the whole file comes after the last frame is written, so its text must be the
        // last one reported.
        QCOMPARE(received.texts.last(), QStringLiteral("正在校验"));
    }

    void uploadStoppedAfterAPartResumesAtTheNext()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        const QString id = QStringLiteral("5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e");
        QByteArray bytes;
        // 19 MiB + 17 bytes make three parts: 8 MiB, 8 MiB and 3 MiB + 17.
        const File file = prepare(id, 2 * 8 * MiB + 3 * MiB + 17, &bytes);
        const QJsonObject grant = uploadGrant(service, id);
        const QString checkpoint = m_dir.filePath(QStringLiteral("resume.upload.json"));

        // Stopped right after the first part went up.
        const CancelFlag cancel = cancelFlag();
        Sent first;
        // The callback gets the same flag the upload watches. It is set within the report of part
        // 1, so part 2 must not go up.
        const Result stopped = sendCloud(file, grant, checkpoint, cancel, first.callback(cancel), true);
        QCOMPARE(stopped.message, QStringLiteral("已暂停或取消"));
        QCOMPARE(stopped.kind, FailureKind::Cancelled);
        // One report alone: a second offset would mean that the upload went on after the flag was
        // set.
        QCOMPARE(first.offsets, QList<qint64> { 8 * MiB });
        const QJsonObject saved = QJsonDocument::fromJson(readAll(checkpoint)).object();
        QCOMPARE(saved.value("key").toString(), grant.value("key").toString());
        QCOMPARE(saved.value("parts").toArray().size(), 1);
        QCOMPARE(saved.value("parts").toArray().first().toObject().value("partNumber").toInt(), 1);
        // Parsing the file and writing it again in compact form must give the same bytes, so the
        // file holds one complete JSON object and nothing after it.
        QCOMPARE(readAll(checkpoint), QJsonDocument(saved).toJson(QJsonDocument::Compact));

        // The next run sends parts 2 and 3 of the same upload, never part 1 again.
        Sent second;
        // The cancel flag stays set once used, so the next run needs a new one; the grant and the
        // checkpoint path are the same as before.
        const Result resumed = sendCloud(file, grant, checkpoint, cancelFlag(), second.callback(), true);
        QVERIFY2(resumed.ok, qPrintable(resumed.message));
        // The first report is already 16 MiB, the end of part 2. A repeated part 1 would have
        // added 8 MiB in front.
        QCOMPARE(second.offsets, (QList<qint64> { 16 * MiB, file.size }));
        const Result got = receiveCloud(file, downloadUrl(service, grant), receiveFolder(QStringLiteral("resume")), cancelFlag(),
                                        [](long long, const QString&) {}, true);
        QVERIFY2(got.ok, qPrintable(got.message));
        QVERIFY(readAll(got.result) == bytes);
    }

    // Stopped once the last part went up, before the upload is completed: a cancel, not a failure to retry.
    void uploadStoppedAfterTheLastPartIsACancel()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        const QString id = QStringLiteral("5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f");
        // Less than 8 MiB is one part, so stopping after the first report is stopping after the
        // last part.
        const File file = prepare(id, 3 * MiB + 17);
        const QJsonObject grant = uploadGrant(service, id);
        const CancelFlag cancel = cancelFlag();
        Sent sent;
        const Result stopped = sendCloud(file, grant, m_dir.filePath(QStringLiteral("last.upload.json")), cancel,
                                         sent.callback(cancel), true);
        QCOMPARE(sent.offsets, QList<qint64> { file.size });
        QVERIFY(!stopped.ok);
        // The kind is what separates a stop from a failure: all parts are up, yet the result must
        // not look like a broken completion.
        QCOMPARE(stopped.kind, FailureKind::Cancelled);
    }

    // A checkpoint is read back with the rules the store's fresh replies pass (written by an older version, or
    // changed on disk since): one that breaks them is taken as absent, and the upload starts over.
    void tamperedCheckpointStartsTheUploadOver_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("resumed");
        // The control row: with no field named, the checkpoint is written back unchanged and must
        // be resumed, which shows that the rewriting itself does not spoil it.
        QTest::newRow("intact") << QString() << QJsonValue() << true;
        QTest::newRow("etag with a blank") << "etag" << QJsonValue("e 1") << false;
        QTest::newRow("etag with a line feed") << "etag" << QJsonValue("e1\n") << false;
        // One past the length that is still taken: checkpointHoldsOnlyCheckedReplies has an etag
        // of 64 that is kept.
        QTest::newRow("etag of 65") << "etag" << QJsonValue(QString(65, u'e')) << false;
        QTest::newRow("etag not text") << "etag" << QJsonValue(7) << false;
        // The first entry in the list has to be part 1; a list that starts at 2 leaves a gap.
        QTest::newRow("part numbered 2") << "partNumber" << QJsonValue(2) << false;
        QTest::newRow("part that is not an object") << "part" << QJsonValue("e1") << false;
        QTest::newRow("upload id with a slash") << "id" << QJsonValue("../up") << false;
    }

    void tamperedCheckpointStartsTheUploadOver()
    {
        QFETCH(QString, field);
        QFETCH(QJsonValue, value);
        QFETCH(bool, resumed);
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        const QString id = QStringLiteral("7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a");
        QByteArray bytes;
        // 13 MiB + 3 bytes make two parts, so stopping after the first leaves one entry to tamper
        // with and one part still to send.
        const File file = prepare(id, 8 * MiB + 5 * MiB + 3, &bytes);
        const QJsonObject grant = uploadGrant(service, id);
        const QString checkpoint = m_dir.filePath(QStringLiteral("tampered.upload.json"));
        // The rows share this path. A row that failed midway would leave its checkpoint for the
        // next one, which would then resume instead of starting from part 1.
        QFile::remove(checkpoint);
        const CancelFlag cancel = cancelFlag();
        Sent first;
        QCOMPARE(sendCloud(file, grant, checkpoint, cancel, first.callback(cancel), true).message,
                 QStringLiteral("已暂停或取消"));

        QJsonObject saved = QJsonDocument::fromJson(readAll(checkpoint)).object();
        QJsonArray parts = saved.value("parts").toArray();
        QCOMPARE(parts.size(), 1);
        QJsonObject part = parts.first().toObject();
        // The names reach three levels: "id" is replaced in the checkpoint itself, "part" replaces
        // the whole entry, and any other name is a field inside that entry.
        if (field == QLatin1String("id")) {
            saved.insert("id", value);
        } else if (field == QLatin1String("part")) {
            parts.replace(0, value);
        } else if (!field.isEmpty()) {
            part.insert(field, value);
            parts.replace(0, part);
        }
        // parts and part are copies, so a change counts only once it has been put back into the
        // object that holds it.
        saved.insert("parts", parts);
        QFile out(checkpoint);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QJsonDocument(saved).toJson(QJsonDocument::Compact));
        out.close();

        Sent second;
        const Result uploaded = sendCloud(file, grant, checkpoint, cancelFlag(), second.callback(), true);
        QVERIFY2(uploaded.ok, qPrintable(uploaded.message));
        // Resumed, the run reports just the end of part 2; started over, it reports 8 MiB first.
        // This is how the test sees whether the checkpoint was believed. The upload has to succeed
        // in both cases.
        QCOMPARE(second.offsets, resumed ? QList<qint64> { file.size } : (QList<qint64> { 8 * MiB, file.size }));
        QVERIFY(!QFile::exists(checkpoint));
        // All rows use the same file id, so each gets a folder of its own and cannot pick up what
        // another row received.
        const Result got = receiveCloud(file, downloadUrl(service, grant), receiveFolder(QStringLiteral("tampered-") + QTest::currentDataTag()),
                                        cancelFlag(), [](long long, const QString&) {}, true);
        QVERIFY2(got.ok, qPrintable(got.message));
        QVERIFY(readAll(got.result) == bytes);
    }

    void retriesByStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("attempts");
        // 403 and 404 are final answers: asking again would not change them, so there is one
        // attempt. The timeout, throttling and server errors below are tried three times.
        QTest::newRow("403") << 403 << 1;
        QTest::newRow("404") << 404 << 1;
        QTest::newRow("408") << 408 << 3;
        QTest::newRow("429") << 429 << 3;
        QTest::newRow("503") << 503 << 3;
        // A redirect counts as a failed attempt and the same address is asked again, so the store
        // sees three requests.
        QTest::newRow("redirect, not followed") << 302 << 3;
    }

    void retriesByStatus()
    {
        QFETCH(int, status);
        QFETCH(int, attempts);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        // The handler gives every request the same answer, so the upload never gets past its first
        // step and the number of requests is the number of attempts.
        server.setHandler([status](const HttpRequest&) {
            HttpResponse response = HttpResponse::json(status, "{}");
            if (status == 302)
                response.headers.append(qMakePair(QByteArray("Location"), QByteArray("http://127.0.0.1:1/elsewhere")));
            return response;
        });
        const File file = prepare(QStringLiteral("b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2"), 100);
        const Result result = sendCloud(file, scriptedGrant(server), m_dir.filePath(QStringLiteral("retry.json")), cancelFlag(),
                                        [](long long, const QString&) {}, true);
        QCOMPARE(result.message, QStringLiteral("无法建立中转上传"));
        QCOMPARE(server.requests().size(), attempts);
        const HttpRequest& first = server.requests().first();
        // The key "k" is the byte 6B, in base64 "aw==", and stands in the path with its padding.
        QCOMPARE(first.path, QByteArray("/buckets/b/objects/aw==/uploads"));
        QCOMPARE(first.headers.value("authorization"), QByteArray("UpToken secret-token"));
        QCOMPARE(first.headers.value("cache-control"), QByteArray("no-store"));
        QVERIFY(first.headers.value("referer").endsWith('/'));
    }

    // A part goes over a socket of its own; its answers are retried as every store request's are.
    void partRetriesByStatus_data()
    {
        QTest::addColumn<QList<int>>("answers");  // to the part's PUTs in turn; 0: the connection closed unanswered
        QTest::addColumn<bool>("ok");
        QTest::newRow("503 twice, then accepted") << QList<int> { 503, 503, 200 } << true;
        QTest::newRow("closed unanswered, then accepted") << QList<int> { 0, 200 } << true;
        QTest::newRow("429, then accepted") << QList<int> { 429, 200 } << true;
        // A final answer ends the upload at the first PUT, so the list has one entry. The rows
        // that fail after retries list three, the full number of attempts.
        QTest::newRow("403 is final") << QList<int> { 403 } << false;
        QTest::newRow("redirect, not followed") << QList<int> { 307, 307, 307 } << false;
        QTest::newRow("closed unanswered three times") << QList<int> { 0, 0, 0 } << false;
    }

    void partRetriesByStatus()
    {
        QFETCH(QList<int>, answers);
        QFETCH(bool, ok);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        QList<QByteArray> bodies;
        server.setHandler([&](const HttpRequest& request) {
            if (request.method == "POST" && request.path.endsWith("/uploads"))
                return HttpResponse::json(200, R"({"uploadId":"up-1_A","expireAt":4102444800})");
            // What is neither the start nor a part is the completion, answered with the key of the
            // grant so that it is accepted.
            if (request.method != "PUT")
                return HttpResponse::json(200, R"({"key":"k"})");
            bodies.append(request.body);
            // bodies already holds this request, so the first PUT takes answers[0]. A PUT beyond
            // the list would get 500, and the comparison of the two sizes further down would show
            // it.
            const int status = answers.value(bodies.size() - 1, 500);
            if (status == 0)
                return HttpResponse::dropped();
            HttpResponse response = HttpResponse::json(status, status == 200 ? R"({"etag":"e1"})" : "{}");
            // The target lies on this same server, so a followed redirect would be recorded and
            // found by the last check of the test.
            if (status == 307)
                response.headers.append(qMakePair(QByteArray("Location"), server.baseUrl().toEncoded() + "/elsewhere"));
            return response;
        });
        QByteArray bytes;
        // MiB + 5 bytes are two frames, one full and one of 5 + 40 bytes, so the part checked
        // below also has a frame boundary in it.
        const File file = prepare(QStringLiteral("f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6"), MiB + 5, &bytes);
        const QString checkpoint = m_dir.filePath(QStringLiteral("part-retries.json"));
        QFile::remove(checkpoint);
        const Result result = sendCloud(file, scriptedGrant(server), checkpoint, cancelFlag(), [](long long, const QString&) {}, true);
        QCOMPARE(result.ok, ok);
        if (!ok)
            QCOMPARE(result.message, QStringLiteral("中转分块上传失败，可重试续传"));
        QCOMPARE(bodies.size(), answers.size());
        // Every attempt carries the whole sealed part, and it opens.
        for (const QByteArray& body : std::as_const(bodies)) {
            // A retry sends the bytes of the first attempt again. The reader then opens both
            // frames with the file's key, and whole() confirms that none is missing.
            QVERIFY(body == bodies.first());
            CloudRangeReader reader(file, 0, 2);
            QVERIFY(reader.take(body) && reader.whole());
        }
        QCOMPARE(server.requestsTo("/elsewhere").size(), 0);
    }

    void partAndCompletionReplies_data()
    {
        QTest::addColumn<QByteArray>("initiateReply");
        QTest::addColumn<QByteArray>("partReply");
        QTest::addColumn<QByteArray>("completeReply");
        QTest::addColumn<QString>("message");
        const QByteArray started = R"({"uploadId":"up-1_A","expireAt":4102444800})";
        // <md5> and <MD5> are filled in by the handler from the body it receives, in lower and
        // upper case, as the digest is not known before the part is sealed.
        QTest::newRow("all well") << started << QByteArray(R"({"etag":"e1","md5":"<md5>"})") << QByteArray(R"({"key":"k"})") << QString();
        QTest::newRow("no md5 is fine") << started << QByteArray(R"({"etag":"e1"})") << QByteArray(R"({"key":"k"})") << QString();
        // The id becomes a segment of the path for later requests, where a slash would point them
        // elsewhere. The empty replies that follow mark that no part is expected to be sent.
        QTest::newRow("upload id with a slash") << QByteArray(R"({"uploadId":"a/b","expireAt":1})") << QByteArray() << QByteArray()
                                                << QStringLiteral("无法建立中转上传");
        QTest::newRow("upload id with a dot") << QByteArray(R"({"uploadId":"a.b","expireAt":1})") << QByteArray() << QByteArray()
                                              << QStringLiteral("无法建立中转上传");
        QTest::newRow("upload id of 513") << QByteArray("{\"uploadId\":\"" + QByteArray(513, 'u') + "\"}") << QByteArray()
                                          << QByteArray() << QStringLiteral("无法建立中转上传");
        // A right digest does not make up for the missing etag, which the completion has to name.
        QTest::newRow("no etag") << started << QByteArray(R"({"md5":"<md5>"})") << QByteArray() << QStringLiteral("中转分块上传失败，可重试续传");
        // The digest itself is right; only its spelling differs, and that is enough for the part
        // to be refused.
        QTest::newRow("md5 in upper case") << started << QByteArray(R"({"etag":"e1","md5":"<MD5>"})") << QByteArray()
                                           << QStringLiteral("中转分块上传失败，可重试续传");
        // An etag is kept in the checkpoint and sent back: only a short printable one is taken.
        const QString partFailed = QStringLiteral("中转分块上传失败，可重试续传");
        QTest::newRow("etag that is not text") << started << QByteArray(R"({"etag":7})") << QByteArray() << partFailed;
        QTest::newRow("etag with a line feed") << started << QByteArray(R"({"etag":"e1\n"})") << QByteArray() << partFailed;
        QTest::newRow("etag with a blank") << started << QByteArray(R"({"etag":"e 1"})") << QByteArray() << partFailed;
        QTest::newRow("etag beyond ASCII") << started << QByteArray(R"({"etag":"e\u00e91"})") << QByteArray() << partFailed;
        QTest::newRow("etag of 65") << started << QByteArray("{\"etag\":\"" + QByteArray(65, 'e') + "\"}") << QByteArray()
                                    << partFailed;
        QTest::newRow("completion names another key") << started << QByteArray(R"({"etag":"e1"})") << QByteArray(R"({"key":"other"})")
                                                       << QStringLiteral("中转保存确认失败，请重试");
    }

    void partAndCompletionReplies()
    {
        QFETCH(QByteArray, initiateReply);
        QFETCH(QByteArray, partReply);
        QFETCH(QByteArray, completeReply);
        QFETCH(QString, message);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.setHandler([&](const HttpRequest& request) {
            if (request.method == "POST" && request.path.endsWith("/uploads"))
                return HttpResponse::json(200, initiateReply);
            if (request.method == "PUT") {
                const QByteArray md5 = QCryptographicHash::hash(request.body, QCryptographicHash::Md5).toHex();
                // The replacement is case-sensitive, so filling in <md5> leaves <MD5> for the
                // second call. Both work on a copy, and a repeated PUT gets the placeholders
                // afresh.
                return HttpResponse::json(200, QByteArray(partReply).replace("<md5>", md5).replace("<MD5>", md5.toUpper()));
            }
            return HttpResponse::json(200, completeReply);
        });
        const File file = prepare(QStringLiteral("d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4"), 3 * MiB + 5);
        const QString checkpoint = m_dir.filePath(QStringLiteral("replies.json"));
        QFile::remove(checkpoint);
        const Result result = sendCloud(file, scriptedGrant(server), checkpoint, cancelFlag(), [](long long, const QString&) {}, true);
        QCOMPARE(result.message, message);
        QCOMPARE(result.ok, message.isEmpty());
        const QList<HttpRequest> puts = [&] {
            QList<HttpRequest> list;
            for (const HttpRequest& request : server.requests())
                if (request.method == "PUT")
                    list.append(request);
            return list;
        }();
        // An empty partReply marks the rows that fail at the start, where there is no PUT to look
        // at.
        if (!partReply.isEmpty()) {
            QVERIFY(!puts.isEmpty());
            QCOMPARE(puts.first().path, QByteArray("/buckets/b/objects/aw==/uploads/up-1_A/1"));
            // The header carries the digest of the sealed body as sent, in hexadecimal, not of the
            // payload.
            QCOMPARE(puts.first().headers.value("content-md5"),
                     QCryptographicHash::hash(puts.first().body, QCryptographicHash::Md5).toHex());
            // 3 MiB + 5 bytes give three full frames and one of 5 + 40 bytes: 3 * 1048616 + 45 =
            // 3145893.
            QCOMPARE(puts.first().body.size(), 3 * FrameBytes + 5 + 40);
        }
        if (message.isEmpty()) {
            const HttpRequest& last = server.requests().last();
            QCOMPARE(last.path, QByteArray("/buckets/b/objects/aw==/uploads/up-1_A"));
            // Compared as text: compact JSON with its keys in sorted order, and each part reduced
            // to its etag and number, without the md5 the store replied with.
            QCOMPARE(last.body, QByteArray(R"({"cacheControl":"private, no-store","mimeType":"application/octet-stream","parts":[{"etag":"e1","partNumber":1}]})"));
        }
    }

    // Of the store's replies only what was checked reaches the checkpoint: the expiry as a number, the id and the
    // etag. The completion fails here, so the checkpoint stays behind to be read.
    void checkpointHoldsOnlyCheckedReplies_data()
    {
        QTest::addColumn<QByteArray>("expireAt");
        QTest::addColumn<qint64>("expires");
        QTest::newRow("a number") << QByteArray("4102444800") << qint64(4102444800);
        // An expiry of the wrong kind does not stop the upload. It is kept as 0, a time long past,
        // so none of the store's structure reaches the checkpoint.
        QTest::newRow("an object") << QByteArray(R"({"at":[4102444800,"x"]})") << qint64(0);
        QTest::newRow("a text") << QByteArray(R"("4102444800")") << qint64(0);
        // The number must be whole: the fraction is not rounded but taken as no expiry at all.
        QTest::newRow("a fraction") << QByteArray("4102444800.5") << qint64(0);
    }

    void checkpointHoldsOnlyCheckedReplies()
    {
        QFETCH(QByteArray, expireAt);
        QFETCH(qint64, expires);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        // The quotes belong to the value: 62 letters and two quotes make 64 characters. In the
        // checkpoint they have to come back as they were.
        const QByteArray etag = "\"" + QByteArray(62, 'f') + "\"";
        server.setHandler([&](const HttpRequest& request) {
            if (request.method == "POST" && request.path.endsWith("/uploads"))
                return HttpResponse::json(200, R"({"uploadId":"up-1_A","expireAt":)" + expireAt + "}");
            if (request.method == "PUT")
                return HttpResponse::json(200, QJsonDocument(QJsonObject { { "etag", QString::fromLatin1(etag) } }).toJson());
            return HttpResponse::json(200, R"({"key":"other"})");
        });
        // Exactly 1 MiB is one frame and one part, so the expected checkpoint has a single entry.
        const File file = prepare(QStringLiteral("d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5"), 1 * MiB);
        const QString checkpoint = m_dir.filePath(QStringLiteral("checked.json"));
        QFile::remove(checkpoint);
        const Result result = sendCloud(file, scriptedGrant(server), checkpoint, cancelFlag(), [](long long, const QString&) {}, true);
        QCOMPARE(result.message, QStringLiteral("中转保存确认失败，请重试"));
        const QJsonObject kept = QJsonDocument::fromJson(readAll(checkpoint)).object();
        const QJsonObject expected { { "expires", expires }, { "id", "up-1_A" }, { "key", "k" },
                                     { "parts", QJsonArray { QJsonObject { { "etag", QString::fromLatin1(etag) },
                                                                           { "partNumber", 1 } } } } };
        // The whole object is compared, so a field that was copied from a reply without being
        // asked for would fail the test, too.
        QCOMPARE(kept, expected);
    }

    void checkpointExpiry_data()
    {
        QTest::addColumn<qint64>("secondsLeft");
        QTest::addColumn<bool>("resumed");
        // The two rows lie on either side of the limit: a checkpoint needs at least 60 seconds
        // left to be resumed.
        QTest::newRow("59 seconds left") << qint64(59) << false;
        QTest::newRow("60 seconds left") << qint64(60) << true;
    }

    void checkpointExpiry()
    {
        QFETCH(qint64, secondsLeft);
        QFETCH(bool, resumed);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.setHandler([](const HttpRequest& request) {
            if (request.method == "POST" && request.path.endsWith("/uploads"))
                return HttpResponse::json(200, R"({"uploadId":"fresh","expireAt":4102444800})");
            if (request.method == "PUT")
                return HttpResponse::json(200, R"({"etag":"e2"})");
            return HttpResponse::json(200, R"({"key":"k"})");
        });
        // 9 MiB are two parts, of which the checkpoint written below claims the first.
        const File file = prepare(QStringLiteral("e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5"), 9 * MiB);
        const QString checkpoint = m_dir.filePath(QStringLiteral("expiry.json"));
        QFile out(checkpoint);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // Written by hand with the key of the scripted grant and the upload id "older", which
        // differs from the "fresh" one the store gives, so the request path tells which upload was
        // used.
        out.write(QJsonDocument(QJsonObject { { "expires", double(1'800'000'000 + secondsLeft) },
                                              { "id", "older" }, { "key", "k" },
                                              { "parts", QJsonArray { QJsonObject { { "etag", "e1" }, { "partNumber", 1 } } } } })
                      .toJson(QJsonDocument::Compact));
        out.close();
        Sent sent;
        CloudTiming timing;
        // The time is pinned to the same base the expiry was built from, so exactly 59 or 60
        // seconds are left however slowly the test runs.
        timing.now = [] { return qint64(1'800'000'000); };
        QVERIFY(sendCloud(file, scriptedGrant(server), checkpoint, cancelFlag(), sent.callback(), true, timing).ok);
        const QByteArray firstPath = server.requests().first().path;
        // Resumed, two requests are enough: part 2 and the completion. Started over, there are
        // four: the start, parts 1 and 2, and the completion.
        if (resumed) {
            QCOMPARE(firstPath, QByteArray("/buckets/b/objects/aw==/uploads/older/2"));
            QCOMPARE(server.requests().size(), 2);
        } else {
            QCOMPARE(firstPath, QByteArray("/buckets/b/objects/aw==/uploads"));
            QCOMPARE(server.requests().size(), 4);
        }
        QVERIFY(!QFile::exists(checkpoint));
    }

    // An expiry far in the past is expired, not a difference that wraps around into the future.
    void checkpointWithTheLowestExpiryIsNotResumed()
    {
        const QString path = m_dir.filePath(QStringLiteral("lowest.json"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // This is the lowest qint64. Taking 1800000000 from it leaves the type's range, so the
        // time left cannot be had by a plain subtraction.
        out.write(R"({"expires":-9223372036854775808,"id":"older","key":"k","parts":[]})");
        out.close();
        QVERIFY(readUploadCheckpoint(path, QStringLiteral("k"), 1'800'000'000).isEmpty());
    }

    void rangedDownloads_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QList<QByteArray>>("ranges");
        // The answer ends 100 bytes into the fourth frame. Three whole frames are kept and the
        // rest is dropped, so the next request starts at 3 * 1048616 = 3145848.
        QTest::newRow("cut short, resumed from the frame reached")
            << "cut" << QString() << QList<QByteArray> { "bytes=0-", "bytes=3145848-" };
        // The cut first answer is usable, as it was asked for from 0. After that a 200 with the
        // whole object does not begin at the frame asked for, so both later attempts fail without
        // getting further.
        QTest::newRow("range ignored after the start")
            << "ignore" << QStringLiteral("中转下载失败，可重试续传")
            << QList<QByteArray> { "bytes=0-", "bytes=3145848-", "bytes=3145848-" };
        QTest::newRow("bytes after the last frame")
            << "extra" << QStringLiteral("中转下载失败，可重试续传") << QList<QByteArray> { "bytes=0-" };
        // Frames 0 and 1 open and are kept. Frame 2 does not, so each further attempt asks from 2
        // * 1048616 = 2097232 and fails there again.
        QTest::newRow("a flipped bit")
            << "flip" << QStringLiteral("中转下载失败，可重试续传")
            << QList<QByteArray> { "bytes=0-", "bytes=2097232-", "bytes=2097232-" };
        QTest::newRow("a stall") << "stall" << QStringLiteral("中转下载失败，可重试续传")
                                 << QList<QByteArray> { "bytes=0-", "bytes=0-", "bytes=0-" };
    }

    void rangedDownloads()
    {
        QFETCH(QString, mode);
        QFETCH(QString, message);
        QFETCH(QList<QByteArray>, ranges);
        QByteArray bytes;
        QByteArray object;
        // 5 MiB + 77 bytes are six frames, which fit in one range of eight, so the download uses a
        // single open-ended request. Frame 2 is the one the "flip" mode damages.
        const File file = storedObject(mode, QStringLiteral("%1").arg(qHash(mode), 32, 16, QLatin1Char('f')).right(32),
                                       5 * MiB + 77, 2, bytes, object);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        int served = 0;
        server.setHandler([&](const HttpRequest& request) {
            // Takes the number out of "bytes=N-": six characters off the front and the dash off
            // the end. This works because every range in this test is open-ended.
            const qint64 start = request.headers.value("range").mid(6).chopped(1).toLongLong();
            HttpResponse response;
            response.contentType = "application/octet-stream";
            if (mode == QLatin1String("stall")) {
                response.neverAnswer = true;
                return response;
            }
            const bool ignoreRange = mode == QLatin1String("ignore");
            response.status = ignoreRange ? 200 : 206;
            response.body = ignoreRange ? object : object.mid(start);
            // Every answer from the start is cut, Qt's own repeat of the request as well.
            if (mode == QLatin1String("cut") && start == 0)
                response.closeAfterBodyBytes = 3 * FrameBytes + 100;
            // Only the first answer is cut. Later ones deliver the whole object with status 200,
            // which the client must not write at the frame it had asked for.
            if (ignoreRange && served == 0)
                response.closeAfterBodyBytes = 3 * FrameBytes + 100;
            ++served;
            return response;
        });
        const QString folder = receiveFolder(mode);
        const Result result = receiveCloud(file, QUrl(server.baseUrl().toString() + "/o?token=t"), folder, cancelFlag(),
                                           [](long long, const QString&) {}, true, singleRequestTiming(mode));
        QCOMPARE(result.message, message);
        QList<QByteArray> asked;
        for (const HttpRequest& request : server.requests())
            asked.append(request.headers.value("range"));
        // Qt may send a request again by itself when a connection ends mid-body; that repeat asks the same range.
        QList<QByteArray> distinct = asked;
        // unique joins neighbours that are equal, so a repeat by Qt disappears while the order of
        // the requests is kept.
        if (mode == QLatin1String("cut") || mode == QLatin1String("ignore"))
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        // Qt's repeats and the client's own attempts ask the same range here and cannot be told
        // apart, so it is enough that at least the expected number came and the last one asked
        // from the frame reached.
        if (mode == QLatin1String("ignore"))
            distinct = asked.size() >= ranges.size() && asked.last() == ranges.last() ? ranges : asked;
        // On the leaping clock an attempt can give up before its request reached the store: the store sees at most
        // the attempts made, each of them from the start.
        if (mode == QLatin1String("stall"))
            distinct = asked.size() <= ranges.size() && asked == ranges.first(asked.size()) ? ranges : asked;
        // When a relaxed comparison above accepted the requests, distinct was set to ranges
        // itself. Otherwise it holds what was really asked, and the failure prints that.
        QVERIFY2(distinct == ranges, asked.join(' ').constData());
        if (message.isEmpty())
            QVERIFY(readAll(result.result) == bytes);
        if (mode == QLatin1String("extra")) {
            // Every frame was written: a later run finishes at once without asking the store.
            const Result later = receiveCloud(file, QUrl(server.baseUrl().toString() + "/o"), folder, cancelFlag(),
                                              [](long long, const QString&) {}, true);
            QVERIFY2(later.ok, qPrintable(later.message));
            // Still the one request of the first run, although the URL now has no token: what was
            // on disk was enough.
            QCOMPARE(server.requests().size(), 1);
            QVERIFY(readAll(later.result) == bytes);
        }
    }

    void downloadStoppedByRangesResumesWhereItStopped()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        const QString id = QStringLiteral("7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a");
        QByteArray bytes;
        // 29 MiB + 9 bytes are 30 frames, asked for in ranges of 8, 8, 8 and 6, so others are
        // under way when the first one is written.
        const File file = prepare(id, 29 * MiB + 9, &bytes);
        const QJsonObject grant = uploadGrant(service, id);
        QVERIFY(sendCloud(file, grant, m_dir.filePath(QStringLiteral("stopped.upload.json")), cancelFlag(),
                          [](long long, const QString&) {}, true)
                    .ok);
        const QUrl url = downloadUrl(service, grant);
        const QString folder = receiveFolder(QStringLiteral("stopped-download"));

        // Stopped once the first range is written.
        const CancelFlag cancel = cancelFlag();
        Sent first;
        const Result stopped = receiveCloud(file, url, folder, cancel, [&](long long offset, const QString& text) {
            first.offsets.append(offset);
            first.texts.append(text);
            // The flag is set as soon as 8 MiB are reported, that is, with the last frame of the
            // first range.
            if (offset >= 8 * MiB)
                cancel->store(true);
        }, true);
        QCOMPARE(stopped.message, QStringLiteral("已暂停或取消"));
        // Nothing may be written after the stop, even if later ranges have already brought their
        // bytes.
        QCOMPARE(first.offsets.last(), 8 * MiB);
        QVERIFY(!first.texts.contains(QStringLiteral("正在校验")));

        // The next run goes on from the last frame written, never from the start.
        Sent second;
        const Result resumed = receiveCloud(file, url, folder, cancelFlag(), second.callback(), true);
        QVERIFY2(resumed.ok, qPrintable(resumed.message));
        // Progress is reported after a frame is written, so a run that goes on at 8 MiB first
        // reports 9 MiB.
        QCOMPARE(second.offsets.first(), 9 * MiB);
        QVERIFY(readAll(resumed.result) == bytes);
    }

    void parallelRanges_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QList<QByteArray>>("ranges");
        // The ranges of a first attempt over 27 frames: 0 to 7, 8 to 15, 16 to 23, and 24 to the
        // end with its bound left open.
        const QList<QByteArray> firstFour { rangeHeader(0), rangeHeader(8), rangeHeader(16), rangeHeader(24, 0) };
        QTest::newRow("four at once") << "hold" << QString() << firstFour;
        // The second range brings frames 8, 9 and 10, so 11 is the next one missing. From there
        // the plan is made anew: 11 to 18, and 19 to the end. Frames the later ranges brought
        // behind the gap are asked for again.
        QTest::newRow("one cut short, resumed from the frame reached")
            << "cut" << QString() << firstFour + QList<QByteArray> { rangeHeader(11), rangeHeader(19, 0) };
        // Frame 10 is damaged, so 8 and 9 are kept and each of the two further attempts asks for
        // 10 to 17, 18 to 25 and the last frame, 26.
        QTest::newRow("a flipped bit in the second")
            << "flip" << QStringLiteral("中转下载失败，可重试续传")
            << firstFour + QList<QByteArray> { rangeHeader(10), rangeHeader(10), rangeHeader(18), rangeHeader(18),
                                               rangeHeader(26, 0), rangeHeader(26, 0) };
        // Everything before frame 16 is written in the first attempt. The two that follow ask for
        // 16 to 23 and 24 to the end, and stall in the same place.
        QTest::newRow("a stall in the third")
            << "stall" << QStringLiteral("中转下载失败，可重试续传")
            << firstFour + QList<QByteArray> { rangeHeader(16), rangeHeader(16), rangeHeader(24, 0), rangeHeader(24, 0) };
        QTest::newRow("ranges ignored: one request for the whole object")
            << "ignore" << QString() << firstFour + QList<QByteArray> { "bytes=0-" };
        // All frames are sound and written at the first attempt, so no range is asked for again
        // even though the download fails.
        QTest::newRow("bytes after the last frame")
            << "extra" << QStringLiteral("中转下载失败，可重试续传") << firstFour;
        // Each frame names its offset: the frames of another range never open where the asked ones belong.
        const QList<QByteArray> fromTheSecond { rangeHeader(8), rangeHeader(16), rangeHeader(24, 0) };
        // The second range makes no progress in any attempt, so all three plans after the first
        // range are alike: frames 8, 16 and 24 to the end.
        QTest::newRow("the second answered with another range")
            << "wrong start" << QStringLiteral("中转下载失败，可重试续传") << firstFour + fromTheSecond + fromTheSecond;
        QTest::newRow("the second answered with the whole object: one request from there")
            << "one whole" << QString() << firstFour + QList<QByteArray> { "bytes=" + QByteArray::number(8 * FrameBytes) + '-' };
        // Unlike the cut connection, this reply ends properly and is merely too short. It leads to
        // the same ranges.
        QTest::newRow("the second shorter than asked, resumed from the frame reached")
            << "short" << QString() << firstFour + QList<QByteArray> { rangeHeader(11), rangeHeader(19, 0) };
        QTest::newRow("no Content-Range") << "no content range" << QString() << firstFour;
    }

    void parallelRanges()
    {
        QFETCH(QString, mode);
        QFETCH(QString, message);
        QFETCH(QList<QByteArray>, ranges);
        QByteArray bytes;
        QByteArray object;
        // 27 frames: ranges of 8, 8, 8 and 3, the last frame 77 bytes.
        const File file = storedObject(mode, QStringLiteral("%1").arg(qHash(mode) ^ 0x5a5a, 32, 16, QLatin1Char('e')).right(32),
                                       26 * MiB + 77, 10, bytes, object);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        // The stall is judged on a clock that stands still and is armed for the stalled range once it is all that
        // is left of an attempt: every range the attempt asks for has arrived (four at first, then the stalled one
        // and the one after it), and the others have been read and closed by the client. Looked at on a short
        // poll as well as on each close, so no order of events can leave it unarmed. A live range is never judged
        // by this machine's speed.
        constexpr int stallLimitMs = 2000;
        // One more than the limit, so two looks of the armed thread are already too far apart.
        ArmedLeapingClock stallClock(stallLimitMs + 1);
        int stalls = 0;
        // With the first stall four requests must have come, with the second six and with the
        // third eight, hence 2 + 2 * stalls. armed() below stalls lets each stall be armed once,
        // and equal counts of open and silent connections mean that no live range is left.
        const auto armIfOnlyTheStallIsLeft = [&] {
            if (stallClock.armed() < stalls && server.requests().size() >= 2 + 2 * stalls
                && server.silentConnections() > 0 && server.openConnections() == server.silentConnections())
                stallClock.arm();
        };
        QTimer poll;
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, &server, armIfOnlyTheStallIsLeft);
        // In the other modes the clock is not used, so neither the signal nor the timer is needed.
        if (mode == QLatin1String("stall")) {
            connect(&server, &LoopbackHttpServer::connectionClosed, &server, armIfOnlyTheStallIsLeft);
            poll.start();
        }
        server.setHandler([&](const HttpRequest& request) {
            const QByteArray range = request.headers.value("range");
            HttpResponse response;
            response.contentType = "application/octet-stream";
            if (mode == QLatin1String("ignore")) {
                response.body = object;
                return response;
            }
            response.status = 206;
            // The range the reply will really carry. It differs from the one asked for in the
            // "wrong start" mode alone.
            QByteArray answered = range;
            if (mode == QLatin1String("wrong start") && range == rangeHeader(8))
                answered = rangeHeader(0);
            if (mode == QLatin1String("one whole") && range == rangeHeader(8)) {
                response.status = 200;
                response.body = object;
                return response;
            }
            response.body = askedRange(object, answered);
            if (mode == QLatin1String("short") && range == rangeHeader(8))
                response.body.truncate(3 * FrameBytes + 100);
            // The first byte is read from the range answered, so that Content-Range describes the
            // body truthfully even when it is the wrong one.
            const qint64 first = answered.mid(6, answered.indexOf('-') - 6).toLongLong();
            if (mode != QLatin1String("no content range"))
                response.headers.append({ "Content-Range", "bytes " + QByteArray::number(first) + '-'
                                                              + QByteArray::number(first + response.body.size() - 1) + '/'
                                                              + QByteArray::number(object.size()) });
            if (mode == QLatin1String("hold")) {
                // Held until four are open at once: one range at a time would never get an answer.
                response.hold = server.requests().size() < 4;
                // Put off to the event loop, so the release comes after this handler has returned
                // the fourth answer.
                if (!response.hold)
                    QTimer::singleShot(0, &server, [&server] { server.releaseHeld(); });
            }
            if (mode == QLatin1String("cut") && range == rangeHeader(8))
                response.closeAfterBodyBytes = 3 * FrameBytes + 100;
            // rangeHeader(16, 0) is "bytes=16777856-", the beginning of the bounded form as well,
            // so the stall hits any range that starts at frame 16.
            if (mode == QLatin1String("stall") && range.startsWith(rangeHeader(16, 0))) {
                response.neverAnswer = true;
                ++stalls;
            }
            return response;
        });
        const QString folder = receiveFolder(QStringLiteral("parallel-") + mode);
        const QUrl url(server.baseUrl().toString() + "/o?token=t");
        const Result result = receiveCloud(file, url, folder, cancelFlag(), [](long long, const QString&) {}, true,
                                           mode == QLatin1String("stall")
                                               ? CloudTiming { stallLimitMs, {}, stallClock.clock() }
                                               : CloudTiming { idleLimit(mode, 0), {} });
        QCOMPARE(result.message, message);
        QList<QByteArray> asked;
        for (const HttpRequest& request : server.requests())
            asked.append(request.headers.value("range"));
        // Requests sent at once arrive in no fixed order, so both lists are sorted before they are
        // compared. Repeated ranges stay in and are counted.
        std::sort(asked.begin(), asked.end());
        // Qt may send a request again by itself when a connection ends mid-body; that repeat asks the same range.
        if (mode == QLatin1String("cut"))
            asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
        std::sort(ranges.begin(), ranges.end());
        QCOMPARE(asked, ranges);
        if (message.isEmpty())
            QVERIFY(readAll(result.result) == bytes);
        if (mode == QLatin1String("extra")) {
            // Every frame was written: a later run finishes at once without asking the store.
            const Result later = receiveCloud(file, url, folder, cancelFlag(), [](long long, const QString&) {}, true);
            QVERIFY2(later.ok, qPrintable(later.message));
            QCOMPARE(server.requests().size(), 4);
            QVERIFY(readAll(later.result) == bytes);
        } else if (!message.isEmpty()) {
            // What the failed run wrote is the payload's own bytes: a later run from a sound store completes it.
            object = objectOf(file, bytes);
            // The handler refers to mode and object by reference, so changing both here turns the
            // running server into a sound one without a new handler.
            mode = QStringLiteral("sound");
            const Result later = receiveCloud(file, url, folder, cancelFlag(), [](long long, const QString&) {}, true);
            QVERIFY2(later.ok, qPrintable(later.message));
            QVERIFY(readAll(later.result) == bytes);
        }
    }

    // The idle limit is the store's silence: the time the sink takes to hand a piece on does not count, and a tick
    // that comes after such a piece does not end a reply whose next piece is on its way.
    void aSlowSinkIsNotTheStoresSilence()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse answer;
        answer.contentType = "application/octet-stream";
        answer.body = test::continuousTone(3000);
        // 3000 bytes in pieces of 1000 give three pieces, so there are two gaps in which the
        // request could wrongly give up.
        answer.chunkSize = 1000;
        answer.chunkIntervalMs = 300;  // several ticks of the request between two pieces
        server.route("GET", "/o", answer);

        constexpr int limitMs = 1000;
        // This clock moves only when the sink moves it, so the 300 ms the store really waits
        // between pieces do not count at all.
        auto clock = std::make_shared<std::atomic<qint64>>(0);
        QNetworkAccessManager manager;
        HttpContext context { &manager, cancelFlag(), true, limitMs, [clock] { return clock->load(); } };
        QByteArray received;
        int pieces = 0;
        const HttpResult result =
            httpRequest(context, "GET", QNetworkRequest(QUrl(server.baseUrl().toString() + "/o")), {},
                        [&](const QByteArray& piece) {
                            received += piece;
                            // Each piece takes the sink longer than the limit, as a write to a slow disk might.
                            clock->fetch_add(limitMs + 1);
                            ++pieces;
                            return true;
                        });
        QVERIFY2(result.ok, QByteArray::number(result.status).constData());
        QCOMPARE(received, answer.body);
        // Had the body come in one piece, there would have been no gap after a slow sink and the
        // test would have shown nothing.
        QVERIFY(pieces >= 3);

        // The same store silent for longer than the limit between two pieces is stalled.
        HttpResponse stalling = answer;
        stalling.chunkIntervalMs = 60000;
        server.route("GET", "/stalls", stalling);
        // From here each look is 1001 ms after the one before, so the pause is judged too long at
        // once, without waiting for the real 60 seconds.
        context.idleClock = leapingClock(limitMs + 1);
        received.clear();
        const HttpResult stalled =
            httpRequest(context, "GET", QNetworkRequest(QUrl(server.baseUrl().toString() + "/stalls")), {},
                        [&](const QByteArray& piece) {
                            received += piece;
                            return true;
                        });
        QVERIFY(!stalled.ok);
        // The clock may run out before even the first piece arrives, so none is allowed as well as
        // one. Whatever came must be the start of the body.
        QVERIFY(received.size() <= 1000 && answer.body.startsWith(received));
    }

    void plainHttpOnlyWhenAllowed()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        const File file = prepare(QStringLiteral("9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a"), 10);
        // The server is up and would be reached, but the last argument forbids plain http, so the
        // download fails without a request.
        const Result result = receiveCloud(file, QUrl(server.baseUrl().toString() + "/o"), receiveFolder("http"), cancelFlag(),
                                           [](long long, const QString&) {}, false);
        QCOMPARE(result.message, QStringLiteral("中转下载失败，可重试续传"));
        QCOMPARE(server.requests().size(), 0);
        QNetworkAccessManager manager;
        const HttpContext context { &manager, cancelFlag(), true, 1000 };
        // Loopback http is allowed in this context, yet an address with user info is refused, and
        // so is the name localhost on the next line.
        QCOMPARE(httpRequest(context, "GET", QNetworkRequest(QUrl("http://u:p@127.0.0.1:1/x")), {}).status, 0);
        QCOMPARE(httpRequest(context, "GET", QNetworkRequest(QUrl("http://localhost:1/x")), {}).ok, false);
        QCOMPARE(server.requests().size(), 0);
    }
};

ZORAVI_TEST_GUILESS_MAIN(CloudLinkTest)
#include "tst_cloud_link.moc"
