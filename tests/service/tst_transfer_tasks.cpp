// The transfer actions of the service over real HTTP on loopback: two computers of one user and one of another.
// Heartbeats register and list devices, an offer reaches only its recipient, every action moves the state only for
// the side allowed to make it, final states stay final, grants of the relay and the object store are bound to the
// task, and tasks expire on the service's own clock.
#include "json_fields.h"
#include "test_database.h"
#include "service/app/http_service.h"
#include "service/routes/object_store.h"
#include "service/relay/relay_server.h"
#include "service/routes/transfer_actions.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::service;

namespace {

using zoravi::test::withFields;

// Device ids are 32 lower-case hex digits. The letters a to d are all hex digits, so these pass
// the format check while staying easy to tell apart in a failure message.
const QString DeviceA = QString(32, QLatin1Char('a'));
const QString DeviceB = QString(32, QLatin1Char('b'));
const QString DeviceC = QString(32, QLatin1Char('c'));  // the other user's
const QString DeviceD = QString(32, QLatin1Char('d'));  // a third computer of the first user
const QString NameA = QStringLiteral("设计室 [ZVR1] [ZVS1] [ZVF2] [ZVF1]");

// An answer reduced to its HTTP status and JSON body. The accessors give empty objects when a part
// is missing, so they can be called on refusals too; status stays 0 when no HTTP answer came in
// time.
struct TaskAnswer {
    int status = 0;
    QJsonObject json;

    QJsonObject data() const { return json.value("data").toObject(); }
    QJsonObject task() const { return data().value("task").toObject(); }
    bool refusedWithDetail() const
    {
        // Comparing with QJsonValue(false) instead of calling toBool() makes a missing "success"
        // count as wrong, because an undefined value is not equal to false.
        return status >= 400 && json.value("success") == QJsonValue(false) && !json.value("detail").toString().isEmpty();
    }
};

// Only "id" is read, so the function serves lists of devices as well as lists of tasks. An empty
// object means that no entry matched.
QJsonObject findTask(const QJsonArray& tasks, const QString& id)
{
    for (const QJsonValue& task : tasks) {
        if (task.toObject().value("id").toString() == id)
            return task.toObject();
    }
    return {};
}

}  // namespace

// One service, two users and a clock that stands still unless a case moves m_now. Qt Test runs the
// cases in the order they are declared, and they build on each other: the early ones announce the
// computers and set the names that later ones count and compare, the ones near the end move the
// clock by a task's whole lifetime or fill a user's device list, and the last one needs the
// secrets gathered by all before it. A new case that announces a device or moves the clock can
// therefore change what later cases see.
class TestTransferTasks : public QObject {
    Q_OBJECT

private:
    // Every device except C counts as the first user's, including ids that were never announced. A
    // refusal of such an id is then about the device and not about the token.
    QByteArray tokenOf(const QString& device) const { return device == DeviceC ? m_bobToken : m_aliceToken; }

    // Sends one RPC call and waits for it with the event loop running, which the service needs in
    // order to answer from this same thread. Every answer passes through rememberSecrets(), so a
    // case that calls the service through here feeds messagesHoldNoSecrets() without doing
    // anything for it.
    TaskAnswer post(const QByteArray& token, const QJsonObject& body)
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/desktop-transfer/rpc").arg(m_service->port())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setRawHeader("Authorization", "Bearer " + token);
        QNetworkReply* reply = m_manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            (void)finished.wait(zoravi::test::HangGuardMs);
        TaskAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.json = QJsonDocument::fromJson(reply->readAll()).object();
        delete reply;
        rememberSecrets(answer.data());
        return answer;
    }

    // One action of a device under its owner's token.
    TaskAnswer act(const QString& device, const QString& action, const QJsonObject& fields = {})
    {
        return post(tokenOf(device), withFields(fields, { { "action", action }, { "device", device } }));
    }

    // Serves both to announce a computer and to read what the service lists for it. The name sent
    // replaces the stored one, so a call without a name puts the default in place of an earlier
    // name such as NameA.
    TaskAnswer heartbeat(const QString& device, const QString& name = QStringLiteral("电脑"), const QJsonArray& endpoints = {})
    {
        return act(device, "heartbeat",
                   { { "name", name }, { "endpoints", endpoints }, { "snapshot", "" }, { "relay_v1", true },
                     { "route_modes_v1", true }, { "connection_approval_v1", true } });
    }

    // The task as the device's heartbeat lists it; empty when not listed.
    QJsonObject seenBy(const QString& device, const QString& id)
    {
        // This is a full heartbeat, so looking at a task also marks the device as online and gives
        // it the default name. A heartbeat that fails yields the same empty object as a task that
        // is not listed.
        const TaskAnswer beat = heartbeat(device);
        return beat.status == 200 ? findTask(beat.data().value("tasks").toArray(), id) : QJsonObject();
    }

    // Counts up in hex, padded with zeros to 32 digits: the tenth id is 31 zeros and an "a". Ids
    // are therefore valid and never repeat within a run.
    QString newTaskId() { return QStringLiteral("%1").arg(++m_taskCounter, 32, 16, QLatin1Char('0')); }

    // A task offered by A to B; empty when the offer failed.
    QString offerTask(const QString& mode = QStringLiteral("auto"), qint64 size = 4096)
    {
        // The digest is 64 hex digits with no file behind it, since an offer only describes the
        // file. The default size of 4096 is what progressOnlyGrows() expects both counters to
        // reach.
        const QString id = newTaskId();
        const TaskAnswer offered = act(DeviceA, "offer",
                                       { { "id", id }, { "name", "花型 01.tif" }, { "size", size }, { "sha256", QString(64, u'e') },
                                         { "recipient", DeviceB }, { "transport_mode", mode } });
        return offered.status == 200 ? id : QString();
    }

    // Runs "A:accept", "B:fallback"… in order; false when one of them is refused.
    bool drive(const QString& id, const QStringList& steps)
    {
        // "B:fallback" becomes DeviceB with the action "fallback", as mid(2) drops the letter and
        // the colon. The first refusal ends the run, so later steps are never sent on top of a
        // state they were not meant for.
        for (const QString& step : steps) {
            const QString device = step.startsWith('A') ? DeviceA : DeviceB;
            if (act(device, step.mid(2), { { "id", id } }).status != 200)
                return false;
        }
        return true;
    }

    // Collects what must not turn up in a log: the tokens and addresses of grants, and the secret
    // of each task, whether it comes in a heartbeat's list or as the single task of an action.
    void rememberSecrets(const QJsonObject& data)
    {
        for (const char* key : { "token", "url" }) {
            if (data.value(key).isString())
                m_secrets.append(data.value(key).toString());
        }
        QJsonArray tasks = data.value("tasks").toArray();
        // Many answers have no "task". What is appended then is no object, so toObject() gives an
        // empty one and the loop finds no secret in it.
        tasks.append(data.value("task"));
        for (const QJsonValue& task : tasks) {
            if (task.toObject().value("secret").isString())
                m_secrets.append(task.toObject().value("secret").toString());
        }
    }

    // Fetches without an Authorization header, because a download address carries its own
    // permission. Anything but a 200 gives empty bytes, so the callers stage objects that are not
    // empty to tell the two apart.
    QByteArray get(const QUrl& url)
    {
        QNetworkReply* reply = m_manager.get(QNetworkRequest(url));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            (void)finished.wait(zoravi::test::HangGuardMs);
        const QByteArray body = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? reply->readAll()
                                                                                                          : QByteArray();
        delete reply;
        return body;
    }

    // Begins a multipart upload with an upload grant; its upload id, empty when refused.
    QString startUpload(const QJsonObject& grant)
    {
        // The path is /buckets/<bucket>/objects/<key>/uploads. The key goes in as base64url, whose
        // alphabet has no slash, so a key that contains one still fills a single path segment.
        QNetworkRequest request { QUrl(grant.value("upload_host").toString() + "/buckets/" + grant.value("bucket").toString()
                                       + "/objects/"
                                       + QString::fromLatin1(grant.value("key").toString().toUtf8().toBase64(
                                           QByteArray::Base64UrlEncoding))
                                       + "/uploads") };
        request.setRawHeader("Authorization", "UpToken " + grant.value("token").toString().toLatin1());
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        QNetworkReply* reply = m_manager.post(request, QByteArray());
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            (void)finished.wait(zoravi::test::HangGuardMs);
        const QString id = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200
            ? QJsonDocument::fromJson(reply->readAll()).object().value("uploadId").toString()
            : QString();
        delete reply;
        return id;
    }

    // Uploads bytes as one part through the object store's multipart protocol with an upload grant.
    bool uploadObject(const QJsonObject& grant, const QByteArray& bytes)
    {
        // The three requests of an upload below share this one grant: a POST that begins it, a PUT
        // for the part, and a POST that joins the parts. The store wants the scheme "UpToken"
        // where the RPC endpoint takes "Bearer".
        const QByteArray token = "UpToken " + grant.value("token").toString().toLatin1();
        const QString uploads = grant.value("upload_host").toString() + "/buckets/" + grant.value("bucket").toString()
            + "/objects/" + QString::fromLatin1(grant.value("key").toString().toUtf8().toBase64(QByteArray::Base64UrlEncoding))
            + "/uploads";
        const auto send = [&](const QString& url, const QByteArray& method, const QByteArray& body) {
            // The braces matter: with round ones, QNetworkRequest request(QUrl(url)) would declare
            // a function instead of an object.
            QNetworkRequest request { QUrl(url) };
            request.setRawHeader("Authorization", token);
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              method == "POST" ? "application/json" : "application/octet-stream");
            QNetworkReply* reply = m_manager.sendCustomRequest(request, method, body);
            QSignalSpy finished(reply, &QNetworkReply::finished);
            if (!reply->isFinished())
                (void)finished.wait(zoravi::test::HangGuardMs);
            const bool ok = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
            const QJsonObject json = QJsonDocument::fromJson(reply->readAll()).object();
            delete reply;
            // A refusal becomes an empty object. The callers read emptiness as failure, which
            // works because a successful answer has at least one field.
            return ok ? json : QJsonObject();
        };
        const QString uploadId = send(uploads, "POST", {}).value("uploadId").toString();
        if (uploadId.isEmpty())
            return false;
        // The 1 at the end of the path is the part number, and it has to match the "partNumber" in
        // the list that finishes the upload. The etag returned here is how that list names the
        // stored bytes.
        const QString etag = send(uploads + '/' + uploadId + "/1", "PUT", bytes).value("etag").toString();
        const QJsonObject parts { { "parts", QJsonArray { QJsonObject { { "etag", etag }, { "partNumber", 1 } } } } };
        // With no etag the && stops here, so the upload is not finished with a part the store
        // never confirmed.
        return !etag.isEmpty()
            && !send(uploads + '/' + uploadId, "POST", QJsonDocument(parts).toJson(QJsonDocument::Compact)).isEmpty();
    }

    // A TLS connection to the relay that presents the grant's ticket and trusts only the grant's authority.
    std::unique_ptr<QSslSocket> presentTicket(const QJsonObject& grant)
    {
        // The caller owns the socket and has to keep it for as long as the relay connection is
        // needed, since destroying it closes the connection.
        auto socket = std::make_unique<QSslSocket>();
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // This replaces the system's authorities instead of adding to them, so the handshake
        // succeeds only if the relay's certificate chains to the one in the grant.
        tls.setCaCertificates(QSslCertificate::fromData(grant.value("ca_pem").toString().toLatin1()));
        socket->setSslConfiguration(tls);
        socket->connectToHostEncrypted(grant.value("host").toString(), quint16(grant.value("port").toInt()));
        // The relay runs on this thread: wait with the event loop going.
        QSignalSpy encrypted(socket.get(), &QSslSocket::encrypted);
        // Nothing is missed by attaching the spy after the connect call, since the handshake can
        // only progress once the event loop runs. A null result means that it failed or timed out.
        if (!encrypted.wait(zoravi::test::HangGuardMs))
            return nullptr;
        // Compact JSON contains no line break of its own, so the newline marks the end of the
        // ticket.
        socket->write(QJsonDocument(QJsonObject { { "token", grant.value("token") }, { "wait_v1", true } })
                          .toJson(QJsonDocument::Compact)
                      + '\n');
        return socket;
    }

    // Declared first and so destroyed last, after the service that keeps its data in it.
    QTemporaryDir m_dir;
    std::unique_ptr<HttpService> m_service;
    QNetworkAccessManager m_manager;
    QByteArray m_aliceToken;
    QByteArray m_bobToken;
    // The service's clock in seconds. Cases only ever add to it, so times recorded earlier never
    // lie in the future.
    qint64 m_now = 1'750'000'000;
    int m_taskCounter = 0;
    QStringList m_secrets;

private slots:
    void initTestCase()
    {
        ServiceConfig config;
        config.dataDir = m_dir.filePath("data");
        zoravi::test::useTestDatabase(config);
        config.port = 0;
        config.passwordCost.log2N = 10;
        // The clock jumps by days here; the tokens must outlive it.
        config.accessTokenSeconds = 30LL * 24 * 3600;
        // The function reads m_now at each call, so a case moves the service's clock just by
        // changing the member. It holds a pointer to this object, which must outlive the service.
        config.now = [this] { return m_now; };
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        const qint64 alice = m_service->accounts().addUser({ "alice", "a long enough password", "", "", "", 0 }, &error)
                                 .value_or(0);
        const qint64 bob = m_service->accounts().addUser({ "bob", "another long password", "", "", "", 0 }, &error)
                               .value_or(0);
        QVERIFY2(alice > 0 && bob > 0, qPrintable(error));
        m_aliceToken = m_service->accounts().issueAccessToken(alice);
        m_bobToken = m_service->accounts().issueAccessToken(bob);
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        // B and C are announced here because an offer is refused unless its recipient is known. A
        // and D are left out: the first case announces A itself, and D must stay unknown while
        // cases still count two computers for the first user.
        QCOMPARE(heartbeat(DeviceB).status, 200);
        QCOMPARE(heartbeat(DeviceC).status, 200);
    }

    void cleanupTestCase() { m_service.reset(); }

    void heartbeatListsTheUsersDevices()
    {
        // The first endpoint is good and the next five are each wrong in one way: a space in the
        // host, port 0, a port above 65535, a port given as text, and a string in place of an
        // object. Bad entries are to be dropped one by one without refusing the heartbeat.
        QJsonArray endpoints { QJsonObject { { "host", "192.168.1.20" }, { "port", 45001 } },
                               QJsonObject { { "host", "bad host" }, { "port", 45001 } },
                               QJsonObject { { "host", "10.0.0.2" }, { "port", 0 } },
                               QJsonObject { { "host", "10.0.0.3" }, { "port", 70000 } },
                               QJsonObject { { "host", "10.0.0.4" }, { "port", "45001" } },
                               "10.0.0.5:45001" };
        // Forty more good endpoints make 41 usable ones, enough to run into the limit.
        for (int i = 0; i < 40; ++i)
            endpoints.append(QJsonObject { { "host", QStringLiteral("fe80::%1").arg(i + 1) }, { "port", 45001 + i } });
        const TaskAnswer first = heartbeat(DeviceA, NameA + QString(20, u'x'), endpoints);
        QCOMPARE(first.status, 200);
        QCOMPARE(first.json.value("success"), QJsonValue(true));
        QCOMPARE(first.data().value("server_time").toInteger(), m_now);
        QVERIFY(first.data().value("snapshot").isString());

        const TaskAnswer fromB = heartbeat(DeviceB, "样品间");
        // Keyed by id, so the check does not depend on the order in which the service lists the
        // devices.
        QHash<QString, QJsonObject> listed;
        for (const QJsonValue& device : fromB.data().value("devices").toArray())
            listed.insert(device.toObject().value("id").toString(), device.toObject());
        QCOMPARE(listed.keys().size(), 2);
        QVERIFY(listed.contains(DeviceA) && listed.contains(DeviceB));
        const QJsonObject a = listed.value(DeviceA);
        // The name as sent, tags included, cut to 80 characters.
        QCOMPARE(a.value("name").toString(), (NameA + QString(20, u'x')).left(80));
        QCOMPARE(a.value("transfer_only"), QJsonValue(false));
        const QJsonArray kept = a.value("endpoints").toArray();
        QCOMPARE(kept.size(), TransferActions::MaxEndpoints);
        // The extra round brackets keep the commas inside the braces from being read by the macro
        // as separate arguments.
        QCOMPARE(kept.first().toObject(), (QJsonObject { { "host", "192.168.1.20" }, { "port", 45001 } }));
        // The second place goes to the first of the forty, so the five bad entries took up no
        // places and the sent order is kept.
        QCOMPARE(kept.at(1).toObject().value("host").toString(), QStringLiteral("fe80::1"));

        // The other user's computer sees only itself.
        const QJsonArray bobs = heartbeat(DeviceC).data().value("devices").toArray();
        QCOMPARE(bobs.size(), 1);
        QCOMPARE(bobs.first().toObject().value("id").toString(), DeviceC);

        // A computer that stopped calling drops out of the list; its next heartbeat brings it back.
        m_now += TransferActions::DeviceOnlineSeconds + 1;
        // By now both A and B have been silent for one second longer than the online window. B's
        // own heartbeat counts before the list is made, so B finds itself and nobody else.
        QCOMPARE(heartbeat(DeviceB).data().value("devices").toArray().size(), 1);
        // Also stores NameA without the extra characters, the name that the offer case later
        // expects to see.
        QCOMPARE(heartbeat(DeviceA, NameA).data().value("devices").toArray().size(), 2);
    }

    void heartbeatRefusals_data()
    {
        // Data functions run after initTestCase(), so m_aliceToken is already filled when the rows
        // copy it.
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<int>("status");
        // A complete heartbeat that would be accepted. Most rows change a single field of it, so
        // the refusal can only be due to that field.
        const QJsonObject beat { { "action", "heartbeat" }, { "device", DeviceA }, { "name", "x" }, { "endpoints", QJsonArray() } };
        QTest::newRow("device id in upper case") << m_aliceToken << withFields(beat, { { "device", DeviceA.toUpper() } }) << 400;
        QTest::newRow("device id too short") << m_aliceToken << withFields(beat, { { "device", DeviceA.left(31) } }) << 400;
        QTest::newRow("no device") << m_aliceToken << QJsonObject { { "action", "heartbeat" }, { "name", "x" } } << 400;
        QTest::newRow("name not text") << m_aliceToken << withFields(beat, { { "name", 5 } }) << 400;
        QTest::newRow("endpoints not a list") << m_aliceToken << withFields(beat, { { "endpoints", QJsonObject() } }) << 400;
    }

    void heartbeatRefusals()
    {
        QFETCH(QByteArray, token);
        QFETCH(QJsonObject, body);
        QFETCH(int, status);
        const TaskAnswer answer = post(token, body);
        QCOMPARE(answer.status, status);
        QVERIFY(answer.refusedWithDetail());
        // The refused claim changed nobody's devices.
        const QJsonArray bobs = heartbeat(DeviceC).data().value("devices").toArray();
        QCOMPARE(bobs.size(), 1);
        // Still A and B. A malformed id that had been stored in spite of the refusal would make it
        // three.
        QCOMPARE(heartbeat(DeviceA, NameA).data().value("devices").toArray().size(), 2);
    }

    void offerReachesOnlyTheRecipient()
    {
        // D is announced first, so that its not seeing the task below comes from not being a side
        // of it and not from being unknown.
        QCOMPARE(heartbeat(DeviceD).status, 200);
        const QString id = newTaskId();
        // The size needs more than 32 bits, so a value cut down on its way through the service or
        // its database would show. No transport mode is sent, which makes the "auto" checked below
        // the service's own default.
        const TaskAnswer offered = act(DeviceA, "offer",
                                       { { "id", id }, { "name", "花型 01.tif" }, { "size", 123456789012LL },
                                         { "sha256", QString(64, u'e') }, { "recipient", DeviceB } });
        QCOMPARE(offered.status, 200);
        const QJsonObject task = offered.task();
        QCOMPARE(task.value("id").toString(), id);
        QCOMPARE(task.value("state").toString(), QStringLiteral("offered"));
        QCOMPARE(task.value("sender").toString(), DeviceA);
        QCOMPARE(task.value("recipient").toString(), DeviceB);
        QCOMPARE(task.value("transport_mode").toString(), QStringLiteral("auto"));
        QCOMPARE(task.value("size").toInteger(), 123456789012LL);
        QCOMPARE(task.value("created").toInteger(), m_now);
        QVERIFY(task.value("updated").toDouble() >= double(m_now));
        // Without the abort flag Qt skips characters that are not base64url and decodes the rest.
        // With it a malformed secret decodes to nothing and fails the size check.
        const QByteArray secret = QByteArray::fromBase64(task.value("secret").toString().toLatin1(),
                                                         QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
        QCOMPARE(secret.size(), 32);

        const QJsonObject atB = seenBy(DeviceB, id);
        QCOMPARE(atB.value("state").toString(), QStringLiteral("offered"));
        QCOMPARE(atB.value("secret"), task.value("secret"));
        // This holds because A's latest heartbeat, in the case before, was sent with NameA. The
        // next line's seenBy() announces A under the default name, so the order of the two
        // matters.
        QCOMPARE(atB.value("sender_name").toString(), NameA);
        QCOMPARE(seenBy(DeviceA, id).value("secret"), task.value("secret"));
        // Neither the other user nor a third computer of the same user sees or touches it.
        QVERIFY(seenBy(DeviceC, id).isEmpty());
        QVERIFY(seenBy(DeviceD, id).isEmpty());
        // The answer is 404 and not 403, the same as for an id that does not exist, so a computer
        // outside the task is not told that there is one.
        QCOMPARE(act(DeviceD, "accept", { { "id", id } }).status, 404);
        QCOMPARE(act(DeviceC, "cancel", { { "id", id } }).status, 404);

        // Every task has its own secret; the requested mode is echoed.
        const QString relayed = offerTask("relay");
        QVERIFY(!relayed.isEmpty());
        const QJsonObject other = seenBy(DeviceB, relayed);
        QCOMPARE(other.value("transport_mode").toString(), QStringLiteral("relay"));
        QVERIFY(other.value("secret") != task.value("secret"));
    }

    void offerRefusals_data()
    {
        // Each row lists only what differs from a good offer; answers for rows with no differences
        // turn on the sending device alone.
        QTest::addColumn<QString>("device");
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<int>("status");
        QTest::newRow("id not hex") << DeviceA << QJsonObject { { "id", QString(32, u'g') } } << 400;
        // The real id exists only once the test has made its own task, so the row carries a marker
        // that the test replaces.
        QTest::newRow("id of an existing task") << DeviceA << QJsonObject { { "id", "<existing>" } } << 409;
        QTest::newRow("recipient of another user") << DeviceA << QJsonObject { { "recipient", DeviceC } } << 403;
        QTest::newRow("recipient unknown") << DeviceA << QJsonObject { { "recipient", QString(32, u'9') } } << 403;
        QTest::newRow("recipient itself") << DeviceA << QJsonObject { { "recipient", DeviceA } } << 400;
        QTest::newRow("mode unknown") << DeviceA << QJsonObject { { "transport_mode", "fast" } } << 400;
        QTest::newRow("mode empty") << DeviceA << QJsonObject { { "transport_mode", "" } } << 400;
        QTest::newRow("name empty") << DeviceA << QJsonObject { { "name", "" } } << 400;
        QTest::newRow("name with a slash") << DeviceA << QJsonObject { { "name", "../x.tif" } } << 400;
        QTest::newRow("name with a line feed") << DeviceA << QJsonObject { { "name", "a\nb.tif" } } << 400;
        QTest::newRow("size negative") << DeviceA << QJsonObject { { "size", -1 } } << 400;
        QTest::newRow("size fractional") << DeviceA << QJsonObject { { "size", 1.5 } } << 400;
        QTest::newRow("size as text") << DeviceA << QJsonObject { { "size", "10" } } << 400;
        // A null here is an instruction to the test to leave the field out, not a value to send.
        QTest::newRow("digest missing") << DeviceA << QJsonObject { { "sha256", QJsonValue() } } << 400;
        QTest::newRow("from the other user's computer") << DeviceC << QJsonObject {} << 403;
        // The id is well formed and goes out under the first user's token, so the only thing wrong
        // is that no heartbeat ever announced it.
        QTest::newRow("from a computer never announced") << QString(32, u'1') << QJsonObject {} << 403;
    }

    void offerRefusals()
    {
        QFETCH(QString, device);
        QFETCH(QJsonObject, fields);
        QFETCH(int, status);
        // Made afresh for every row, so the row with a repeated id has something to collide with
        // that nothing else has touched.
        const QString existing = offerTask();
        QVERIFY(!existing.isEmpty());
        const QString named = fields.value("id").toString();
        // Three cases: the marker becomes the id of the task just offered, a row without an id
        // gets a new one, and any other id, such as the 32 letters g, is sent as it stands.
        const QString id = named == QLatin1String("<existing>") ? existing : named.isEmpty() ? newTaskId() : named;
        QJsonObject body = withFields({ { "name", "a.tif" }, { "size", 10 }, { "sha256", "" }, { "recipient", DeviceB } }, fields);
        body.insert("id", id);
        if (fields.contains("sha256") && fields.value("sha256").isNull())
            body.remove("sha256");
        const TaskAnswer answer = post(tokenOf(device), withFields(body, { { "action", "offer" }, { "device", device } }));
        QCOMPARE(answer.status, status);
        QVERIFY(answer.refusedWithDetail());
        // A refused offer must leave no trace. For a new id B sees nothing; for the repeated one B
        // still sees the first offer's file name and not the "a.tif" of the refused one.
        if (id != existing)
            QVERIFY(seenBy(DeviceB, id).isEmpty());
        else
            QCOMPARE(seenBy(DeviceB, id).value("name").toString(), QStringLiteral("花型 01.tif"));
    }

    // A sender that can no longer serve a task cancels it with a reason code, which both sides then see as the
    // task's error; only the sender's own and known codes count.
    void cancelReasonIsSharedWithBothSides_data()
    {
        QTest::addColumn<QString>("actor");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("error");
        // These are the exact texts the service shows to users. Changing the wording there means
        // changing it here.
        QTest::newRow("changed source") << DeviceA << "source_changed" << QStringLiteral("源文件已改变，请重新发送");
        QTest::newRow("lost source") << DeviceA << "source_lost" << QStringLiteral("本机已无该文件的发送记录，请重新发送");
        QTest::newRow("unknown code") << DeviceA << "anything else" << QString();
        // The recipient may cancel and the call succeeds, but its reason is ignored, so the
        // expected error is empty.
        QTest::newRow("code from the recipient") << DeviceB << "source_changed" << QString();
    }

    void cancelReasonIsSharedWithBothSides()
    {
        QFETCH(QString, actor);
        QFETCH(QString, reason);
        QFETCH(QString, error);
        const QString id = offerTask();
        QVERIFY(!id.isEmpty());
        QVERIFY(drive(id, { "B:accept" }));
        QCOMPARE(act(actor, "cancel", { { "id", id }, { "reason", reason } }).status, 200);
        for (const QString& device : { DeviceA, DeviceB }) {
            QCOMPARE(seenBy(device, id).value("state").toString(), QStringLiteral("cancelled"));
            QCOMPARE(seenBy(device, id).value("error").toString(), error);
        }
    }

    // An interruption reported before a plain cancel is not why the task ended: the cancelled record carries no error.
    void plainCancelDropsAnEarlierInterruption()
    {
        const QString id = offerTask();
        QVERIFY(!id.isEmpty());
        // The "error" action records an interruption without ending the task, which is why B can
        // still cancel it afterwards.
        QVERIFY(drive(id, { "B:accept", "A:error" }));
        QCOMPARE(seenBy(DeviceB, id).value("error").toString(), QStringLiteral("传输中断，可重试"));
        QCOMPARE(act(DeviceB, "cancel", { { "id", id } }).status, 200);
        for (const QString& device : { DeviceA, DeviceB }) {
            QCOMPARE(seenBy(device, id).value("state").toString(), QStringLiteral("cancelled"));
            QCOMPARE(seenBy(device, id).value("error").toString(), QString());
        }
    }

    void actions_data()
    {
        // "setup" brings a new task into its starting state, then "actor" tries "action". "state"
        // is what both sides must see afterwards; for a refused action it is the state the task
        // already had.
        QTest::addColumn<QStringList>("setup");
        QTest::addColumn<QString>("actor");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("state");
        const QStringList none;
        const QStringList accepted { "B:accept" };
        QTest::newRow("accept by the recipient") << none << DeviceB << "accept" << 200 << "accepted";
        QTest::newRow("accept by the sender") << none << DeviceA << "accept" << 403 << "offered";
        // The refusals differ by who asks: the other user gets 404 as if there were no task, the
        // wrong side of the task gets 403, and the right side at the wrong time gets 409.
        QTest::newRow("accept by the other user") << none << DeviceC << "accept" << 404 << "offered";
        // Repeating an action already done answers 200 and changes nothing, so a client that lost
        // the first answer can simply ask again.
        QTest::newRow("accept repeated") << accepted << DeviceB << "accept" << 200 << "accepted";
        QTest::newRow("decline by the recipient") << none << DeviceB << "decline" << 200 << "declined";
        QTest::newRow("decline by the sender") << none << DeviceA << "decline" << 403 << "offered";
        QTest::newRow("decline once accepted") << accepted << DeviceB << "decline" << 409 << "accepted";
        QTest::newRow("cancel by the sender") << none << DeviceA << "cancel" << 200 << "cancelled";
        QTest::newRow("cancel by the recipient") << accepted << DeviceB << "cancel" << 200 << "cancelled";
        QTest::newRow("cancel by the other user") << none << DeviceC << "cancel" << 404 << "offered";
        QTest::newRow("complete by the recipient") << accepted << DeviceB << "complete" << 200 << "completed";
        QTest::newRow("complete by the sender") << accepted << DeviceA << "complete" << 403 << "accepted";
        QTest::newRow("complete before accepting") << none << DeviceB << "complete" << 409 << "offered";
        QTest::newRow("complete by the other user") << accepted << DeviceC << "complete" << 404 << "accepted";
        QTest::newRow("declined stays declined on accept") << QStringList { "B:decline" } << DeviceB << "accept" << 409 << "declined";
        // Cancelling a finished task is not an error, yet it does not rewrite how the task ended.
        // Accepting or retrying one, by contrast, is refused with 409.
        QTest::newRow("declined stays declined on cancel") << QStringList { "B:decline" } << DeviceA << "cancel" << 200 << "declined";
        QTest::newRow("completed stays completed on cancel")
            << QStringList { "B:accept", "B:complete" } << DeviceA << "cancel" << 200 << "completed";
        QTest::newRow("cancelled stays cancelled on complete")
            << QStringList { "B:accept", "A:cancel" } << DeviceB << "complete" << 409 << "cancelled";
        QTest::newRow("cancelled stays cancelled on retry") << QStringList { "A:cancel" } << DeviceA << "retry" << 409 << "cancelled";
        QTest::newRow("retry of a running task") << accepted << DeviceA << "retry" << 200 << "accepted";
        QTest::newRow("retry by the other user") << accepted << DeviceC << "retry" << 404 << "accepted";
        QTest::newRow("relay request by the recipient") << accepted << DeviceB << "relay-request" << 200 << "relay_requested";
        QTest::newRow("relay request by the sender") << accepted << DeviceA << "relay-request" << 403 << "accepted";
        QTest::newRow("relay request before accepting") << none << DeviceB << "relay-request" << 409 << "offered";
        QTest::newRow("fallback by the recipient") << accepted << DeviceB << "fallback" << 200 << "cloud_requested";
        QTest::newRow("fallback by the sender") << accepted << DeviceA << "fallback" << 403 << "accepted";
        QTest::newRow("ready by the recipient") << QStringList { "B:accept", "B:fallback" } << DeviceB << "ready" << 403
                                                << "cloud_requested";
        // The task is in the right state and the right side asks, but no object has been uploaded,
        // so the claim alone is not enough.
        QTest::newRow("ready before the upload") << QStringList { "B:accept", "B:fallback" } << DeviceA << "ready" << 409
                                                 << "cloud_requested";
        QTest::newRow("upload grant by the recipient") << QStringList { "B:accept", "B:fallback" } << DeviceB << "upload-grant"
                                                       << 403 << "cloud_requested";
        QTest::newRow("download grant before the upload") << QStringList { "B:accept", "B:fallback" } << DeviceB
                                                          << "download-grant" << 409 << "cloud_requested";
        QTest::newRow("relay grant without a relay request") << accepted << DeviceA << "relay-grant" << 409 << "accepted";
        QTest::newRow("progress by the other user") << accepted << DeviceC << "progress" << 404 << "accepted";
    }

    void actions()
    {
        QFETCH(QStringList, setup);
        QFETCH(QString, actor);
        QFETCH(QString, action);
        QFETCH(int, status);
        QFETCH(QString, state);
        const QString id = offerTask();
        QVERIFY(!id.isEmpty());
        QVERIFY(drive(id, setup));
        // "bytes" is there for the progress row, as that action is refused without it. The other
        // actions get it too, and their expected answers do not depend on it.
        const TaskAnswer answer = act(actor, action, { { "id", id }, { "bytes", 10 } });
        QCOMPARE(answer.status, status);
        if (status == 200)
            QCOMPARE(answer.task().value("state").toString(), state);
        else
            QVERIFY(answer.refusedWithDetail());
        // Both sides see the same state; the key of a finished task is gone; the other user still sees nothing.
        const QJsonObject atA = seenBy(DeviceA, id);
        const QJsonObject atB = seenBy(DeviceB, id);
        QCOMPARE(atA.value("state").toString(), state);
        QCOMPARE(atB.value("state").toString(), state);
        // "expired" is final as well but is not listed, because no row moves the clock;
        // tasksExpireOnTheServiceClock() covers it.
        const bool final = state == "completed" || state == "cancelled" || state == "declined";
        QCOMPARE(atB.contains("secret"), !final);
        QCOMPARE(atB.contains("completed_at"), state == "completed");
        QVERIFY(seenBy(DeviceC, id).isEmpty());
    }

    void unknownTasksAndActions()
    {
        QCOMPARE(act(DeviceB, "accept", { { "id", newTaskId() } }).status, 404);
        QVERIFY(act(DeviceB, "accept", { { "id", newTaskId() } }).refusedWithDetail());
        // A malformed or missing id is a faulty request and gets 400, while the well-formed but
        // unknown id above gets 404.
        QCOMPARE(act(DeviceB, "accept", { { "id", "x" } }).status, 400);
        QCOMPARE(act(DeviceB, "cancel", {}).status, 400);
        const TaskAnswer unknown = act(DeviceB, "list-devices");
        QCOMPARE(unknown.status, 404);
        // Both an unknown task and an unknown action answer 404. The "detail" is what tells them
        // apart: present for the task, absent for the action.
        QVERIFY(!unknown.json.contains("detail"));
        // An action from a computer another user owns is refused before any task is looked at.
        const QString id = offerTask();
        // Uses post() directly, since act() would pick the other user's token for DeviceC and
        // there would be no mismatch to refuse.
        const TaskAnswer borrowed = post(m_aliceToken, { { "action", "cancel" }, { "device", DeviceC }, { "id", id } });
        QCOMPARE(borrowed.status, 403);
        QVERIFY(borrowed.refusedWithDetail());
        QCOMPARE(seenBy(DeviceB, id).value("state").toString(), QStringLiteral("offered"));
    }

    void progressOnlyGrows()
    {
        const QString id = offerTask();
        QVERIFY(drive(id, { "B:accept" }));
        const double before = seenBy(DeviceB, id).value("updated").toDouble();
        // A sender's report goes to "uploaded" and a recipient's to "received". Each keeps its
        // highest value: after 1000 the report of 400 is answered 200, but "uploaded" stays at
        // 1000.
        QCOMPARE(act(DeviceA, "progress", { { "id", id }, { "bytes", 1000 } }).status, 200);
        QCOMPARE(act(DeviceA, "progress", { { "id", id }, { "bytes", 400 } }).status, 200);
        QCOMPARE(act(DeviceB, "progress", { { "id", id }, { "bytes", 700 } }).status, 200);
        QCOMPARE(act(DeviceB, "progress", { { "id", id }, { "bytes", -5 } }).status, 400);
        QCOMPARE(act(DeviceB, "progress", { { "id", id } }).status, 400);
        QJsonObject seen = seenBy(DeviceB, id);
        QCOMPARE(seen.value("uploaded").toInteger(), 1000);
        QCOMPARE(seen.value("received").toInteger(), 700);
        // m_now has not moved since "before" was read, so "updated" has to rise with a change even
        // while the clock stands still. It is read as a double because it need not be a whole
        // second.
        QVERIFY(seen.value("updated").toDouble() > before);
        // The completion brings both counters to the size; a report after it changes nothing.
        QVERIFY(drive(id, { "B:complete" }));
        QCOMPARE(seenBy(DeviceA, id).value("uploaded").toInteger(), 4096);
        QCOMPARE(seenBy(DeviceA, id).value("received").toInteger(), 4096);
        // A late report is answered 200 so that the client need not handle it, but the 9000 is not
        // stored.
        QCOMPARE(act(DeviceB, "progress", { { "id", id }, { "bytes", 9000 } }).status, 200);
        QCOMPARE(seenBy(DeviceA, id).value("received").toInteger(), 4096);
    }

    void errorsAndRetries()
    {
        const QString id = offerTask();
        QVERIFY(drive(id, { "B:accept" }));
        // The text of an interruption is shared with the other side, and a retry from either side
        // clears it.
        QCOMPARE(act(DeviceB, "error", { { "id", id } }).status, 200);
        QVERIFY(!seenBy(DeviceA, id).value("error").toString().isEmpty());
        QCOMPARE(act(DeviceA, "retry", { { "id", id } }).status, 200);
        QCOMPARE(seenBy(DeviceB, id).value("error").toString(), QString());

        // A new relay attempt, and a retry during one, each get a new epoch.
        QCOMPARE(act(DeviceB, "relay-request", { { "id", id } }).status, 200);
        const QString first = seenBy(DeviceA, id).value("relay_epoch").toString();
        QVERIFY(!first.isEmpty());
        QCOMPARE(act(DeviceB, "retry", { { "id", id } }).status, 200);
        const QJsonObject again = seenBy(DeviceA, id);
        // The retry stays within the relay way: only the epoch changes, which sets the new attempt
        // apart from the old one.
        QCOMPARE(again.value("state").toString(), QStringLiteral("relay_requested"));
        QVERIFY(!again.value("relay_epoch").toString().isEmpty());
        QVERIFY(again.value("relay_epoch").toString() != first);

        // The ways a task's mode rules out are refused.
        const QString direct = offerTask("direct");
        QVERIFY(drive(direct, { "B:accept" }));
        // "direct" rules out both the relay and the object store. "cloud", checked next, rules out
        // only the relay and lets the fallback through.
        QCOMPARE(act(DeviceB, "relay-request", { { "id", direct } }).status, 409);
        QCOMPARE(act(DeviceB, "fallback", { { "id", direct } }).status, 409);
        const QString cloud = offerTask("cloud");
        QVERIFY(drive(cloud, { "B:accept" }));
        QCOMPARE(act(DeviceB, "relay-request", { { "id", cloud } }).status, 409);
        QCOMPARE(act(DeviceB, "fallback", { { "id", cloud } }).status, 200);
    }

    void relayGrantsPairTheTwoSides()
    {
        const QString id = offerTask("relay");
        QVERIFY(drive(id, { "B:accept", "B:relay-request" }));
        const QString epoch = seenBy(DeviceA, id).value("relay_epoch").toString();
        const TaskAnswer sender = act(DeviceA, "relay-grant", { { "id", id } });
        const TaskAnswer receiver = act(DeviceB, "relay-grant", { { "id", id } });
        QCOMPARE(sender.status, 200);
        QCOMPARE(receiver.status, 200);
        QCOMPARE(act(DeviceC, "relay-grant", { { "id", id } }).status, 404);
        const QJsonObject grant = sender.data();
        // The grant names the epoch that the task shows, so both computers can tell which attempt
        // their tickets belong to.
        QCOMPARE(grant.value("relay_epoch").toString(), epoch);
        QCOMPARE(grant.value("port").toInt(), int(relayServer(m_service.get())->port()));
        QCOMPARE(grant.value("host").toString(), QStringLiteral("127.0.0.1"));
        QVERIFY(grant.value("ca_pem").toString().startsWith("-----BEGIN CERTIFICATE-----"));
        QVERIFY(!grant.value("token").toString().isEmpty());
        // Each side has a ticket of its own, although both lead to the same pair.
        QVERIFY(grant.value("token") != receiver.data().value("token"));

        // The relay admits the two tickets as one pair and pipes bytes between them.
        auto sending = presentTicket(grant);
        auto receiving = presentTicket(receiver.data());
        QVERIFY(sending && receiving);
        // Both lines are awaited together before either is read, so the order in which the relay
        // answers the two does not matter.
        QTRY_VERIFY_WITH_TIMEOUT(sending->canReadLine() && receiving->canReadLine(), zoravi::test::HangGuardMs);
        QCOMPARE(sending->readLine(), QByteArray("OK\n"));
        QCOMPARE(receiving->readLine(), QByteArray("OK\n"));
        sending->write("payload");
        // Seven is the length of "payload". Waiting for the whole count allows for TCP delivering
        // it in pieces.
        QTRY_COMPARE_WITH_TIMEOUT(receiving->bytesAvailable(), 7, zoravi::test::HangGuardMs);
        QCOMPARE(receiving->readAll(), QByteArray("payload"));
    }

    void objectStoreWayEndToEnd()
    {
        const QString id = offerTask("cloud");
        QVERIFY(drive(id, { "B:accept", "B:fallback" }));
        QCOMPARE(seenBy(DeviceA, id).value("state").toString(), QStringLiteral("cloud_requested"));
        const TaskAnswer granted = act(DeviceA, "upload-grant", { { "id", id } });
        QCOMPARE(granted.status, 200);
        const QJsonObject grant = granted.data();
        for (const char* key : { "upload_host", "bucket", "key", "token" })
            QVERIFY2(!grant.value(key).toString().isEmpty(), key);
        QCOMPARE(grant.value("already_uploaded"), QJsonValue(false));
        // The grant alone does not make the object ready; the same call succeeds further down,
        // once the upload is finished.
        QCOMPARE(act(DeviceA, "ready", { { "id", id } }).status, 409);

        QByteArray payload(300 * 1024, Qt::Uninitialized);
        // The first term repeats every 256 bytes, and the second changes it every 512: byte 0 is 0
        // while byte 512 is 1, as 512 * 131 = 67072 has a low byte of 0. Neighbouring blocks
        // therefore differ, and a swapped or shifted one shows in the comparison.
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char((i * 131) ^ (i >> 9));
        QVERIFY(uploadObject(grant, payload));
        // Asking for a grant again after the upload tells the sender that the object is already
        // there, so it can go straight on to "ready".
        QCOMPARE(act(DeviceA, "upload-grant", { { "id", id } }).data().value("already_uploaded"), QJsonValue(true));
        QCOMPARE(act(DeviceA, "ready", { { "id", id } }).status, 200);
        QCOMPARE(seenBy(DeviceB, id).value("state").toString(), QStringLiteral("cloud_ready"));

        QCOMPARE(act(DeviceA, "download-grant", { { "id", id } }).status, 403);
        QCOMPARE(act(DeviceC, "download-grant", { { "id", id } }).status, 404);
        const TaskAnswer download = act(DeviceB, "download-grant", { { "id", id } });
        QCOMPARE(download.status, 200);
        QCOMPARE(get(QUrl(download.data().value("url").toString())), payload);
        QVERIFY(drive(id, { "B:complete" }));
        QCOMPARE(seenBy(DeviceA, id).value("state").toString(), QStringLiteral("completed"));
        // The same request worked before the task was completed; a finished task hands out no more
        // addresses.
        QCOMPARE(act(DeviceB, "download-grant", { { "id", id } }).status, 409);
    }

    void finishedTaskDropsItsStagedObject_data()
    {
        QTest::addColumn<QString>("finish");
        QTest::newRow("completed by the receiver") << "B:complete";
        QTest::newRow("cancelled by the receiver") << "B:cancel";
        QTest::newRow("cancelled by the sender") << "A:cancel";
    }

    void finishedTaskDropsItsStagedObject()
    {
        QFETCH(QString, finish);
        const QDir objects(m_dir.filePath("data/objects"));
        // Earlier cases may have left entries of their own, so the listing is compared with this
        // one and not with an empty folder. entryList() sorts by name by default, which makes the
        // two lists comparable.
        const QStringList before = objects.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const QString id = offerTask("cloud");
        QVERIFY(drive(id, { "B:accept", "B:fallback" }));
        const QJsonObject grant = act(DeviceA, "upload-grant", { { "id", id } }).data();
        QVERIFY(uploadObject(grant, QByteArray(5000, 'z')));
        QVERIFY(drive(id, { "A:ready" }));
        // Kept so that the very same address can be tried again once the task is finished.
        const QUrl url(act(DeviceB, "download-grant", { { "id", id } }).data().value("url").toString());
        QCOMPARE(get(url), QByteArray(5000, 'z'));
        // An upload begun again under the old grant is left unfinished at the store.
        QVERIFY(!startUpload(grant).isEmpty());

        QVERIFY(drive(id, { finish }));
        QVERIFY(get(url).isEmpty());
        // Neither the unfinished upload nor the grant survive: nothing can stage the object again.
        QVERIFY(startUpload(grant).isEmpty());
        // A missing folder would also list as empty, so the comparison below means something only
        // if the folder is there.
        QVERIFY(objects.exists());
        QCOMPARE(objects.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }

    void diagnosticsReports()
    {
        const QString id = offerTask();
        QJsonArray events;
        for (int i = 0; i < 3; ++i)
            events.append(QJsonObject { { "stage", "offer" }, { "version", "版本1.0.5.42" }, { "client_time_ms", 1000 + i } });
        const TaskAnswer sent = act(DeviceA, "diagnostics-report", { { "id", id }, { "events", events } });
        QCOMPARE(sent.status, 200);
        QCOMPARE(sent.data().value("accepted").toInt(), 3);
        QJsonArray many;
        // Copies of an event that was just accepted, so the only thing wrong with this report is
        // that it has 17 of them.
        for (int i = 0; i < 17; ++i)
            many.append(events.first());
        QCOMPARE(act(DeviceA, "diagnostics-report", { { "id", id }, { "events", many } }).status, 400);
        QCOMPARE(act(DeviceA, "diagnostics-report", { { "id", id }, { "events", "x" } }).status, 400);
        QCOMPARE(act(DeviceC, "diagnostics-report", { { "id", id }, { "events", events } }).status, 404);
    }

    void tasksExpireOnTheServiceClock()
    {
        const QString offered = offerTask();
        const QString idle = offerTask();
        const QString running = offerTask();
        const QString done = offerTask();
        QVERIFY(drive(idle, { "B:accept" }));
        QVERIFY(drive(running, { "B:accept" }));
        QVERIFY(drive(done, { "B:accept", "B:complete" }));

        m_now += TransferActions::TaskMaxAgeSeconds - 100;
        // With T as the maximum age, this report comes at T - 100. It is what keeps the task alive
        // later: at T + 1 its last activity is 101 seconds old, while the idle one has been quiet
        // for T + 1.
        QCOMPARE(act(DeviceA, "progress", { { "id", running }, { "bytes", 10 } }).status, 200);
        m_now += 100;
        // The age is now exactly the maximum, which is still allowed; one second more ends the
        // task.
        QCOMPARE(seenBy(DeviceB, offered).value("state").toString(), QStringLiteral("offered"));
        m_now += 1;
        const QJsonObject expired = seenBy(DeviceB, offered);
        QCOMPARE(expired.value("state").toString(), QStringLiteral("expired"));
        QVERIFY(!expired.contains("secret"));
        QCOMPARE(seenBy(DeviceA, idle).value("state").toString(), QStringLiteral("expired"));
        // A task still moving bytes is not torn down; a finished one stays as it ended.
        QCOMPARE(seenBy(DeviceA, running).value("state").toString(), QStringLiteral("accepted"));
        QCOMPARE(seenBy(DeviceA, done).value("state").toString(), QStringLiteral("completed"));
        // An expired task is still known to its two sides, so accepting it is a conflict and not
        // an unknown id.
        const TaskAnswer late = act(DeviceB, "accept", { { "id", offered } });
        QCOMPARE(late.status, 409);
        QVERIFY(late.refusedWithDetail());
    }

    void devicesPerUserAreCapped()
    {
        // Bob's computers beyond the cap push out the one silent longest, never the one calling.
        ++m_now;
        for (int i = 0; i < TransferActions::MaxDevicesPerUser; ++i) {
            // The first id is an "e", 30 zeros and a 1. Putting "e" in place of the leading zero
            // keeps the length at 32 and the id distinct from DeviceC.
            const QString device = QStringLiteral("%1").arg(i + 1, 32, 16, QLatin1Char('0')).replace(0, 1, "e");
            QCOMPARE(post(m_bobToken, { { "action", "heartbeat" }, { "device", device }, { "name", "n" } }).status, 200);
        }
        const QJsonArray listed = heartbeat(DeviceC).data().value("devices").toArray();
        // The loop fills the whole cap by itself, so C's heartbeat needs a place that one of the
        // new computers must give up. They all called at the same m_now, and the first of them is
        // the one expected to go.
        QCOMPARE(listed.size(), TransferActions::MaxDevicesPerUser);
        QCOMPARE(listed.first().toObject().value("id").toString(), DeviceC);
        QVERIFY(findTask(listed, QStringLiteral("%1").arg(1, 32, 16, QLatin1Char('0')).replace(0, 1, "e")).isEmpty());
    }

    // Kept last: everything the earlier cases were handed stays out of the service's own messages.
    void messagesHoldNoSecrets()
    {
        // Without this the loops below would pass on an empty list. It also means the case fails
        // when run by itself, since the secrets come from the cases before it.
        QVERIFY(m_secrets.size() > 10);
        // A message handler is a plain function pointer, so the lambda cannot capture anything and
        // reaches the local list through this static pointer instead.
        static QStringList* messages = nullptr;
        QStringList captured;
        messages = &captured;
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            messages->append(text);
        });
        const QString id = offerTask();
        // These steps make the service handle each kind of secret while messages are captured: the
        // task's own, a relay ticket and an upload token. post() adds them to m_secrets as they
        // arrive, so the new ones are searched for as well.
        QVERIFY(drive(id, { "B:accept", "B:relay-request", "A:relay-grant", "B:fallback", "A:upload-grant" }));
        // No task has this id, so the refusal path gets its chance to write a message too.
        QVERIFY(drive(QString(32, u'f'), { "A:cancel" }) == false);
        // The earlier handler is back before the list is read, so nothing is added to it during
        // the loops, and the pointer to this local list is no longer used.
        qInstallMessageHandler(previous);
        for (const QString& message : captured) {
            for (const QString& secret : m_secrets)
                QVERIFY2(!message.contains(secret), qPrintable(message));
        }
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestTransferTasks)
#include "tst_transfer_tasks.moc"
