// The service's object store stand-in over real HTTP: a multipart upload by token, the checks on parts and the
// completion list, ranged downloads by a download grant, and expiry removing unfinished uploads and objects.
#include "private_modes.h"
#include "raw_http.h"
#include "test_database.h"
#include "service/app/http_service.h"
#include "service/routes/object_store.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zoravi::service;

namespace {

const QString Task = QStringLiteral("0123456789abcdef0123456789abcdef");

struct StoreAnswer {
    int status = 0;
    QByteArray body;
    QJsonObject json;
    QByteArray contentRange;
    QString error;  // the network's account of a failure
};

// What a failed step got, for the failure message.
QString answerText(const QByteArray& step, const StoreAnswer& answer)
{
    return QStringLiteral("%1: status %2, %3, body %4")
        .arg(QString::fromLatin1(step))
        .arg(answer.status)
        .arg(answer.error, QString::fromUtf8(answer.body.left(200)));
}

}  // namespace

class TestObjectStore : public QObject {
    Q_OBJECT

private:
    StoreAnswer send(const QByteArray& method, const QUrl& url, const QByteArray& body = {}, const QByteArray& token = {},
                     const QList<std::pair<QByteArray, QByteArray>>& headers = {})
    {
        QNetworkRequest request(url);
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "UpToken " + token);
        // As the program sends them: JSON to start and complete an upload, bytes for its parts.
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          method == "POST" ? "application/json" : "application/octet-stream");
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        QNetworkReply* reply = m_manager.sendCustomRequest(request, method, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            (void)finished.wait(zoravi::test::HangGuardMs);
        StoreAnswer answer;
        answer.error = reply->isFinished() ? reply->errorString() : QStringLiteral("no answer in time");
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.json = QJsonDocument::fromJson(answer.body).object();
        answer.contentRange = reply->rawHeader("Content-Range");
        delete reply;
        return answer;
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_service->port()); }

    QUrl uploads(const QJsonObject& grant) const
    {
        return QUrl(grant.value("upload_host").toString() + "/buckets/" + grant.value("bucket").toString() + "/objects/"
                    + QString::fromLatin1(grant.value("key").toString().toUtf8().toBase64(QByteArray::Base64UrlEncoding))
                    + "/uploads");
    }

    // Initiates and puts the given parts; the upload's URL base (…/uploads/<id>) on success.
    QString upload(const QJsonObject& grant, const QList<QByteArray>& parts)
    {
        const QByteArray token = grant.value("token").toString().toLatin1();
        const StoreAnswer started = send("POST", uploads(grant), {}, token);
        if (started.status != 200) {
            m_lastFailure = answerText("start", started);
            return {};
        }
        const QString partBase = uploads(grant).toString() + '/' + started.json.value("uploadId").toString();
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const QByteArray md5 = QCryptographicHash::hash(parts[i], QCryptographicHash::Md5).toHex();
            const StoreAnswer put = send("PUT", QUrl(partBase + '/' + QString::number(i + 1)), parts[i], token,
                                         { { "Content-MD5", md5 } });
            if (put.status != 200 || put.json.value("etag").toString() != QString::fromLatin1(md5)) {
                m_lastFailure = answerText("part " + QByteArray::number(i + 1), put);
                return {};
            }
        }
        return partBase;
    }

    static QByteArray completion(const QList<QByteArray>& parts)
    {
        QJsonArray list;
        for (qsizetype i = 0; i < parts.size(); ++i)
            list.append(QJsonObject { { "etag", QString::fromLatin1(QCryptographicHash::hash(parts[i], QCryptographicHash::Md5).toHex()) },
                                      { "partNumber", int(i + 1) } });
        return QJsonDocument(QJsonObject { { "cacheControl", "private, no-store" },
                                           { "mimeType", "application/octet-stream" }, { "parts", list } })
            .toJson(QJsonDocument::Compact);
    }

    // Initiates an upload of grant's object; its URL base (…/uploads/<id>), empty on failure.
    QString initiate(const QJsonObject& grant)
    {
        const StoreAnswer started = send("POST", uploads(grant), {}, grant.value("token").toString().toLatin1());
        return started.status == 200 ? uploads(grant).toString() + '/' + started.json.value("uploadId").toString()
                                     : QString();
    }

    // A part's PUT as the program sends it, in exact bytes: the head, then the body.
    static std::pair<QByteArray, QByteArray> partRequest(const QString& partBase, int number, const QByteArray& body,
                                                         const QByteArray& token)
    {
        const QByteArray head = "PUT " + QUrl(partBase + '/' + QString::number(number)).path(QUrl::FullyEncoded).toLatin1()
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: UpToken " + token
            + "\r\nContent-Type: application/octet-stream\r\nContent-MD5: "
            + QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        return { head, body };
    }

    int storedParts(const QString& uploadId, HttpService* service = nullptr)
    {
        Store& store = (service ? service : m_service.get())->store();
        QSqlQuery query = store.prepare("SELECT COUNT(*) FROM store_parts WHERE upload_id = ?", { uploadId });
        return store.exec(query) && query.next() ? query.value(0).toInt() : -1;
    }

    // Sends bytes on a connection to the service of this thread, running the event loop until they are all out.
    static bool sendAll(const std::vector<zoravi::test::RawConnection*>& connections, const QList<QByteArray>& bytes)
    {
        for (size_t i = 0; i < connections.size(); ++i)
            connections[i]->socket().write(bytes[qsizetype(i)]);
        QDeadlineTimer deadline(zoravi::test::HangGuardMs);
        const auto pending = [&connections] {
            for (auto* connection : connections) {
                if (connection->socket().bytesToWrite() > 0)
                    return true;
            }
            return false;
        };
        while (pending() && !deadline.hasExpired())
            QTest::qWait(1);
        return !pending();
    }

    // Bytes that differ from position to position and from object to object.
    static QByteArray pattern(qsizetype size, quint32 seed)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        QRandomGenerator generator(seed);
        for (qsizetype i = 0; i + 4 <= size; i += 4) {
            const quint32 word = generator.generate();
            std::memcpy(bytes.data() + i, &word, 4);
        }
        for (qsizetype i = size & ~qsizetype(3); i < size; ++i)
            bytes[i] = char(i);
        return bytes;
    }

    // The parts of an object larger than what the sockets' buffers hold, each put over a connection of its own with
    // their bodies interleaved slice by slice, then completed: the download URL, or an empty one.
    QUrl putInterleaved(const QString& transfer, const QList<QByteArray>& parts)
    {
        ObjectStore* store = objectStore(m_large.get());
        const QJsonObject grant = store->issueUploadGrant(m_user, transfer);
        const QByteArray token = grant.value("token").toString().toLatin1();
        std::vector<std::unique_ptr<zoravi::test::RawConnection>> connections;
        std::vector<zoravi::test::RawConnection*> all;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            connections.push_back(std::make_unique<zoravi::test::RawConnection>(m_large->port()));
            all.push_back(connections.back().get());
        }
        const QByteArray start = "POST " + uploads(grant).path(QUrl::FullyEncoded).toLatin1()
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: UpToken " + token
            + "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
        all[0]->send(start);
        const zoravi::test::RawAnswer started = all[0]->answer();
        if (started.status != 200)
            return {};
        const QString partBase = uploads(grant).toString() + '/' + started.json().value("uploadId").toString();
        QList<QByteArray> heads;
        for (qsizetype i = 0; i < parts.size(); ++i)
            heads.append(partRequest(partBase, int(i + 1), parts[i], token).first);
        if (!sendAll(all, heads))
            return {};
        constexpr qsizetype Slice = 300 * 1000;
        for (qsizetype at = 0;; at += Slice) {
            QList<QByteArray> slices;
            bool any = false;
            for (const QByteArray& part : parts) {
                slices.append(part.mid(at, Slice));
                any = any || at < part.size();
            }
            if (!any)
                break;
            if (!sendAll(all, slices))
                return {};
        }
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const zoravi::test::RawAnswer put = all[size_t(i)]->answer();
            if (put.status != 200
                || put.json().value("etag").toString()
                    != QString::fromLatin1(QCryptographicHash::hash(parts[i], QCryptographicHash::Md5).toHex()))
                return {};
        }
        const QByteArray list = completion(parts);
        all[1]->send("POST " + QUrl(partBase).path(QUrl::FullyEncoded).toLatin1()
                     + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: UpToken " + token
                     + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(list.size())
                     + "\r\n\r\n" + list);
        if (all[1]->answer().status != 200)
            return {};
        return store->issueDownloadUrl(m_user, grant.value("bucket").toString(), grant.value("key").toString());
    }

    static QByteArray getRequest(const QUrl& url, const QByteArray& range = {})
    {
        return "GET " + url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded).toLatin1()
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (range.isEmpty() ? QByteArray() : "Range: " + range + "\r\n")
            + "\r\n";
    }

    QTemporaryDir m_dir;
    std::unique_ptr<HttpService> m_service;
    // Objects of several parts.
    std::unique_ptr<HttpService> m_large;
    QNetworkAccessManager m_manager;
    qint64 m_now = 1'700'000'000;
    // Why upload() last returned nothing.
    QString m_lastFailure;
    qint64 m_user = 0;
    // Request body bytes the services held in memory.
    std::atomic<qint64> m_buffered { 0 };

private slots:
    void initTestCase()
    {
        ServiceConfig config;
        config.dataDir = m_dir.filePath("data");
        zoravi::test::useTestDatabase(config);
        config.port = 0;
        config.passwordCost.log2N = 10;
        config.storeMaxObjectBytes = 4 * 1024 * 1024;
        config.now = [this] { return m_now; };
        config.requestBodyBuffered = [this](qint64 bytes) { m_buffered += bytes; };
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        m_user = m_service->accounts().addUser({ "dora", "a long enough password", "", "", "", 0 }, &error).value_or(0);
        QVERIFY2(m_user > 0, qPrintable(error));
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

        config.dataDir = m_dir.filePath("large");
        zoravi::test::useTestDatabase(config);
        config.storeMaxObjectBytes = 64 * 1024 * 1024;
        m_large = std::make_unique<HttpService>(config);
        QVERIFY2(m_large->open(), qPrintable(m_large->error()));
        QCOMPARE(m_large->accounts().addUser({ "dora", "a long enough password", "", "", "", 0 }, &error), m_user);
        QVERIFY2(m_large->listen(), qPrintable(m_large->error()));
    }

    void cleanupTestCase()
    {
        m_service.reset();
        m_large.reset();
    }

    void uploadsAndServesRanges()
    {
        ObjectStore* store = objectStore(m_service.get());
        QVERIFY(store);
        const QJsonObject grant = store->issueUploadGrant(m_user, Task);
        QCOMPARE(grant.value("upload_host").toString(), base());
        QList<QByteArray> parts { QByteArray(1500 * 1024, 'a'), QByteArray(700 * 1024, 'b'), QByteArray(33, 'c') };
        for (int i = 0; i < parts[0].size(); i += 7)
            parts[0][i] = char(i);
        const QString partBase = upload(grant, parts);
        QVERIFY2(!partBase.isEmpty(), qPrintable(m_lastFailure));
        const QByteArray token = grant.value("token").toString().toLatin1();
        // No download before completion.
        QVERIFY(store->issueDownloadUrl(m_user, grant.value("bucket").toString(), grant.value("key").toString()).isEmpty());
        const StoreAnswer done = send("POST", QUrl(partBase), completion(parts), token);
        QCOMPARE(done.status, 200);
        QCOMPARE(done.json.value("key").toString(), grant.value("key").toString());
        // A completion repeated after a lost answer is answered the same.
        QCOMPARE(send("POST", QUrl(partBase), completion(parts), token).json.value("key"), grant.value("key"));

        // The stored parts are the service user's alone.
        const QString objects = m_service->config().dataDir + "/objects";
        QCOMPARE(zoravi::test::filesBelow(objects).filter(".part").size(), parts.size());
        QCOMPARE(zoravi::test::nonPrivateEntries(objects), QStringList());

        const QByteArray whole = parts[0] + parts[1] + parts[2];
        const QUrl url = store->issueDownloadUrl(m_user, grant.value("bucket").toString(), grant.value("key").toString());
        QVERIFY(url.isValid());
        QCOMPARE(url.scheme(), QStringLiteral("http"));
        const StoreAnswer full = send("GET", url);
        QCOMPARE(full.status, 200);
        QVERIFY(full.body == whole);
        // Ranges that start inside the first part, on a part boundary and inside the last.
        for (const qint64 start : { qint64(1), qint64(parts[0].size()), qint64(whole.size() - 5) }) {
            const StoreAnswer part = send("GET", url, {}, {}, { { "Range", "bytes=" + QByteArray::number(start) + '-' } });
            QCOMPARE(part.status, 206);
            QVERIFY(part.body == whole.mid(start));
            QCOMPARE(part.contentRange, "bytes " + QByteArray::number(start) + '-' + QByteArray::number(whole.size() - 1)
                                             + '/' + QByteArray::number(whole.size()));
        }
        const StoreAnswer closed = send("GET", url, {}, {}, { { "Range", "bytes=10-19" } });
        QCOMPARE(closed.status, 206);
        QVERIFY(closed.body == whole.mid(10, 10));
        QCOMPARE(send("GET", url, {}, {}, { { "Range", "bytes=" + QByteArray::number(whole.size()) + '-' } }).status, 416);

        QUrl forged = url;
        forged.setQuery(QStringLiteral("token=nope"));
        QCOMPARE(send("GET", forged).status, 403);
        QUrl bare = url;
        bare.setQuery(QString());
        QCOMPARE(send("GET", bare).status, 404);
    }

    void refusesWhatDoesNotFit()
    {
        ObjectStore* store = objectStore(m_service.get());
        const QJsonObject grant = store->issueUploadGrant(m_user, Task);
        const QJsonObject otherGrant = store->issueUploadGrant(m_user, QStringLiteral("ffffffffffffffffffffffffffffffff"));
        const QByteArray token = grant.value("token").toString().toLatin1();
        // A token opens only its own object.
        QCOMPARE(send("POST", uploads(grant), {}, otherGrant.value("token").toString().toLatin1()).status, 401);
        QCOMPARE(send("POST", uploads(grant)).status, 401);
        const StoreAnswer started = send("POST", uploads(grant), {}, token);
        QCOMPARE(started.status, 200);
        QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{1,512}$").match(started.json.value("uploadId").toString()).hasMatch());
        QCOMPARE(started.json.value("expireAt").toInteger(), m_now + 24 * 3600);
        const QString partBase = uploads(grant).toString() + '/' + started.json.value("uploadId").toString();

        QCOMPARE(send("PUT", QUrl(partBase + "/1"), "abc", token, { { "Content-MD5", QByteArray(32, '0') } }).status, 400);
        QCOMPARE(send("PUT", QUrl(partBase + "/0"), "abc", token).status, 400);
        QCOMPARE(send("PUT", QUrl(partBase + "/10001"), "abc", token).status, 400);
        QCOMPARE(send("PUT", QUrl(partBase + "/01"), "abc", token).status, 400);
        QCOMPARE(send("PUT", QUrl(partBase + "/1"), QByteArray(ObjectStore::MaxPartBytes + 1, 'x'), token).status, 413);
        QCOMPARE(send("PUT", QUrl(uploads(grant).toString() + "/nosuchupload/1"), "abc", token).status, 404);
        // The object cap counts every part.
        QCOMPARE(send("PUT", QUrl(partBase + "/1"), QByteArray(3 * 1024 * 1024, 'x'), token).status, 200);
        QCOMPARE(send("PUT", QUrl(partBase + "/2"), QByteArray(1024 * 1024 + 1, 'x'), token).status, 413);
        const QList<QByteArray> parts { QByteArray(3 * 1024 * 1024, 'x'), QByteArray("tail") };
        QCOMPARE(send("PUT", QUrl(partBase + "/2"), parts[1], token).status, 200);
        // Completion lists parts 1 to n in order with their etags.
        QCOMPARE(send("POST", QUrl(partBase), completion({ parts[1], parts[0] }), token).status, 400);
        QCOMPARE(send("POST", QUrl(partBase), "{\"parts\":[{\"etag\":\"x\",\"partNumber\":1}]}", token).status, 400);
        QCOMPARE(send("POST", QUrl(partBase), "not json", token).status, 400);
        // The list is JSON and says so: a web page can post text/plain across origins without asking.
        for (const QByteArray type : { "text/plain", "application/x-www-form-urlencoded", "application/octet-stream" })
            QCOMPARE(send("POST", QUrl(partBase), completion(parts), token, { { "Content-Type", type } }).status, 400);
        QCOMPARE(send("POST", QUrl(partBase), completion(parts), token,
                      { { "Content-Type", "Application/JSON; charset=utf-8" } }).status,
                 200);
    }

    // A part and the requests around it on one kept-alive connection, its bytes arriving whole or in pieces: the
    // part is stored, the requests before and after it are answered as usual, and a part cut short keeps nothing.
    void partsOnOneConnection_data()
    {
        QTest::addColumn<int>("headPiece");
        QTest::addColumn<int>("bodyPiece");
        QTest::newRow("whole") << 0 << 0;
        QTest::newRow("body in pieces") << 0 << 100'000;
        QTest::newRow("head in pieces") << 7 << 0;
    }

    void partsOnOneConnection()
    {
        QFETCH(int, headPiece);
        QFETCH(int, bodyPiece);
        ObjectStore* store = objectStore(m_service.get());
        const QJsonObject grant = store->issueUploadGrant(m_user, QStringLiteral("abababababababababababababababab"));
        const QByteArray token = grant.value("token").toString().toLatin1();
        QByteArray first(600 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < first.size(); ++i)
            first[i] = char(i * 31 / 7);
        const QList<QByteArray> parts { first, QByteArray("tail of the object") };

        zoravi::test::RawConnection connection(m_service->port());
        QVERIFY(connection.connected());
        const QByteArray start = "POST " + uploads(grant).path(QUrl::FullyEncoded).toLatin1()
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: UpToken " + token
            + "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
        connection.send(start);
        const zoravi::test::RawAnswer started = connection.answer();
        QCOMPARE(started.status, 200);
        const QString partBase = uploads(grant).toString() + '/' + started.json().value("uploadId").toString();
        const auto sendInPieces = [&connection](const QByteArray& bytes, int piece) {
            for (qsizetype at = 0; at < bytes.size(); at += piece > 0 ? piece : bytes.size()) {
                connection.send(bytes.mid(at, piece > 0 ? piece : bytes.size()));
                connection.socket().waitForBytesWritten(zoravi::test::HangGuardMs);
            }
        };
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const auto [head, body] = partRequest(partBase, int(i + 1), parts[i], token);
            sendInPieces(head, headPiece);
            sendInPieces(body, bodyPiece);
            const zoravi::test::RawAnswer put = connection.answer();
            QCOMPARE(put.status, 200);
            QCOMPARE(put.json().value("etag").toString(),
                     QString::fromLatin1(QCryptographicHash::hash(parts[i], QCryptographicHash::Md5).toHex()));
        }
        const QByteArray list = completion(parts);
        connection.send("POST " + QUrl(partBase).path(QUrl::FullyEncoded).toLatin1()
                        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: UpToken " + token
                        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(list.size())
                        + "\r\n\r\n" + list);
        QCOMPARE(connection.answer().status, 200);
        const QUrl url = store->issueDownloadUrl(m_user, grant.value("bucket").toString(), grant.value("key").toString());
        connection.send("GET " + url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded).toLatin1()
                        + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const zoravi::test::RawAnswer got = connection.answer();
        QCOMPARE(got.status, 200);
        QVERIFY(got.body == parts[0] + parts[1]);

        // A part whose client goes before its body is complete.
        const QJsonObject cutGrant = store->issueUploadGrant(m_user, QStringLiteral("cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"));
        const QString cutBase = initiate(cutGrant);
        QVERIFY(!cutBase.isEmpty());
        const QString cutId = QUrl(cutBase).fileName();
        {
            zoravi::test::RawConnection cut(m_service->port());
            const auto [head, body] = partRequest(cutBase, 1, first, cutGrant.value("token").toString().toLatin1());
            cut.send(head + body.first(body.size() / 2));
            cut.socket().waitForBytesWritten(zoravi::test::HangGuardMs);
            cut.socket().abort();
        }
        // A request answered after the cut one was dropped.
        QCOMPARE(send("GET", QUrl(base() + "/objects/zoravi-transfer/none")).status, 404);
        // Its file goes once the service has seen the client leave.
        QTRY_COMPARE_WITH_TIMEOUT(zoravi::test::filesBelow(m_service->config().dataDir + "/objects/" + cutId),
                                  QStringList(), zoravi::test::HangGuardMs);
        QCOMPARE(storedParts(cutId), 0);
    }

    // A part written while its upload was removed (a cancel, the sweep) is not kept: its file goes and the client
    // hears that the upload is gone. The removal runs just after the part's file was written, before it is kept.
    void partOfARemovedUploadIsNotKept_data()
    {
        QTest::addColumn<bool>("wholeRemoval");
        QTest::newRow("object removed") << true;
        // The removal took the upload's row but its folder was cleared before the part's file appeared in it.
        QTest::newRow("row removed, file left") << false;
    }

    void partOfARemovedUploadIsNotKept()
    {
        QFETCH(bool, wholeRemoval);
        ObjectStore* store = objectStore(m_service.get());
        const QJsonObject grant = store->issueUploadGrant(m_user, QStringLiteral("efefefefefefefefefefefefefefefef"));
        const QString partBase = initiate(grant);
        QVERIFY(!partBase.isEmpty());
        const QString uploadId = QUrl(partBase).fileName();
        int removals = 0;
        store->setPartWrittenHook([&](const QString& id) {
            if (id != uploadId)
                return;
            ++removals;
            if (wholeRemoval)
                store->removeObject(grant.value("bucket").toString(), grant.value("key").toString());
            else
                QVERIFY(m_service->store().exec("DELETE FROM store_uploads WHERE upload_id = ?", { uploadId }));
        });
        const QByteArray body(70 * 1024, 'p');
        const StoreAnswer put = send("PUT", QUrl(partBase + "/1"), body, grant.value("token").toString().toLatin1(),
                                     { { "Content-MD5", QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex() } });
        store->setPartWrittenHook({});
        QCOMPARE(removals, 1);
        QCOMPARE(put.status, 404);
        QCOMPARE(put.json.value("error").toString(), QStringLiteral("no such upload"));
        QCOMPARE(storedParts(uploadId), 0);
        QVERIFY(!QFileInfo::exists(m_service->config().dataDir + "/objects/" + uploadId));
    }

    // A part sent twice (a client that gave up on a send and sent the part anew, sealed afresh), both writes under
    // way at once, each held on its worker until the test lets it go: whichever finishes last, the part is the one
    // sent last, on the disk, in the store and in the object, and the earlier send is answered as stored and then
    // replaced. With a plain part number and with a percent-encoded one.
    void partSentTwiceIsTheOneSentLast_data()
    {
        QTest::addColumn<bool>("firstFinishesLast");
        QTest::addColumn<bool>("serverRoute");
        QTest::newRow("first finishes last") << true << false;
        QTest::newRow("first finishes first") << false << false;
        QTest::newRow("first finishes last, server's route") << true << true;
    }

    void partSentTwiceIsTheOneSentLast()
    {
        QFETCH(bool, firstFinishesLast);
        QFETCH(bool, serverRoute);
        ObjectStore* store = objectStore(m_service.get());
        const QJsonObject grant = store->issueUploadGrant(
            m_user, QString(32, QLatin1Char(serverRoute ? '8' : firstFinishesLast ? '6' : '7')));
        const QByteArray token = grant.value("token").toString().toLatin1();
        const QString partBase = initiate(grant);
        QVERIFY(!partBase.isEmpty());
        const QString uploadId = QUrl(partBase).fileName();
        const QList<QByteArray> sends { pattern(70 * 1024, 7), pattern(50 * 1024, 8) };
        const auto etag = [](const QByteArray& bytes) {
            return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        };

        // Shared with the workers, which may outlive this function when it fails.
        struct Gates {
            std::atomic<int> entered { 0 };
            QSemaphore open[2];
        };
        const auto gates = std::make_shared<Gates>();
        store->setPartWritingHook([gates, uploadId](const QString& id, int) {
            if (id != uploadId)
                return;
            const int index = gates->entered.fetch_add(1);
            if (index < 2)
                gates->open[index].acquire();
        });
        const auto letGo = qScopeGuard([store, gates] {
            store->setPartWritingHook({});
            gates->open[0].release();
            gates->open[1].release();
        });
        std::vector<std::unique_ptr<zoravi::test::RawConnection>> connections;
        for (int i = 0; i < 2; ++i) {
            auto [head, body] = partRequest(partBase, 1, sends[i], token);
            if (serverRoute)
                head.replace("/1 HTTP/1.1\r\n", "/%31 HTTP/1.1\r\n");
            connections.push_back(std::make_unique<zoravi::test::RawConnection>(m_service->port()));
            connections.back()->send(head + body);
            // The second send arrives only once the first is on its worker.
            QTRY_COMPARE_WITH_TIMEOUT(gates->entered.load(), i + 1, zoravi::test::HangGuardMs);
        }
        for (const int i : firstFinishesLast ? std::array { 1, 0 } : std::array { 0, 1 }) {
            gates->open[i].release();
            const zoravi::test::RawAnswer put = connections[size_t(i)]->answer();
            QCOMPARE(put.status, 200);
            QCOMPARE(put.json().value("etag").toString(), etag(sends[i]));
        }

        QSqlQuery stored = m_service->store().prepare("SELECT md5 FROM store_parts WHERE upload_id = ?", { uploadId });
        QVERIFY(m_service->store().exec(stored) && stored.next());
        QCOMPARE(stored.value(0).toString(), etag(sends[1]));
        QVERIFY(!stored.next());
        const QString folder = m_service->config().dataDir + "/objects/" + uploadId;
        QCOMPARE(zoravi::test::filesBelow(folder), QStringList { "1.part" });
        QFile file(folder + "/1.part");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == sends[1]);

        QCOMPARE(send("POST", QUrl(partBase), completion({ sends[0] }), token).status, 400);
        QCOMPARE(send("POST", QUrl(partBase), completion({ sends[1] }), token).status, 200);
        const QUrl url = store->issueDownloadUrl(m_user, grant.value("bucket").toString(), grant.value("key").toString());
        const StoreAnswer object = send("GET", url);
        QCOMPARE(object.status, 200);
        QVERIFY(object.body == sends[1]);
    }

    // A part's body goes to its file as it arrives: none of it is held in memory, whatever the part's size, while
    // a completion list (read whole) is.
    void partBodiesAreNotHeldInMemory()
    {
        ObjectStore* store = objectStore(m_service.get());
        const QJsonObject grant = store->issueUploadGrant(m_user, QStringLiteral("e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5"));
        const QList<QByteArray> parts { pattern(3 * 1024 * 1024 + 5, 9), pattern(64 * 1024, 10) };
        m_buffered = 0;
        const QString partBase = upload(grant, parts);
        QVERIFY2(!partBase.isEmpty(), qPrintable(m_lastFailure));
        QCOMPARE(m_buffered.load(), 0);
        const QByteArray list = completion(parts);
        QCOMPARE(send("POST", QUrl(partBase), list, grant.value("token").toString().toLatin1()).status, 200);
        QCOMPARE(m_buffered.load(), list.size());
        const QUrl url = store->issueDownloadUrl(m_user, grant.value("bucket").toString(), grant.value("key").toString());
        const StoreAnswer object = send("GET", url);
        QCOMPARE(object.status, 200);
        QVERIFY(object.body == parts[0] + parts[1]);
    }

    // A client that leaves in the middle of a part's body, once some of it is on the disk, leaves no part and no
    // file behind.
    void partCutMidBodyLeavesNothing()
    {
        ObjectStore* store = objectStore(m_service.get());
        const QJsonObject grant = store->issueUploadGrant(m_user, QStringLiteral("f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6"));
        const QString partBase = initiate(grant);
        QVERIFY(!partBase.isEmpty());
        const QString uploadId = QUrl(partBase).fileName();
        const QString folder = m_service->config().dataDir + "/objects/" + uploadId;
        {
            zoravi::test::RawConnection cut(m_service->port());
            const auto [head, body] =
                partRequest(partBase, 1, pattern(3 * 1024 * 1024, 11), grant.value("token").toString().toLatin1());
            cut.send(head + body.first(body.size() / 2));
            // Bytes of it reached the part's file before the client went.
            QTRY_VERIFY_WITH_TIMEOUT(zoravi::test::filesBelow(folder).size() == 1
                                         && QFileInfo(folder + '/' + zoravi::test::filesBelow(folder).constFirst()).size() > 0,
                                     zoravi::test::HangGuardMs);
            cut.socket().abort();
        }
        QTRY_COMPARE_WITH_TIMEOUT(zoravi::test::filesBelow(folder), QStringList(), zoravi::test::HangGuardMs);
        QCOMPARE(storedParts(uploadId), 0);
    }

    // Whole parts from several connections at once, their bodies arriving interleaved, each stored with its own
    // digest; the object, larger than the sockets take at once, comes back equal whole and in ranges.
    void largeObjectOverSeveralConnections()
    {
        QTest::failOnWarning(QRegularExpression("QSocketNotifier"));
        const QList<QByteArray> parts { pattern(8 * 1024 * 1024, 1), pattern(8 * 1024 * 1024 + 40, 2),
                                        pattern(3 * 1024 * 1024 + 17, 3) };
        const QByteArray whole = parts[0] + parts[1] + parts[2];
        const QUrl url = putInterleaved(QStringLiteral("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"), parts);
        QVERIFY(url.isValid());
        const qint64 boundary = parts[0].size() + parts[1].size();
        const qint64 size = whole.size();
        const struct {
            QByteArray range;
            qint64 first;
            qint64 last;
        } cases[] = {
            { {}, 0, size - 1 },
            { "bytes=0-0", 0, 0 },
            { "bytes=" + QByteArray::number(boundary - 3) + '-' + QByteArray::number(boundary + 2), boundary - 3, boundary + 2 },
            { "bytes=" + QByteArray::number(parts[0].size() - 1) + '-', parts[0].size() - 1, size - 1 },
            { "bytes=" + QByteArray::number(size - 1) + '-', size - 1, size - 1 },
        };
        // One kept-alive connection for all of them: each answer ends where its length says.
        zoravi::test::RawConnection connection(m_large->port());
        for (const auto& check : cases) {
            connection.send(getRequest(url, check.range));
            const zoravi::test::RawAnswer got = connection.answer();
            QCOMPARE(got.status, check.range.isEmpty() ? 200 : 206);
            QVERIFY2(got.body == whole.mid(check.first, check.last + 1 - check.first), check.range.constData());
            if (!check.range.isEmpty())
                QCOMPARE(got.header("Content-Range"), "bytes " + QByteArray::number(check.first) + '-'
                                                          + QByteArray::number(check.last) + '/' + QByteArray::number(size));
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_large->openConnections(), 1, zoravi::test::HangGuardMs);
    }

    // A client that stops in the middle of a part's body or of a download is dropped at the idle limit while the
    // others are served, and a part it did not finish is not kept.
    void stalledClientsAreDropped_data()
    {
        QTest::addColumn<bool>("download");
        QTest::newRow("part body stops") << false;
        QTest::newRow("download not read") << true;
    }

    void stalledClientsAreDropped()
    {
        QFETCH(bool, download);
        QTest::failOnWarning(QRegularExpression("QSocketNotifier"));
        QTRY_COMPARE_WITH_TIMEOUT(m_large->openConnections(), 0, zoravi::test::HangGuardMs);
        ObjectStore* store = objectStore(m_large.get());
        const QByteArray body = pattern(ObjectStore::MaxPartBytes, 4);
        QByteArray object;
        QUrl url;
        if (download) {
            object = body + body.first(5 * 1024 * 1024);
            url = putInterleaved(QStringLiteral("b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2"),
                                 { body, body.first(5 * 1024 * 1024) });
            QVERIFY(url.isValid());
            QTRY_COMPARE_WITH_TIMEOUT(m_large->openConnections(), 0, zoravi::test::HangGuardMs);
        }
        // Short for the stalled client alone: the interleaved uploads before leave connections idle as long as the
        // machine is slow.
        m_large->setIdleTimeout(2000);
        const auto restore = qScopeGuard([this] { m_large->setIdleTimeout(60'000); });
        const QJsonObject grant = store->issueUploadGrant(m_user, QStringLiteral("c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3"));
        const QByteArray token = grant.value("token").toString().toLatin1();
        QString uploadId;
        const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(stalled >= 0);
        // A small window, so that the download cannot all go into the sockets' buffers.
        const int window = 4096;
        QVERIFY(::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) == 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_large->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(stalled, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        QByteArray request;
        if (download) {
            request = getRequest(url);
        } else {
            const QString partBase = initiate(grant);
            QVERIFY(!partBase.isEmpty());
            uploadId = QUrl(partBase).fileName();
            const auto [head, bytes] = partRequest(partBase, 1, body, token);
            request = head + bytes.first(bytes.size() / 2);
        }
        for (qsizetype sent = 0; sent < request.size();) {
            const ssize_t n = ::send(stalled, request.constData() + sent, size_t(request.size() - sent), MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                QFAIL("the request could not be sent");
            else
                QTest::qWait(1);
        }
        {
            // Others are served meanwhile.
            zoravi::test::RawConnection other(m_large->port());
            other.send(getRequest(QUrl(QStringLiteral("/objects/zoravi-transfer/none"))));
            QCOMPARE(other.answer().status, 404);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_large->openConnections(), 0, zoravi::test::HangGuardMs);
        // What reached the client before it was dropped is less than the answer.
        qint64 received = 0;
        char buffer[65536];
        for (;;) {
            pollfd ready { stalled, POLLIN, 0 };
            if (::poll(&ready, 1, 5000) <= 0)
                break;
            const ssize_t n = ::recv(stalled, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received += n;
        }
        ::close(stalled);
        if (download) {
            QVERIFY(received > 0);
            QVERIFY(received < object.size());
        } else {
            QCOMPARE(storedParts(uploadId, m_large.get()), 0);
            QCOMPARE(zoravi::test::filesBelow(m_large->config().dataDir + "/objects/" + uploadId), QStringList());
        }
    }

    // Clients that go in the middle of a download, after reading some of it: the service carries on (a send to a
    // closed connection must not end the process) and serves the object whole afterwards.
    void clientsGoneMidDownload()
    {
        const QList<QByteArray> parts { pattern(ObjectStore::MaxPartBytes, 5), pattern(4 * 1024 * 1024, 6) };
        const QUrl url = putInterleaved(QStringLiteral("d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4"), parts);
        QVERIFY(url.isValid());
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_large->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QByteArray request = getRequest(url);
        for (int round = 0; round < 4; ++round) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QVERIFY(client >= 0);
            QVERIFY(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
            QCOMPARE(::send(client, request.constData(), size_t(request.size()), 0), ssize_t(request.size()));
            // Read what has come (the service runs on this thread), then go: with nothing unread (the service's next
            // sends meet a closed connection) or with bytes unread (the client's end is reset).
            qint64 got = 0;
            char buffer[65536];
            QDeadlineTimer deadline(zoravi::test::HangGuardMs);
            while (got < 256 * 1024 && !deadline.hasExpired()) {
                QTest::qWait(1);
                for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                    got += n;
            }
            QVERIFY(got >= 256 * 1024);
            if (round % 2 == 1)
                QTest::qWait(20);
            ::close(client);
            QTest::qWait(50);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_large->openConnections(), 0, zoravi::test::HangGuardMs);
        zoravi::test::RawConnection connection(m_large->port());
        connection.send(request);
        const zoravi::test::RawAnswer whole = connection.answer();
        QCOMPARE(whole.status, 200);
        QVERIFY(whole.body == parts[0] + parts[1]);
    }

    // A download keeps the version of the object it started with to its end, whatever becomes of the object
    // meanwhile; the files of a version replaced or removed go once its last reader ended.
    void downloadKeepsTheVersionItStarted_data()
    {
        QTest::addColumn<QString>("transfer");
        QTest::addColumn<QString>("change");
        QTest::newRow("uploaded again") << QStringLiteral("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1") << QStringLiteral("upload");
        QTest::newRow("removed") << QStringLiteral("a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2") << QStringLiteral("remove");
        QTest::newRow("expired and swept") << QStringLiteral("a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3") << QStringLiteral("sweep");
    }

    void downloadKeepsTheVersionItStarted()
    {
        QFETCH(QString, transfer);
        QFETCH(QString, change);
        ObjectStore* store = objectStore(m_large.get());
        // Parts larger than what the sockets' buffers hold, so that the download is still in its first part when the
        // object changes.
        const QList<QByteArray> first { pattern(ObjectStore::MaxPartBytes, 11), pattern(ObjectStore::MaxPartBytes, 12),
                                        pattern(ObjectStore::MaxPartBytes, 13) };
        const QByteArray whole = first[0] + first[1] + first[2];
        const QUrl url = putInterleaved(transfer, first);
        QVERIFY(url.isValid());
        const QString key = QStringLiteral("transfers/") + transfer;
        QString uploadId;
        {
            Store& db = m_large->store();
            QSqlQuery query = db.prepare("SELECT upload_id FROM store_objects WHERE object_key = ?", { key });
            QVERIFY(db.exec(query) && query.next());
            uploadId = query.value(0).toString();
        }
        const QString folder = m_large->config().dataDir + "/objects/" + uploadId;

        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(client >= 0);
        const auto closeClient = qScopeGuard([client] { ::close(client); });
        // A small window: the client takes the answer at its own pace.
        const int window = 4096;
        QVERIFY(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) == 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_large->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        const QByteArray request = getRequest(url);
        QCOMPARE(::send(client, request.constData(), size_t(request.size()), 0), ssize_t(request.size()));
        // Reads what has come (the service runs on this thread) until the answer has at least `until` bytes or ended.
        QByteArray answer;
        bool ended = false;
        const auto receive = [&](qsizetype until) {
            char buffer[65536];
            QDeadlineTimer guard(zoravi::test::HangGuardMs);
            while (!ended && answer.size() < until && !guard.hasExpired()) {
                QTest::qWait(1);
                ssize_t n = 0;
                while ((n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                    answer.append(buffer, n);
                ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            }
        };
        receive(64 * 1024);
        QVERIFY(answer.startsWith("HTTP/1.1 200"));

        QList<QByteArray> second;
        if (change == "upload") {
            second = { pattern(ObjectStore::MaxPartBytes, 21), pattern(1000, 22) };
            QVERIFY(putInterleaved(transfer, second).isValid());
        } else if (change == "remove") {
            store->removeObject(ObjectStore::Bucket, key);
        } else {
            // The clock goes back afterwards: the other tests' objects are not this one's to expire.
            const qint64 now = m_now;
            m_now += 8 * 24 * 3600;
            store->sweep();
            m_now = now;
        }

        const qsizetype headEnd = answer.indexOf("\r\n\r\n") + 4;
        QVERIFY(headEnd >= 4);
        QVERIFY(answer.first(headEnd).contains("\r\nContent-Length: " + QByteArray::number(whole.size()) + "\r\n"));
        receive(headEnd + whole.size());
        QCOMPARE(answer.size() - headEnd, whole.size());
        QVERIFY(answer.mid(headEnd) == whole);
        ::shutdown(client, SHUT_RDWR);
        QTRY_COMPARE(QFileInfo::exists(folder), false);

        if (!second.isEmpty()) {
            const QUrl again = store->issueDownloadUrl(m_user, ObjectStore::Bucket, key);
            zoravi::test::RawConnection connection(m_large->port());
            connection.send(getRequest(again));
            const zoravi::test::RawAnswer now = connection.answer(zoravi::test::HangGuardMs);
            QCOMPARE(now.status, 200);
            QVERIFY(now.body == second[0] + second[1]);
        }
    }

    void expiryRemovesUploadsAndObjects()
    {
        ObjectStore* store = objectStore(m_service.get());
        const QJsonObject grant = store->issueUploadGrant(m_user, QStringLiteral("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"));
        const QString unfinished = upload(grant, { QByteArray(100, 'u') });
        QVERIFY2(!unfinished.isEmpty(), qPrintable(m_lastFailure));
        const QString objects = QDir(m_dir.filePath("data/objects")).absolutePath();
        const int before = int(QDir(objects).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
        QVERIFY(before >= 2);
        // A folder no upload or object names any more (its removal waited for a reader when the service ended) goes
        // at the next sweep; the others stay until they expire.
        const QString leftover = objects + "/left-by-an-ended-service";
        QVERIFY(QDir().mkdir(leftover));
        QFile part(leftover + "/1.part");
        QVERIFY(part.open(QIODevice::WriteOnly) && part.write("bytes") == 5);
        part.close();
        store->sweep();
        QVERIFY(!QFileInfo::exists(leftover));
        QCOMPARE(QDir(objects).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), before);
        m_now += 8 * 24 * 3600;
        store->sweep();
        QCOMPARE(QDir(objects).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 0);
        QCOMPARE(send("POST", QUrl(unfinished), completion({ QByteArray(100, 'u') }),
                      grant.value("token").toString().toLatin1()).status, 401);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestObjectStore)
#include "tst_object_store.moc"
