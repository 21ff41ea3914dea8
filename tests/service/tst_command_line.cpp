// The zoravi-service program as a user runs it: help, add-user with the password on standard input, serve.
#include "service_program.h"
#include "test_database.h"
#include "support/test_main.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

struct ServiceRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ServiceRun runService(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(zoravi::test::serviceProgram(), arguments);
    if (!process.waitForStarted(zoravi::test::HangGuardMs))
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(zoravi::test::HangGuardMs)) {
        process.kill();
        process.waitForFinished(zoravi::test::HangGuardMs);
        return {};
    }
    return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
             process.readAllStandardError() };
}

struct HttpAnswer {
    int status = 0;
    QJsonObject json;
};

HttpAnswer httpCall(QNetworkAccessManager& manager, const QByteArray& method, const QUrl& url, const QByteArray& body,
                    const QByteArray& bearer, const QList<std::pair<QByteArray, QByteArray>>& headers = {})
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearer);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(zoravi::test::HangGuardMs);
    const HttpAnswer answer { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                              QJsonDocument::fromJson(reply->readAll()).object() };
    delete reply;
    return answer;
}

}  // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void helpListsTheCommands()
    {
        const ServiceRun help = runService({ "--help" });
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains("serve"));
        QVERIFY(help.out.contains("add-user"));
        QVERIFY(help.out.contains("--data"));
        QCOMPARE(runService({}).exitCode, 2);
        QCOMPARE(runService({ "explode" }).exitCode, 2);
        QCOMPARE(runService({ "add-user" }).exitCode, 2);
        QCOMPARE(runService({ "serve", "--listen", "nowhere" }).exitCode, 2);
        // A password in the URL would show in every process list.
        const ServiceRun secret = runService({ "serve", "--database", "postgresql://zoravi:secret@127.0.0.1/zoravi" });
        QCOMPARE(secret.exitCode, 2);
        QVERIFY(secret.err.contains("PGPASSWORD"));
        QCOMPARE(runService({ "add-user", "x", "--database", "mysql://127.0.0.1/zoravi" }).exitCode, 2);
    }

    void addUserThenServe()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath("data");
        const QStringList store = QStringList { "--data", data } + zoravi::test::databaseArguments(data);
        const QByteArray password = "typed on stdin 123";
        const ServiceRun added = runService(QStringList { "add-user", "weaver", "--phone", "13700000000", "--balance", "5" }
                                                + store,
                                            password + "\n");
        QCOMPARE(added.exitCode, 0);
        QVERIFY(!added.err.contains(password));
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(data).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
        if (!zoravi::test::onPostgresql()) {
            QFile database(data + "/service.sqlite");
            QVERIFY(database.open(QIODevice::ReadOnly));
            QVERIFY(!database.readAll().contains(password));  // only the hash is stored
        }

        const ServiceRun again = runService(QStringList { "add-user", "weaver" } + store, "another password\n");
        QCOMPARE(again.exitCode, 1);
        QVERIFY(again.err.contains("taken"));
        // A store already migrated is no news ("relation already exists, skipping" and the like).
        QVERIFY2(!again.err.contains("NOTICE"), again.err.constData());
        QCOMPARE(runService(QStringList { "add-user", "shorty" } + store, "short\n").exitCode, 1);
        QCOMPARE(runService(QStringList { "add-user", "nopass" } + store).exitCode, 2);

        const quint16 port = zoravi::test::freePort();
        QProcess server;
        server.start(zoravi::test::serviceProgram(),
                     QStringList { "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(port) } + store);
        QVERIFY(server.waitForStarted(zoravi::test::HangGuardMs));
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/auth/login").arg(port)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        int status = 0;
        QJsonObject answer;
        for (int attempt = 0; attempt < 100 && status == 0; ++attempt) {
            QNetworkReply* reply = manager.post(request, "{\"username\":\"13700000000\",\"password\":\"" + password + "\"}");
            QSignalSpy finished(reply, &QNetworkReply::finished);
            if (!reply->isFinished())
                finished.wait(zoravi::test::HangGuardMs);
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            answer = QJsonDocument::fromJson(reply->readAll()).object();
            delete reply;
            if (status == 0)
                QTest::qWait(100);
        }
        server.terminate();
        QVERIFY(server.waitForFinished(zoravi::test::HangGuardMs));
        QCOMPARE(status, 200);
        QCOMPARE(answer.value("data").toObject().value("user").toObject().value("balance").toDouble(), 5.0);
        const QByteArray serverErr = server.readAllStandardError();
        QVERIFY(!serverErr.contains(password));
        QVERIFY2(!serverErr.contains("NOTICE"), serverErr.constData());
    }

    // A data folder named relative to where the service was started: cloud jobs, which run in folders of their
    // own that name the upload by its path, still find their image.
    void cloudJobsRunWithARelativeDataFolder()
    {
        QTemporaryDir dir;
        const QStringList store =
            QStringList { "--data", "data" } + zoravi::test::databaseArguments(dir.filePath("data"));
        QProcess add;
        add.setWorkingDirectory(dir.path());
        add.start(zoravi::test::serviceProgram(), QStringList { "add-user", "weaver" } + store);
        QVERIFY(add.waitForStarted(zoravi::test::HangGuardMs));
        add.write("a long enough password\n");
        add.closeWriteChannel();
        QVERIFY(add.waitForFinished(zoravi::test::HangGuardMs));
        QCOMPARE(add.exitCode(), 0);

        const quint16 port = zoravi::test::freePort();
        const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);
        QProcess server;
        server.setWorkingDirectory(dir.path());
        server.start(zoravi::test::serviceProgram(),
                     QStringList { "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(port) } + store);
        QVERIFY(server.waitForStarted(zoravi::test::HangGuardMs));
        const auto stop = qScopeGuard([&server] {
            server.terminate();
            server.waitForFinished(zoravi::test::HangGuardMs);
        });
        QNetworkAccessManager manager;
        HttpAnswer signIn;
        for (int attempt = 0; attempt < 100 && signIn.status == 0; ++attempt) {
            signIn = httpCall(manager, "POST", QUrl(origin + "/api/auth/login"),
                              R"({"username":"weaver","password":"a long enough password"})", {});
            if (signIn.status == 0)
                QTest::qWait(100);
        }
        QCOMPARE(signIn.status, 200);
        const QByteArray token = signIn.json.value("data").toObject().value("token").toString().toLatin1();

        QImage image(48, 32, QImage::Format_RGB888);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                image.setPixelColor(x, y, QColor(x * 5, y * 7, (x + y) * 3));
        }
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex());
        const QJsonObject input { { "name", "relative.png" }, { "size", png.size() }, { "sha256", digest } };
        const QByteArray registration = QJsonDocument(QJsonObject { { "request_id", QString(32, u'7') },
                                                                    { "action", "separation" },
                                                                    { "params", QJsonObject() },
                                                                    { "input", input } })
                                            .toJson(QJsonDocument::Compact);
        const HttpAnswer registered =
            httpCall(manager, "POST", QUrl(origin + "/api/desktop-images/jobs"), registration, token);
        QCOMPARE(registered.status, 200);
        const QString job = origin + "/api/desktop-images/jobs/" + registered.json.value("id").toString();
        const HttpAnswer ticket = httpCall(manager, "POST", QUrl(job + "/upload-ticket"), "{}", token);
        QCOMPARE(ticket.status, 200);
        const QByteArray uploadTicket = ticket.json.value("ticket").toString().toLatin1();
        const HttpAnswer uploaded = httpCall(manager, "PATCH", QUrl(ticket.json.value("url").toString()), png, uploadTicket,
                                             { { "Upload-Offset", "0" }, { "Content-Type", "application/octet-stream" } });
        QCOMPARE(uploaded.status, 204);
        QCOMPARE(httpCall(manager, "POST", QUrl(job + "/submit"), "{}", token).status, 200);
        QJsonObject record;
        QDeadlineTimer deadline(zoravi::test::HangGuardMs);
        for (QString state = "queued"; (state == "queued" || state == "running") && !deadline.hasExpired();) {
            QTest::qWait(50);
            record = httpCall(manager, "GET", QUrl(job), {}, token).json;
            state = record.value("state").toString();
        }
        QCOMPARE(record.value("state").toString(), QStringLiteral("completed"));
    }

    void userNamesOfAddUser_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("letters, digits and _.@-") << QStringLiteral("织女_2.a@b-c") << 0;
        QTest::newRow("64 characters") << QString(64, u'n') << 0;
        QTest::newRow("65 characters") << QString(65, u'n') << 1;
        QTest::newRow("a blank") << QStringLiteral("we aver") << 1;
        QTest::newRow("line feed after") << QStringLiteral("weaver\n") << 1;
        QTest::newRow("CR LF after") << QStringLiteral("weaver\r\n") << 1;
    }

    void userNamesOfAddUser()
    {
        QFETCH(QString, name);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        const QString data = dir.filePath("data");
        const QStringList store = QStringList { "--data", data } + zoravi::test::databaseArguments(data);
        QCOMPARE(runService(QStringList { "add-user", name } + store, "a long enough password\n").exitCode, exitCode);
    }

    // The connection limits of serve: a client beyond its share closes its own connection that waited longest.
    void connectionLimitsFromTheCommandLine()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath("data");
        const QStringList store = QStringList { "--data", data } + zoravi::test::databaseArguments(data);
        QCOMPARE(runService(QStringList { "serve", "--max-connections", "0" } + store).exitCode, 2);
        QCOMPARE(runService(QStringList { "serve", "--connections-per-client", "two" } + store).exitCode, 2);
        QCOMPARE(runService(QStringList { "serve", "--max-connections", "4", "--connections-per-client", "5" } + store)
                     .exitCode,
                 2);

        const quint16 port = zoravi::test::freePort();
        QProcess server;
        server.start(zoravi::test::serviceProgram(),
                     QStringList { "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(port),
                                   "--connections-per-client", "2", "--max-connections", "8" }
                         + store);
        QVERIFY(server.waitForStarted(zoravi::test::HangGuardMs));
        const auto stopServer = qScopeGuard([&server] {
            server.terminate();
            if (!server.waitForFinished(zoravi::test::HangGuardMs))
                server.kill();
        });
        const auto answered = [](QTcpSocket& socket) {
            socket.write("GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            QByteArray bytes;
            QDeadlineTimer deadline(zoravi::test::HangGuardMs);
            while (!bytes.contains("\r\n\r\n") && socket.waitForReadyRead(int(deadline.remainingTime())))
                bytes += socket.readAll();
            return bytes.startsWith("HTTP/1.1 401 ");
        };
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 3; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->bind(QHostAddress("127.0.0.9"));
            QDeadlineTimer deadline(zoravi::test::HangGuardMs);
            do {
                sockets.back()->abort();
                sockets.back()->bind(QHostAddress("127.0.0.9"));
                sockets.back()->connectToHost(QHostAddress::LocalHost, port);
            } while (!sockets.back()->waitForConnected(1000) && !deadline.hasExpired());
            QVERIFY(answered(*sockets.back()));
        }
        // The third, kept alive like the others, took the place of the first.
        QVERIFY(sockets[0]->state() == QAbstractSocket::UnconnectedState
                || sockets[0]->waitForDisconnected(zoravi::test::HangGuardMs));
        QCOMPARE(sockets[1]->state(), QAbstractSocket::ConnectedState);
    }

    // A second service on the port the first holds would take some of its connections: it refuses to start.
    void serveRefusesAPortAnotherHolds()
    {
        QTemporaryDir dir;
        const QString first = dir.filePath("first");
        QProcess server;
        QByteArray said;
        const quint16 port = zoravi::test::startServe(
            server, QStringList { "--data", first } + zoravi::test::databaseArguments(first), &said);
        QVERIFY2(port != 0, said.constData());
        const auto stopServer = qScopeGuard([&server] {
            server.terminate();
            if (!server.waitForFinished(zoravi::test::HangGuardMs))
                server.kill();
        });
        const QString second = dir.filePath("second");
        const ServiceRun again = runService(QStringList { "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(port),
                                                          "--data", second }
                                            + zoravi::test::databaseArguments(second));
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains("cannot listen"), again.err.constData());
        QCOMPARE(server.state(), QProcess::Running);
    }

    // A release's revision is twelve digits and nothing else; the folder here holds no program, so a revision
    // that passes ends at that check instead (1).
    void revisionsOfAddRelease_data()
    {
        QTest::addColumn<QString>("revision");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("twelve digits") << QStringLiteral("202612070343") << 1;
        QTest::newRow("ten digits") << QStringLiteral("2026120703") << 2;
        QTest::newRow("a sign") << QStringLiteral("+20261207034") << 2;
        QTest::newRow("line feed after") << QStringLiteral("202612070343\n") << 2;
        QTest::newRow("CR LF after") << QStringLiteral("202612070343\r\n") << 2;
    }

    void revisionsOfAddRelease()
    {
        QFETCH(QString, revision);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        const ServiceRun run = runService({ "add-release", dir.filePath("build"), "--executable",
                                            "native/build/account-login/KorvexZoravi-1.exe", "--version", "V2.0",
                                            "--revision", revision, "--data", dir.filePath("data") });
        QCOMPARE(run.exitCode, exitCode);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
