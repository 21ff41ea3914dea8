// zoravi-service behind a real nginx configured from the example kept in service/deploy: a sign-in and a cloud
// upload pass through it over TLS, the uploaded bytes arrive whole, and the service counts failed sign-ins by the
// address of the client the proxy names. nginx runs unprivileged in the foreground
// with everything it writes in the test's folder (as root too), on free loopback ports.
#include "service_program.h"
#include "test_database.h"
#include "support/hang_guard.h"
#include "support/test_certificates.h"
#include "support/test_main.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

using zoravi::test::checkoutFile;
using zoravi::test::freePort;
using zoravi::test::serviceProgram;
using zoravi::test::startServe;

namespace {

const QString NginxProgram = QStringLiteral("/usr/sbin/nginx");
const QByteArray ProxyPassword = "a long enough password";
// Only a cap on work that can only be slow (password checks, TLS, nginx and the service on a loaded machine): as
// generous as nginx's own wait for the service.
constexpr int AnswerCapMs = 120000;

struct ProxiedAnswer {
    int status = 0;
    QByteArray body;
    QJsonObject json;
    QByteArray offset;    // "Upload-Offset"
    QByteArray complete;  // "Upload-Complete"
};

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A picture that does not compress, so that its upload takes several pieces.
QByteArray noisePng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width * 3; ++x)
            row[x] = uchar(random.bounded(256));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

class TestReverseProxy : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { stop(); }

    void signInAndUploadThroughNginx()
    {
        if (!QFileInfo(NginxProgram).isExecutable())
            QSKIP("nginx is not installed (Debian package nginx-light, installed by scripts/setup.sh)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Both programs end before their folder goes.
        const auto stopFirst = qScopeGuard([this] { stop(); });
        // What nginx said of its upstream explains a 502.
        const auto explain = qScopeGuard([&dir] {
            if (QTest::currentTestFailed())
                qWarning().noquote() << "nginx error.log:\n" << readBytes(dir.filePath("nginx/error.log"));
        });
        const QString data = dir.filePath("data");
        const quint16 proxyPort = freePort();
        m_origin = QStringLiteral("https://127.0.0.1:%1").arg(proxyPort);

        const QStringList store = QStringList { "--data", data } + zoravi::test::databaseArguments(data);
        QProcess addUser;
        addUser.start(serviceProgram(), QStringList { "add-user", "alice" } + store);
        addUser.write(ProxyPassword + "\n");
        addUser.closeWriteChannel();
        QVERIFY(addUser.waitForFinished(zoravi::test::HangGuardMs));
        QCOMPARE(addUser.exitCode(), 0);
        // On a port of the service's own choice, which nobody else can hold meanwhile, once it says it listens.
        QByteArray said;
        const quint16 servicePort =
            startServe(m_service, store + QStringList { "--public-url", m_origin, "--trusted-proxy", "127.0.0.1" },
                       &said);
        QVERIFY2(servicePort != 0, said.constData());

        startNginx(dir.filePath("nginx"), proxyPort, servicePort);
        if (QTest::currentTestFailed())
            return;

        // A stranger's wrong guesses through the proxy count against the stranger's address, which the proxy names:
        // guessing on, the stranger is refused by the service, while the owner, coming through the same proxy from
        // elsewhere, still signs in. The first refusal follows the fifth failure only while its wait (2 s) lasts;
        // every failure let through after it doubles the wait, so a refusal comes however slow the machine is.
        int failures = 0;
        QByteArray refusal;
        for (int status = 401; status == 401 && failures < 24;) {
            status = signInFrom(QHostAddress("127.0.0.7"), proxyPort, "wrong password!", &refusal);
            failures += status == 401;
        }
        QVERIFY2(failures >= 5, refusal.constData());
        QVERIFY2(refusal.startsWith("HTTP/1.1 429 ") && refusal.contains("\"success\":false"), refusal.constData());

        // Sign in through the proxy.
        const ProxiedAnswer signIn =
            call("POST", "/api/auth/login",
                 QJsonDocument(QJsonObject { { "username", "alice" }, { "password", QString::fromLatin1(ProxyPassword) } })
                     .toJson(QJsonDocument::Compact));
        QCOMPARE(signIn.status, 200);
        m_token = signIn.json.value("data").toObject().value("token").toString().toLatin1();
        QCOMPARE(m_token.size(), 43);
        const ProxiedAnswer me = call("GET", "/api/auth/me");
        QCOMPARE(me.status, 200);
        QCOMPARE(me.json.value("data").toObject().value("username").toString(), QStringLiteral("alice"));

        // A cloud job's picture, uploaded in the pieces the ticket names; the service checks its SHA-256 at the end.
        const QByteArray image = noisePng(800, 800);
        QVERIFY(image.size() > 1'500'000);
        const QByteArray registration = QJsonDocument(QJsonObject {
            { "request_id", QUuid::createUuid().toString(QUuid::Id128) },
            { "action", "separation" },
            { "params", QJsonObject {} },
            { "input", QJsonObject { { "name", "noise.png" },
                                     { "size", image.size() },
                                     { "sha256", QString::fromLatin1(QCryptographicHash::hash(
                                                     image, QCryptographicHash::Sha256).toHex()) } } } })
                                            .toJson(QJsonDocument::Compact);
        const ProxiedAnswer job = call("POST", "/api/desktop-images/jobs", registration);
        QCOMPARE(job.status, 200);
        const QString id = job.json.value("id").toString();
        const ProxiedAnswer ticket = call("POST", "/api/desktop-images/jobs/" + id.toLatin1() + "/upload-ticket", "{}");
        QCOMPARE(ticket.status, 200);
        const QString url = ticket.json.value("url").toString();
        QCOMPARE(url, m_origin + "/v1/files/" + id);  // the address handed out names the proxy
        const qint64 piece = ticket.json.value("chunk_bytes").toInteger();
        QVERIFY(piece > 0 && piece < image.size());
        const QByteArray uploadTicket = ticket.json.value("ticket").toString().toLatin1();
        qint64 offset = 0;
        ProxiedAnswer last;
        while (offset < image.size()) {
            QNetworkRequest request = proxied(QUrl(url), uploadTicket);
            request.setRawHeader("Upload-Offset", QByteArray::number(offset));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
            last = send(request, "PATCH", image.mid(offset, piece));
            QCOMPARE(last.status, 204);
            QVERIFY(last.offset.toLongLong() > offset);
            offset = last.offset.toLongLong();
        }
        QCOMPARE(offset, qint64(image.size()));
        QCOMPARE(last.complete, QByteArray("true"));

        // The bytes arrived whole in the service's folder, and they went through nginx.
        bool stored = false;
        for (QDirIterator files(data, QDir::Files, QDirIterator::Subdirectories); files.hasNext() && !stored;) {
            const QString path = files.next();
            stored = QFileInfo(path).size() == image.size() && readBytes(path) == image;
        }
        QVERIFY(stored);
        const QByteArray accessLog = readBytes(dir.filePath("nginx/access.log"));
        QVERIFY2(accessLog.contains("\"POST /api/auth/login HTTP/1.1\" 200"), accessLog.constData());
        QVERIFY2(accessLog.contains("\"PATCH /v1/files/" + id.toLatin1() + " HTTP/1.1\" 204"), accessLog.constData());
    }

private:
    void stop()
    {
        for (QProcess* process : { &m_nginx, &m_service }) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(10000)) {
                    process->kill();
                    process->waitForFinished();
                }
            }
        }
    }

    // The example site with this test's ports and certificate, inside a main configuration that keeps nginx in the
    // foreground and every file it writes in the prefix.
    void startNginx(const QString& prefix, quint16 proxyPort, quint16 servicePort)
    {
        QVERIFY(QDir().mkpath(prefix));
        const zoravi::test::TestCertificates certificates = zoravi::test::makeTestCertificates();
        QVERIFY(!certificates.isNull());
        m_ca = certificates.ca;
        QVERIFY(writeBytes(prefix + "/cert.pem", certificates.server.toPem()));
        QVERIFY(writeBytes(prefix + "/key.pem", certificates.serverKey.toPem()));
        QVERIFY(QFile::setPermissions(prefix + "/key.pem", QFileDevice::ReadOwner | QFileDevice::WriteOwner));

        QByteArray site = readBytes(checkoutFile("service/deploy/nginx-site.conf"));
        QVERIFY(!site.isEmpty());
        const QList<QPair<QByteArray, QByteArray>> substitutions {
            { "listen 443 ssl;", "listen 127.0.0.1:" + QByteArray::number(proxyPort) + " ssl;" },
            { "server 127.0.0.1:47800;", "server 127.0.0.1:" + QByteArray::number(servicePort) + ";" },
            { "/etc/ssl/zoravi-service/fullchain.pem", QFile::encodeName(prefix + "/cert.pem") },
            { "/etc/ssl/zoravi-service/privkey.pem", QFile::encodeName(prefix + "/key.pem") },
        };
        for (const auto& [from, to] : substitutions) {
            QVERIFY2(site.count(from) == 1, from.constData());  // the example still reads as this test expects
            site.replace(from, to);
        }
        QVERIFY(writeBytes(prefix + "/site.conf", site));

        const QByteArray folder = QFile::encodeName(prefix);
        QByteArray config = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                          "pid " + folder + "/nginx.pid;\nerror_log " + folder + "/error.log info;\n";
        // Started by root, nginx would hand its temporary folders to "nobody", who cannot enter the test's folder.
        if (geteuid() == 0) {
            const passwd* user = getpwuid(geteuid());
            QVERIFY(user);
            config += QByteArray("user ") + user->pw_name + ";\n";
        }
        config += "events { worker_connections 64; }\nhttp {\n    access_log " + folder + "/access.log;\n";
        for (const char* kind : { "client_body", "proxy", "fastcgi", "uwsgi", "scgi" })
            config += QByteArray("    ") + kind + "_temp_path " + folder + "/" + kind + ";\n";
        config += "    include " + folder + "/site.conf;\n}\n";
        QVERIFY(writeBytes(prefix + "/nginx.conf", config));

        m_nginx.setProcessChannelMode(QProcess::MergedChannels);
        m_nginx.start(NginxProgram, { "-p", prefix + "/", "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log" });
        QVERIFY2(m_nginx.waitForStarted(zoravi::test::HangGuardMs), qPrintable(m_nginx.errorString()));
        // nginx writes its pid file once its ports listen: a connection that gets through before could have reached
        // another program on the port, and nginx could still fail to bind it.
        const QByteArray pid = QByteArray::number(m_nginx.processId());
        QTRY_VERIFY(readBytes(prefix + "/nginx.pid").trimmed() == pid || m_nginx.state() == QProcess::NotRunning);
        QVERIFY2(m_nginx.state() == QProcess::Running,
                 (m_nginx.readAll() + readBytes(prefix + "/error.log")).constData());
    }

    // A sign-in over a TLS connection of its own from the given loopback address; the answer's status (the whole
    // answer in *answered).
    int signInFrom(const QHostAddress& from, quint16 proxyPort, const QByteArray& password, QByteArray* answered)
    {
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({ m_ca });
        socket.setSslConfiguration(tls);
        socket.bind(from);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), proxyPort);
        if (!socket.waitForEncrypted(AnswerCapMs))
            return 0;
        const QByteArray body = QJsonDocument(QJsonObject { { "username", "alice" },
                                                            { "password", QString::fromLatin1(password) } })
                                    .toJson(QJsonDocument::Compact);
        socket.write("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // The answer ends with the connection (Connection: close); a quiet spell is no end, since checking a
        // password is costly on purpose and a loaded machine can take seconds over it.
        QByteArray answer;
        const QDeadlineTimer cap(AnswerCapMs);
        while (socket.state() == QAbstractSocket::ConnectedState && !cap.hasExpired()) {
            socket.waitForReadyRead(int(std::max<qint64>(1, cap.remainingTime())));
            answer += socket.readAll();
        }
        answer += socket.readAll();
        *answered = answer;
        return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
    }

    QNetworkRequest proxied(const QUrl& url, const QByteArray& bearer)
    {
        QNetworkRequest request(url);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({ m_ca });
        request.setSslConfiguration(tls);
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer);
        return request;
    }

    ProxiedAnswer send(const QNetworkRequest& request, const QByteArray& method, const QByteArray& body)
    {
        QNetworkReply* reply = m_manager.sendCustomRequest(request, method, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(AnswerCapMs);
        if (reply->error() != QNetworkReply::NoError)
            qWarning() << method << request.url() << reply->errorString();
        ProxiedAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.json = QJsonDocument::fromJson(answer.body).object();
        answer.offset = reply->rawHeader("Upload-Offset");
        answer.complete = reply->rawHeader("Upload-Complete");
        delete reply;
        return answer;
    }

    ProxiedAnswer call(const QByteArray& method, const QByteArray& path, const QByteArray& body = {})
    {
        QNetworkRequest request = proxied(QUrl(m_origin + QString::fromLatin1(path)), m_token);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        return send(request, method, body);
    }

    QProcess m_service;
    QProcess m_nginx;
    QString m_origin;
    QSslCertificate m_ca;
    QByteArray m_token;
    QNetworkAccessManager m_manager;
};

ZORAVI_TEST_GUILESS_MAIN(TestReverseProxy)
#include "tst_reverse_proxy.moc"
