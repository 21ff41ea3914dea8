// The service's transfer RPC endpoint over real HTTP: the bearer check comes first, bodies are checked, and an
// action the service does not offer is answered 404 without a "detail".
#include "service/app/http_service.h"
#include "test_database.h"
#include "support/test_main.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::service;

// One service with one account answers every row of both tables. The rows are independent of each
// other, since each sends a single request and compares only its answer.
class TestTransferApi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ServiceConfig config;
        config.dataDir = m_dir.filePath("data");
        zoravi::test::useTestDatabase(config);
        // Port 0 lets the system choose a free port, so URLs can be built only after listen(),
        // from port().
        config.port = 0;
        // A cost of 2^10 = 1024 keeps the hashing of the one password short.
        config.passwordCost.log2N = 10;
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        const qint64 id = m_service->accounts().addUser({ "carol", "a long enough password", "", "", "", 0 }, &error)
                              .value_or(0);
        // A failed addUser() became id 0 through value_or(), so this check also catches it and
        // prints the reason.
        QVERIFY2(id > 0, qPrintable(error));
        m_token = m_service->accounts().issueAccessToken(id);
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
    }

    void cleanupTestCase() { m_service.reset(); }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("bearer");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("detail");
        // A placeholder that answers() replaces with m_token, so the table never holds the real
        // token.
        const QByteArray token = "<token>";
        // The body is the one that earns 404 in the last row, so a 401 here shows that the bearer
        // is checked before the action.
        QTest::newRow("no token") << QByteArray() << QByteArray(R"({"action":"list-devices"})") << 401 << true;
        QTest::newRow("unknown token") << QByteArray("nope") << QByteArray(R"({"action":"list-devices"})") << 401 << true;
        QTest::newRow("not JSON") << token << QByteArray("action=list") << 400 << true;
        QTest::newRow("no action") << token << QByteArray(R"({"device":"d"})") << 400 << true;
        QTest::newRow("action a number") << token << QByteArray(R"({"action":7})") << 400 << true;
        // The padding alone is 300 * 1024 = 307200 bytes against a limit of 262144. The JSON is
        // otherwise well formed and has an action, so only its size can be refused.
        QTest::newRow("body over 256 KiB") << token
                                           << QByteArray("{\"action\":\"x\",\"pad\":\"" + QByteArray(300 * 1024, 'p') + "\"}")
                                           << 413 << true;
        QTest::newRow("action not offered") << token << QByteArray(R"({"action":"list-devices"})") << 404 << false;
    }

    void answers()
    {
        QFETCH(QByteArray, bearer);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, detail);
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/desktop-transfer/rpc").arg(m_service->port())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + (bearer == "<token>" ? m_token : bearer));
        QNetworkReply* reply = m_manager.post(request, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A reply that had finished before the spy was attached would not signal again, so
        // isFinished() is asked first.
        QVERIFY(reply->isFinished() || finished.wait(zoravi::test::HangGuardMs));
        const QJsonObject json = QJsonDocument::fromJson(reply->readAll()).object();
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        // The default of true makes a missing "success" fail the comparison; the service has to
        // say false itself.
        QCOMPARE(json.value("success").toBool(true), false);
        // isString() is false for an absent field, which is what the 404 row expects.
        QCOMPARE(json.value("detail").isString(), detail);
        QCOMPARE(reply->rawHeader("Cache-Control"), QByteArray("no-store"));
        delete reply;
    }

    // A web page can post text/plain across origins without asking first; only JSON (which needs a preflight the
    // service never answers) is taken.
    void onlyJsonBodies_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<int>("status");
        QTest::newRow("application/json") << QByteArray("application/json") << 200;
        QTest::newRow("with a charset") << QByteArray("application/json; charset=utf-8") << 200;
        QTest::newRow("text/plain") << QByteArray("text/plain") << 400;
        QTest::newRow("form") << QByteArray("application/x-www-form-urlencoded") << 400;
    }

    void onlyJsonBodies()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(int, status);
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/desktop-transfer/rpc").arg(m_service->port())));
        // Set as a raw header so that the charset parameter reaches the service exactly as the row
        // has it.
        request.setRawHeader("Content-Type", contentType);
        request.setRawHeader("Authorization", "Bearer " + m_token);
        // A complete heartbeat that is accepted as JSON, so the content type is the only thing
        // left that can turn the answer into a 400.
        const QByteArray heartbeat(R"({"action":"heartbeat","device":"0123456789abcdef0123456789abcdef","name":"织机"})");
        QNetworkReply* reply = m_manager.post(request, heartbeat);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(reply->isFinished() || finished.wait(zoravi::test::HangGuardMs));
        const QJsonObject json = QJsonDocument::fromJson(reply->readAll()).object();
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(json.value("success").toBool(), status == 200);
        delete reply;
    }

private:
    // Declared before m_service and so destroyed after it: the folder outlives the service that
    // works in it.
    QTemporaryDir m_dir;
    std::unique_ptr<HttpService> m_service;
    QByteArray m_token;
    QNetworkAccessManager m_manager;
};

ZORAVI_TEST_GUILESS_MAIN(TestTransferApi)
#include "tst_transfer_api.moc"
