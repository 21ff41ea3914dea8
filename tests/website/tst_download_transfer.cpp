// The original-file transfer against scripted loopback servers: the service origin over http and a TLS stand-in
// for the download host trusted through the transfer's own TLS settings. Every outcome is checked on disk: a saved
// file holds exactly the bytes sent, and every failure leaves the download folder empty.
#include "response_column.h"
#include "scripted_replies.h"
#include "support/loopback_http_server.h"
#include "support/test_certificates.h"
#include "support/test_main.h"
#include "website/download_transfer.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::website;
using test::HttpRequest;
using test::HttpResponse;
using test::octets;

namespace {

// Runs OriginalFileTransfer against real sockets and compares the result, the error text and the
// folder contents. One TLS server plays the download host for the whole run, while init gives each
// row a new plain HTTP server as the service origin and notes how many requests the host has seen.
// Most tests set a route, then call run(), which opens the target, starts the transfer and waits
// for completed. The URL rules are also tested alone through isAllowedUrl, without a request.
const QByteArray TransferSessionId = "0123456789abcdef0123456789abcdef";
const QByteArray Token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";  // 43 characters
const QByteArray ServicePath = "/api/original-downloads/" + TransferSessionId + "/file/" + Token;
// This path form belongs to the download host. allowedUrls_data shows that the service's path form
// is refused there.
const QByteArray HostPath = "/v1/file/" + Token;

// Pseudo-random bytes from xor shifts with a fixed seed, so each call with the same size gives the
// same content. Unlike a repeated letter, such data reveals blocks that were swapped, lost or
// written twice. The seed must not be zero, because zero would stay zero under these shifts.
QByteArray fileBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2463534242u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state);
    }
    return bytes;
}

// The arguments of the completed signal. done stays false when the signal did not come, which
// separates a missing result from a reported failure.
struct TransferOutcome {
    bool done = false;
    bool saved = false;
    bool retryable = false;
    QString error;
};

}  // namespace

class TestDownloadTransfer : public QObject {
    Q_OBJECT

private slots:
    // Runs once. Certificates and TLS server are shared by the tests, and the server must listen
    // before its port can be read into m_hosts.
    void initTestCase()
    {
        m_certificates = test::makeTestCertificates();
        QVERIFY(!m_certificates.isNull());
        QVERIFY(m_host.listenTls(m_certificates));
        // The production rule with the stand-in as the download host: https, that host name, its explicit port.
        m_hosts.downloadHost = QStringLiteral("localhost");
        m_hosts.downloadPort = m_host.port();
        m_hosts.compiledInService = QUrl(QStringLiteral("https://api.zoravi.example"));
        m_hosts.loopback = false;
        // The test CA is added to this configuration and not to Qt's default one.
        // redirectsToTheDownloadHost relies on that difference.
        m_hosts.tls.setCaCertificates({ m_certificates.ca });
    }

    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        m_service = std::make_unique<test::LoopbackHttpServer>();
        QVERIFY(m_service->listen());
        // The TLS server keeps its request list across tests, so a test looks only at what comes
        // after this count.
        m_hostRequests = m_host.requests().size();
    }

    void allowedUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("allowed");
        const QString service = QStringLiteral("http://127.0.0.1:4711");
        const QString file = QString::fromLatin1(ServicePath);
        const QString host = QStringLiteral("https://files.example:8443") + QString::fromLatin1(HostPath);
        QTest::newRow("service path") << QString(service + file) << QString(service) << false << true;
        QTest::newRow("library file path") << QString(service + "/api/material-library/download-files/" + Token) << QString(service) << false << true;
        // One character less leaves a token of 42, so the length must match exactly.
        QTest::newRow("short token") << QString(service + file.chopped(1)) << QString(service) << false << false;
        QTest::newRow("upper-case session") << QString(service + "/api/original-downloads/" + TransferSessionId.toUpper() + "/file/" + Token) << QString(service) << false << false;
        QTest::newRow("query") << QString(service + file + "?x=1") << QString(service) << false << false;
        QTest::newRow("fragment") << QString(service + file + "#x") << QString(service) << false << false;
        QTest::newRow("user info") << QString("http://u@127.0.0.1:4711" + file) << QString(service) << false << false;
        QTest::newRow("other port") << QString("http://127.0.0.1:4712" + file) << QString(service) << false << false;
        // The encoded slash must not be decoded before the path is judged, or this would look like
        // the valid path.
        QTest::newRow("encoded slash") << QString(service + "/api/original-downloads/" + TransferSessionId + "/file%2F" + Token) << QString(service) << false << false;
        QTest::newRow("download host") << QString(host) << QString(service) << false << true;
        QTest::newRow("download host, no port") << QString("https://files.example" + HostPath) << QString(service) << false << false;
        QTest::newRow("download host, port 443") << QString("https://files.example:443" + HostPath) << QString(service) << false << false;
        QTest::newRow("download host over http") << QString("http://files.example:8443" + HostPath) << QString(service) << false << false;
        QTest::newRow("other host") << QString("https://files.example.evil:8443" + HostPath) << QString(service) << false << false;
        QTest::newRow("service path on download host") << QString("https://files.example:8443" + file) << QString(service) << false << false;
        // The URL itself is acceptable, as the "download host" row shows; an unacceptable base
        // alone is enough to refuse it.
        QTest::newRow("refused base") << QString(host) << QString("http://192.168.1.5:80") << false << false;
        QTest::newRow("compiled-in base") << QString("https://api.zoravi.example" + file) << QString("https://api.zoravi.example") << false << true;
        QTest::newRow("loopback host path, production build") << QString("https://127.0.0.1:9443" + HostPath) << QString(service) << false << false;
        QTest::newRow("loopback host path, development build") << QString("https://127.0.0.1:9443" + HostPath) << QString(service) << true << true;
        QTest::newRow("loopback http, development build") << QString("http://127.0.0.1:9443" + HostPath) << QString(service) << true << true;
        QTest::newRow("loopback without port") << QString("https://127.0.0.1" + HostPath) << QString(service) << true << false;
        // Even with the exception on, the name does not qualify, only the numeric address does: a
        // name has to be resolved first and could lead elsewhere.
        QTest::newRow("localhost is not loopback") << QString("https://localhost:9443" + HostPath) << QString(service) << true << false;
    }

    void allowedUrls()
    {
        QFETCH(QString, url);
        QFETCH(QString, base);
        QFETCH(bool, loopback);
        QFETCH(bool, allowed);
        // downloadPort keeps its default here; the rows with port 8443 pass only if that default
        // is 8443.
        FileHosts hosts;
        hosts.downloadHost = QStringLiteral("files.example");
        hosts.compiledInService = QUrl(QStringLiteral("https://api.zoravi.example"));
        hosts.loopback = loopback;
        QCOMPARE(OriginalFileTransfer::isAllowedUrl(QUrl(url, QUrl::TolerantMode), QUrl(base), hosts), allowed);
    }

    void outcomes_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("retryable");
        QTest::addColumn<QString>("error");
        // The product's inactivity limit: one only where the row needs it to end (nothing more arrives, and a chunked
        // body cut short does not end the reply), far below the row's own pause; none elsewhere, where a loaded
        // machine may pause between two chunks.
        QTest::addColumn<int>("timeoutMs");
        const QByteArray body = fileBytes(300000);

        // The last value is the inactivity limit in milliseconds; 0 means that the transfer has
        // none.
        QTest::newRow("200") << octets(body) << true << false << QString() << 0;
        HttpResponse chunked = octets(body);
        // Setting a chunk size makes the server send a chunked body without Content-Length. 300000
        // bytes go out as four chunks of 70000 and one of 20000.
        chunked.chunkSize = 70000;
        QTest::newRow("200 without length") << chunked << true << false << QString() << 0;
        // Without a length and without bytes, nothing tells an empty file from a lost body, so the
        // result is a failure that may be retried.
        HttpResponse emptyChunked = octets({});
        emptyChunked.chunkSize = 100;
        QTest::newRow("200 without length or bytes") << emptyChunked << false << true
                                                     << QStringLiteral("文件未完整接收，请重新下载") << 0;
        QTest::newRow("404") << HttpResponse::json(404, R"({"detail":"gone"})") << false << true
                             << QStringLiteral("原文件下载中断或暂不可用（404）") << 0;
        QTest::newRow("503") << HttpResponse::json(503, R"({"detail":"busy"})") << false << true
                             << QStringLiteral("原文件下载中断或暂不可用（503）") << 0;
        HttpResponse html = octets("<html>sign in</html>");
        // Mixed case and a charset parameter: the type must be recognised without regard to
        // either.
        html.contentType = "Text/HTML; charset=utf-8";
        QTest::newRow("html page") << html << false << false << QStringLiteral("服务返回了错误页面，未保存为文件") << 0;
        HttpResponse json = HttpResponse::json(200, R"({"detail":"quota"})");
        QTest::newRow("json page") << json << false << false << QStringLiteral("服务返回了错误页面，未保存为文件") << 0;
        HttpResponse truncated = octets(body);
        // 250000 of the announced 300000 bytes arrive. The message still carries 200, since the
        // status line had come in before the break.
        truncated.closeAfterBodyBytes = 250000;
        QTest::newRow("truncated") << truncated << false << true << QStringLiteral("原文件下载中断或暂不可用（200）") << 0;
        HttpResponse truncatedChunks = octets(body);
        truncatedChunks.chunkSize = 70000;
        // Closes after two whole chunks. No length was announced, so only the missing end of the
        // chunked body shows that something is lacking.
        truncatedChunks.closeAfterBodyBytes = 140000;
        QTest::newRow("truncated chunks") << truncatedChunks << false << true
                                          << QStringLiteral("原文件下载中断或暂不可用（200）") << 3000;
        HttpResponse stalled = octets(body);
        stalled.chunkSize = 70000;
        stalled.chunkIntervalMs = 60000;
        QTest::newRow("stalled body") << stalled << false << true << QStringLiteral("原文件下载中断或暂不可用（200）") << 3000;
        HttpResponse silent;
        // No status line arrives, so the message shows 0 in place of a status.
        silent.neverAnswer = true;
        QTest::newRow("never answering") << silent << false << true << QStringLiteral("原文件下载中断或暂不可用（0）") << 3000;
        QTest::newRow("dropped") << HttpResponse::dropped() << false << true
                                 << QStringLiteral("原文件下载中断或暂不可用（0）") << 0;
        QTest::newRow("302 to another host") << HttpResponse::redirect(302, "https://evil.example:8443" + HostPath)
                                             << false << false << QStringLiteral("下载地址跳转无效，请重试") << 0;
        // The relative address leads back to the service itself; the query alone makes it invalid.
        // A bad redirect is not retryable, unlike an interrupted transfer.
        QTest::newRow("302 with a query") << HttpResponse::redirect(302, ServicePath + "?again=1") << false << false
                                          << QStringLiteral("下载地址跳转无效，请重试") << 0;
    }

    // Each reply from the service origin: what is reported, that a failure leaves nothing in the folder, and that
    // no account token goes along.
    void outcomes()
    {
        QFETCH(HttpResponse, response);
        QFETCH(bool, saved);
        QFETCH(bool, retryable);
        QFETCH(QString, error);
        QFETCH(int, timeoutMs);
        m_service->route("GET", ServicePath, response);

        const QString target = m_folder->filePath("a.tif");
        OriginalFileTransfer transfer(nullptr, m_service->baseUrl(), m_hosts, timeoutMs);
        const TransferOutcome outcome = run(transfer, target, QString::fromLatin1(ServicePath));
        QVERIFY(outcome.done);
        QCOMPARE(outcome.error, error);
        QCOMPARE(outcome.saved, saved);
        QCOMPARE(outcome.retryable, retryable);
        if (saved) {
            QCOMPARE(readAll(target), response.body);
            QCOMPARE(entries(), QStringList { "a.tif" });
        } else {
            QCOMPARE(entries(), QStringList());
        }
        // Qt itself sends a GET again once when the connection closes before any answer.
        const QList<HttpRequest> sent = m_service->requestsTo(ServicePath);
        // One request is normal, two are possible in the row that drops the connection, so the
        // header checks go through whatever was sent.
        QVERIFY(!sent.isEmpty() && sent.size() <= 2);
        for (const HttpRequest& request : sent) {
            QVERIFY(!request.headers.contains("authorization"));
            // Without this header Qt asks for compressed replies by itself and unpacks them, and
            // the bytes received would no longer match the announced length.
            QCOMPARE(request.headers.value("accept-encoding"), QByteArray("identity"));
            QCOMPARE(request.headers.value("accept"), QByteArray("application/octet-stream"));
        }
    }

    // A failure never touches a file that was already at the target.
    void failureKeepsAnEarlierFile()
    {
        // The target holds a file before the transfer opens it. It must survive, so new bytes may
        // not go to the target until the body is complete.
        const QString target = m_folder->filePath("a.tif");
        QFile earlier(target);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier");
        earlier.close();
        HttpResponse truncated = octets(fileBytes(100000));
        // 1000 of 100000 announced bytes, enough to have a partial file at the time of the
        // failure.
        truncated.closeAfterBodyBytes = 1000;
        m_service->route("GET", ServicePath, truncated);
        OriginalFileTransfer transfer(nullptr, m_service->baseUrl(), m_hosts, 2000);
        const TransferOutcome outcome = run(transfer, target, QString::fromLatin1(ServicePath));
        QVERIFY(!outcome.saved);
        QCOMPARE(readAll(target), QByteArray("earlier"));
        QCOMPARE(entries(), QStringList { "a.tif" });
    }

    // Redirects go to the download host over TLS trusted only through the transfer's own settings; three are
    // followed, each checked again, and the fourth fails.
    void redirectsToTheDownloadHost()
    {
        const QByteArray body = fileBytes(200000);
        const QByteArray hostUrl = "https://localhost:" + QByteArray::number(m_host.port()) + HostPath;
        // An absolute address on another origin, so the transfer must check it as a download host
        // URL and then connect with its own TLS settings.
        m_service->route("GET", ServicePath, HttpResponse::redirect(302, hostUrl));
        m_host.route("GET", HostPath, octets(body));

        const QString target = m_folder->filePath("b.png");
        OriginalFileTransfer transfer(nullptr, m_service->baseUrl(), m_hosts, 5000);
        const TransferOutcome outcome = run(transfer, target, QString::fromLatin1(ServicePath));
        QVERIFY2(outcome.saved, qPrintable(outcome.error));
        QCOMPARE(readAll(target), body);
        // Skips the requests that earlier tests made to the shared server.
        const QList<HttpRequest> atHost = m_host.requests().mid(m_hostRequests);
        QCOMPARE(atHost.size(), 1);
        QVERIFY(!atHost.first().headers.contains("authorization"));

        // Without the test CA in the transfer's settings the stand-in is not trusted.
        FileHosts untrusted = m_hosts;
        // The same hosts with Qt's default TLS configuration. The redirect is still allowed, but
        // the handshake fails, and that counts as retryable.
        untrusted.tls = QSslConfiguration::defaultConfiguration();
        OriginalFileTransfer refused(nullptr, m_service->baseUrl(), untrusted, 5000);
        const TransferOutcome failed = run(refused, m_folder->filePath("c.png"), QString::fromLatin1(ServicePath));
        QVERIFY(!failed.saved);
        QVERIFY(failed.retryable);
        QCOMPARE(entries(), QStringList { "b.png" });
    }

    void redirectLimit_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("saved");
        QTest::newRow("three") << 3 << true;
        QTest::newRow("four") << 4 << false;
    }

    void redirectLimit()
    {
        // With 3 hops there are paths 0 to 3 and the fourth request fetches the file. With 4 hops
        // the redirect sent by path 3 is the fourth one; it is refused, so path 4 is not
        // requested.
        QFETCH(int, hops);
        QFETCH(bool, saved);
        // Hop i sends the client to the service path of session i + 1; the last one answers with the file.
        QList<QByteArray> paths;
        // 31 letters and one digit give the 32 hex digits of a session id, which keeps each path
        // valid. This works for hop numbers of one digit.
        for (int i = 0; i <= hops; ++i)
            paths.append("/api/original-downloads/" + QByteArray(31, 'a') + QByteArray::number(i) + "/file/" + Token);
        for (int i = 0; i < hops; ++i)
            m_service->route("GET", paths[i], HttpResponse::redirect(307, paths[i + 1]));
        m_service->route("GET", paths[hops], octets("file"));
        OriginalFileTransfer transfer(nullptr, m_service->baseUrl(), m_hosts, 5000);
        const TransferOutcome outcome = run(transfer, m_folder->filePath("r.bin"), QString::fromLatin1(paths[0]));
        QCOMPARE(outcome.saved, saved);
        if (!saved) {
            QCOMPARE(outcome.error, QStringLiteral("下载地址跳转无效，请重试"));
            QCOMPARE(entries(), QStringList());
            QCOMPARE(m_service->requestsTo(paths[hops]).size(), 0);
        }
    }

    // start() takes a bare path on the service. Even a full URL on the service's own origin is
    // refused, and so is a valid path when no file was opened before.
    void refusedStarts_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("open");
        const QString path = QString::fromLatin1(ServicePath);
        // The port is not known yet, because the data function runs before init creates the
        // server. The test puts the real base URL in place of the word ORIGIN.
        QTest::newRow("absolute URL") << QStringLiteral("ORIGIN") + path << true;
        QTest::newRow("query") << path + "?a=1" << true;
        QTest::newRow("fragment") << path + "#a" << true;
        QTest::newRow("other path") << QStringLiteral("/api/original-downloads/") + QString::fromLatin1(TransferSessionId) << true;
        // Two leading slashes begin a host name, so resolving this against the service would lead
        // to another server.
        QTest::newRow("network-path reference") << QStringLiteral("//evil.example:8443") + QString::fromLatin1(HostPath) << true;
        QTest::newRow("no open file") << path << false;
    }

    void refusedStarts()
    {
        QFETCH(QString, url);
        QFETCH(bool, open);
        // The route exists so that a request sent by mistake would get an answer; the count of 0
        // at the end then means that none was sent.
        m_service->route("GET", ServicePath, octets("x"));
        OriginalFileTransfer transfer(nullptr, m_service->baseUrl(), m_hosts, 2000);
        QSignalSpy completed(&transfer, &OriginalFileTransfer::completed);
        if (open)
            QVERIFY(transfer.open(m_folder->filePath("x.bin")));
        transfer.start(QString(url).replace(QStringLiteral("ORIGIN"), m_service->baseUrl().toString()));
        // Checked without an event loop in between: completed must be emitted once, inside start()
        // itself.
        QCOMPARE(completed.size(), 1);
        QCOMPARE(completed.first().at(0).toBool(), false);
        QCOMPARE(completed.first().at(1).toBool(), false);
        QCOMPARE(completed.first().at(2).toString(), QStringLiteral("下载链接无效，请重新下载"));
        QCOMPARE(entries(), QStringList());
        QCOMPARE(m_service->requests().size(), 0);
    }

    // Announced lengths are judged before the first byte is written: past the size cap, and past the free space
    // of the folder's file system.
    void announcedLengths_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("error");
        QTest::newRow("over the cap") << OriginalFileTransfer::MaxBytes + 1 << QStringLiteral("文件超过下载大小限制");
        const QStorageInfo storage(QDir::tempPath());
        // One GiB more than is free now, so the row still holds if some space is released before
        // the test runs.
        const qint64 beyondFree = storage.bytesAvailable() + 1073741824;
        // On a disk with much free space this length would pass the cap as well and give the other
        // error, so the row is left out there.
        if (beyondFree <= OriginalFileTransfer::MaxBytes)
            QTest::newRow("over the free space") << beyondFree << QStringLiteral("磁盘空间不足，无法保存该文件");
    }

    void announcedLengths()
    {
        QFETCH(qint64, length);
        QFETCH(QString, error);
        // A raw server: the scripted one always announces the length of the body it holds.
        QTcpServer raw;
        QVERIFY(raw.listen(QHostAddress::LocalHost, 0));
        // Replies as soon as request bytes arrive, with the false length and 64 KiB of body. Real
        // bytes are thus at hand, and the progress count of 0 shows that none were written.
        connect(&raw, &QTcpServer::newConnection, &raw, [&raw, length] {
            QTcpSocket* socket = raw.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket, length] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                              + QByteArray::number(length) + "\r\n\r\n" + QByteArray(65536, 'x'));
            });
        });
        OriginalFileTransfer transfer(nullptr, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(raw.serverPort())),
                                      m_hosts, 5000);
        QSignalSpy progress(&transfer, &OriginalFileTransfer::progress);
        const TransferOutcome outcome = run(transfer, m_folder->filePath("huge.tif"), QString::fromLatin1(ServicePath));
        QVERIFY(!outcome.saved);
        // Trying again would not help: the announced length stays the same.
        QVERIFY(!outcome.retryable);
        QCOMPARE(outcome.error, error);
        QCOMPARE(progress.size(), 0);
        QCOMPARE(entries(), QStringList());
    }

    void cancelLeavesNothing()
    {
        HttpResponse slow = octets(fileBytes(400000));
        // Eight chunks with 200 ms between them take about 1.4 seconds, which leaves time to
        // cancel in the middle.
        slow.chunkSize = 50000;
        slow.chunkIntervalMs = 200;
        m_service->route("GET", ServicePath, slow);
        OriginalFileTransfer transfer(nullptr, m_service->baseUrl(), m_hosts, 5000);
        QSignalSpy completed(&transfer, &OriginalFileTransfer::completed);
        QSignalSpy progress(&transfer, &OriginalFileTransfer::progress);
        QVERIFY(transfer.open(m_folder->filePath("c.tif")));
        transfer.start(QString::fromLatin1(ServicePath));
        // The first progress report shows that bytes have been written, so cancel() has a partial
        // file to remove.
        QVERIFY(progress.wait(zoravi::test::HangGuardMs));
        transfer.cancel();
        // Three more chunks would be due in this time. After cancel() neither they nor the end of
        // the reply may lead to a completed signal.
        QTest::qWait(600);
        QCOMPARE(completed.size(), 0);
        QCOMPARE(entries(), QStringList());
    }

    // Progress reports bytes written and the announced length; a reopened transfer starts again from zero.
    void progressAndReopen()
    {
        const QByteArray body = fileBytes(200000);
        m_service->route("GET", ServicePath, octets(body));
        OriginalFileTransfer transfer(nullptr, m_service->baseUrl(), m_hosts, 5000);
        QSignalSpy progress(&transfer, &OriginalFileTransfer::progress);
        TransferOutcome outcome = run(transfer, m_folder->filePath("p.bin"), QString::fromLatin1(ServicePath));
        QVERIFY(outcome.saved);
        QVERIFY(!progress.isEmpty());
        // The last report has written and announced length equal, here 200000 each.
        QCOMPARE(progress.last().at(0).toLongLong(), qlonglong(body.size()));
        QCOMPARE(progress.last().at(1).toLongLong(), qlonglong(body.size()));
        progress.clear();
        // Uses the same object and the same target again. The saved file from the first run is
        // replaced, and a count carried over would end at 400000 instead of 200000.
        outcome = run(transfer, m_folder->filePath("p.bin"), QString::fromLatin1(ServicePath));
        QVERIFY(outcome.saved);
        QCOMPARE(progress.last().at(0).toLongLong(), qlonglong(body.size()));
        QCOMPARE(readAll(m_folder->filePath("p.bin")), body);
    }

private:
    // Opens, starts and waits for one result. If open() fails, nothing is started and done stays
    // false. A start that is refused at once has already set done, so the wait returns
    // immediately.
    TransferOutcome run(OriginalFileTransfer& transfer, const QString& target, const QString& url)
    {
        TransferOutcome outcome;
        const QMetaObject::Connection connection = connect(
            &transfer, &OriginalFileTransfer::completed, this, [&outcome](bool saved, bool retryable, const QString& error) {
                outcome = { true, saved, retryable, error };
            });
        if (transfer.open(target)) {
            transfer.start(url);
            (void)QTest::qWaitFor([&outcome] { return outcome.done; }, zoravi::test::HangGuardMs);
        }
        // The lambda refers to the local outcome, so the connection must not outlive this call;
        // progressAndReopen uses the same transfer for a second run.
        disconnect(connection);
        return outcome;
    }

    // Includes hidden and system entries, so a partial file under a hidden name would be noticed
    // too.
    QStringList entries() const
    {
        return QDir(m_folder->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    test::TestCertificates m_certificates;
    std::unique_ptr<test::LoopbackHttpServer> m_service;
    // One server for the whole class, so its routes and requests last from test to test, unlike
    // those of m_service.
    test::LoopbackHttpServer m_host;
    qsizetype m_hostRequests = 0;
    // Filled in initTestCase and then left unchanged; a test that needs other rules works on a
    // copy.
    FileHosts m_hosts;
    std::unique_ptr<QTemporaryDir> m_folder;
};


ZORAVI_TEST_GUILESS_MAIN(TestDownloadTransfer)
#include "tst_download_transfer.moc"
