// A part's PUT and a range's GET over a socket of the calling thread, against servers on 127.0.0.1 driven by scripts
// on threads of their own: the requests as sent, replies of every framing and broken ones, a server that closes
// mid-body, stops reading or answering, a cancel, TLS with the test CA and with a certificate it does not trust,
// and requests refused before any connection.
#include "stream_fixture.h"

#include "support/test_certificates.h"
#include "support/test_main.h"
#include "transfer/link/socket_request.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::cancelFlag;

namespace {

// Hands accepted descriptors over instead of making sockets, so that the script can make a TLS socket of one.
class DescriptorServer : public QTcpServer {
public:
    // Negative until a connection was accepted, which is what the server's thread checks after its
    // wait.
    qintptr descriptor = -1;

protected:
    // Does not call the base class, which would wrap the handle in a QTcpSocket and queue it.
    // Whoever passes the descriptor to setSocketDescriptor takes it over.
    void incomingConnection(qintptr handle) override { descriptor = handle; }
};

// One connection to 127.0.0.1, served by a script with blocking calls on a thread of its own; TLS with the given
// certificates when there are any.
class ScriptedServer {
public:
    using Script = std::function<void(QTcpSocket& peer)>;

    // Returns once the thread has reported its port, so url() can be used at once. The script runs
    // when a client connects, and with certificates not before the TLS handshake is complete.
    explicit ScriptedServer(Script script, const test::TestCertificates* certificates = nullptr)
    {
        std::promise<quint16> listening;
        std::future<quint16> port = listening.get_future();
        m_thread = std::thread([&listening, script = std::move(script), certificates] {
            DescriptorServer server;
            if (!server.listen(QHostAddress::LocalHost, 0)) {
                // Port 0 tells the waiting constructor that listening failed. Without any value it
                // would block for good.
                listening.set_value(0);
                return;
            }
            listening.set_value(server.serverPort());
            // With no client the thread gives up after the guard time, so the destructor's join
            // does not wait for ever.
            if (!server.waitForNewConnection(zoravi::test::HangGuardMs) || server.descriptor < 0)
                return;
            if (!certificates) {
                // Made on this thread because a Qt socket belongs to the thread that creates it,
                // and the script's blocking calls run here.
                QTcpSocket peer;
                if (peer.setSocketDescriptor(server.descriptor))
                    script(peer);
                return;
            }
            QSslSocket peer;
            if (!peer.setSocketDescriptor(server.descriptor))
                return;
            peer.setLocalCertificate(certificates->server);
            peer.setPrivateKey(certificates->serverKey);
            peer.startServerEncryption();
            // A client that rejects the certificate makes this fail, and the script is then not
            // called at all. The TLS test relies on that.
            if (peer.waitForEncrypted(zoravi::test::HangGuardMs))
                script(peer);
        });
        m_port = port.get();
    }
    // Joining means that whatever a script wrote can be read once the server is gone. This is why
    // the tests keep the server in an inner block and check the results after it.
    ~ScriptedServer() { m_thread.join(); }

    QUrl url(const QString& scheme = QStringLiteral("http")) const
    {
        // The PUT and GET tests compare this path with the request line as sent, so a change here
        // must be made there too.
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/buckets/b/objects/aw==/uploads/up-1/3").arg(scheme).arg(m_port));
    }

private:
    quint16 m_port = 0;
    std::thread m_thread;
};

// The request's head (with its blank line) and its Content-Length body; false when either does not come whole.
bool readRequest(QTcpSocket& peer, QByteArray& head, QByteArray& body, qint64 bodyLimit = -1)
{
    // What is buffered first: a TLS socket may have taken a short request with its handshake.
    QByteArray bytes = peer.readAll();
    qsizetype end = -1;
    // Searches all the bytes gathered so far on each turn, so a blank line split between two reads
    // is still found.
    while ((end = bytes.indexOf("\r\n\r\n")) < 0) {
        if (!peer.waitForReadyRead(zoravi::test::HangGuardMs))
            return false;
        bytes += peer.readAll();
    }
    // The four bytes of the blank line stay with the head; whatever was read beyond them already
    // belongs to the body.
    head = bytes.left(end + 4);
    body = bytes.mid(end + 4);
    // Lower-casing keeps every position, so the place found there also fits head itself.
    const qsizetype at = head.toLower().indexOf("\r\ncontent-length: ");
    // The name with its line break and blank is 18 characters, so the digits start at at + 18 and
    // end before the next carriage return. The search for that starts at at + 2 to step over the
    // leading one. A head without the field counts as a body of 0 bytes.
    const qint64 size = at < 0 ? 0 : head.mid(at + 18, head.indexOf('\r', at + 2) - at - 18).toLongLong();
    // A limit lets a script stop early: with 1,048,576 it returns after the first MiB of a 48 MiB
    // body.
    const qint64 wanted = bodyLimit >= 0 ? std::min(size, bodyLimit) : size;
    while (body.size() < wanted) {
        if (!peer.waitForReadyRead(zoravi::test::HangGuardMs))
            return false;
        body += peer.read(wanted - body.size());
    }
    return true;
}

// Returns when the bytes have left the socket object or a wait failed. Over TLS that takes two
// queues, first the plaintext and then the ciphertext made from it.
void sendToClient(QTcpSocket& peer, const QByteArray& bytes)
{
    peer.write(bytes);
    while (peer.bytesToWrite() > 0 && peer.waitForBytesWritten(zoravi::test::HangGuardMs)) {
    }
    if (auto* tls = qobject_cast<QSslSocket*>(&peer))
        while (tls->encryptedBytesToWrite() > 0 && tls->waitForBytesWritten(zoravi::test::HangGuardMs)) {
        }
}

// A script that reads the request whole, then sends reply and closes.
ScriptedServer::Script answerOnce(const QByteArray& reply)
{
    // Holds a copy of the reply, because the script runs on the server's thread after this
    // function has returned.
    return [reply](QTcpSocket& peer) {
        QByteArray head;
        QByteArray body;
        if (!readRequest(peer, head, body))
            return;
        sendToClient(peer, reply);
        // The close is part of the reply for rows without a length or chunks: it is what marks the
        // end of their body.
        peer.disconnectFromHost();
    };
}

// Holds the connection open, reading nothing more, until the client's call has returned: a client that does not
// give up by itself keeps the test waiting.
void holdUntil(const std::atomic<bool>& returned)
{
    // Each test must set the flag inside the block that holds the server; otherwise the server's
    // destructor would join a script that is still waiting here.
    while (!returned.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// An idle clock that stands still, so that a live request is never judged by this machine's speed.
IdleClock stillClock()
{
    // The clock's reading does not change, so no idle time adds up and the limit passed beside it
    // cannot run out.
    return [] { return qint64(0); };
}

// The idle clock of a fault: it stands still until the server's script has stopped, and from then on each look
// comes a day after the one before. Stopping waits until the client's kernel has taken every byte the server sent,
// so that what came before the stall is read before the stall is judged.
class StallClock {
public:
    IdleClock clock() const
    {
        // The function shares the state through its own pointer, so the script may stop the clock
        // on one thread while the request reads it on another.
        return [state = m_state] {
            // fetch_add returns the value before the addition, so Leap is added once more to get
            // the new one. The first look after the stop gives 86,400,000 ms and the second
            // 172,800,000, far more than any limit in these tests.
            return state->stopped.load() ? state->now.fetch_add(Leap) + Leap : state->now.load();
        };
    }
    void stop() { m_state->stopped = true; }
    // Meant to follow sendToClient, which has emptied the Qt side of the socket; what is left to
    // wait for is the kernel's send queue.
    void stopOnceDelivered(const QTcpSocket& peer)
    {
        // Bounded only against a hang: on loopback the client's kernel takes the bytes as fast as it reads them.
        int unacknowledged = 0;
        for (int look = 0; look < 60000; ++look) {
            // SIOCOUTQ reports the bytes of the send queue that the other side has not
            // acknowledged. A failing call ends the wait too, as asking again would tell nothing
            // new.
            if (::ioctl(int(peer.socketDescriptor()), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop();
    }

private:
    static constexpr qint64 Leap = 24 * 3600 * 1000;
    // Kept behind a shared pointer so that it lives as long as the last clock function made from
    // it.
    struct State {
        std::atomic<bool> stopped = false;
        std::atomic<qint64> now = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A GET's body collected in rooms of a fixed size, so that a body arrives in several reads and copies; no room
// once limit bytes were taken.
class CollectedBody : public ReplyBody {
public:
    // The default limit of 64 MiB is above every body these tests send, so it matters just where a
    // test passes its own.
    explicit CollectedBody(qsizetype limit = 64 * 1048576, qsizetype roomBytes = 100000)
        : m_limit(limit)
        , m_room(roomBytes, Qt::Uninitialized)
    {
    }
    std::span<char> room() override
    {
        // Shrinks towards the limit: with 299,999 bytes allowed the rooms are 100,000, 100,000,
        // 99,999 and then 0. The empty span tells the reader that nothing more fits.
        const qsizetype n = std::min(m_room.size(), m_limit - bytes.size());
        return std::span<char>(m_room.data(), std::size_t(n));
    }
    bool took(qsizetype count) override
    {
        // Copies from the buffer that room() handed out, so it must run before the next read
        // overwrites that buffer, and count must not exceed the room given.
        bytes.append(m_room.constData(), count);
        ++rooms;
        return true;
    }
    QByteArray bytes;
    // Counts the calls of took, by which a test can tell that a body came in several steps.
    int rooms = 0;

private:
    qsizetype m_limit;
    QByteArray m_room;
};

// The range has no end: everything from byte 1,048,616 on is asked for.
QNetworkRequest rangeRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setRawHeader("Range", "bytes=1048616-");
    return request;
}

QNetworkRequest partRequest(const QUrl& url)
{
    QNetworkRequest request = objectStoreRequest(url, "secret-token", true);
    // A fixed text and not the digest of any body sent here. The test servers just look for it in
    // the head.
    request.setRawHeader("Content-MD5", "0123456789abcdef0123456789abcdef");
    return request;
}

}  // namespace

class SocketRequestTest : public QObject {
    Q_OBJECT

private slots:
    void sendsTheRequestAsTheStoreReadsIt()
    {
        // A part's frames, sent as they are: pieces of a frame each, the last one short.
        const QByteArray body = test::continuousTone(7 * 1048616 + 300001);
        QList<QByteArray> pieces;
        // Seven pieces of 1,048,616 bytes and one of 300,001. mid() stops at the end of the body,
        // so the last needs no case of its own.
        for (qsizetype at = 0; at < body.size(); at += 1048616)
            pieces.append(body.mid(at, 1048616));
        QByteArray head;
        QByteArray received;
        HttpResult result;
        std::atomic<bool> returned = false;
        {
            ScriptedServer server([&](QTcpSocket& peer) {
                if (readRequest(peer, head, received))
                    sendToClient(peer, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"etag\":\"e1\"}");
                // The connection stays open after the reply, so the client has to finish by
                // Content-Length and not by the close.
                holdUntil(returned);
            });
            result = putOverSocket(partRequest(server.url()), pieces, cancelFlag(), true, 5000, stillClock());
            // Must come before the block ends: the server's destructor waits for the script, and
            // the script waits for this flag.
            returned = true;
        }
        QVERIFY(result.ok);
        QCOMPARE(result.status, 200);
        QCOMPARE(result.body, QByteArray(R"({"etag":"e1"})"));
        // The server got the pieces as one body, in order and with nothing between them.
        QVERIFY(received == body);
        QVERIFY2(head.startsWith("PUT /buckets/b/objects/aw==/uploads/up-1/3 HTTP/1.1\r\n"), head.constData());
        // Field names may come in any case, so the whole head is compared in lower case, and the
        // expected values are written in lower case too.
        const QByteArray lower = head.toLower();
        for (const QByteArray& line :
             { QByteArray("\r\nhost: 127.0.0.1:"), QByteArray("\r\nauthorization: uptoken secret-token\r\n"),
               QByteArray("\r\ncontent-type: application/octet-stream\r\n"),
               QByteArray("\r\ncontent-md5: 0123456789abcdef0123456789abcdef\r\n"),
               QByteArray("\r\ncache-control: no-store\r\n"), QByteArray("\r\nreferer: "),
               "\r\ncontent-length: " + QByteArray::number(body.size()) + "\r\n" })
            QVERIFY2(lower.contains(line), line.constData());
    }

    void replies_data()
    {
        // A status of 0 means that no usable head came. A failure with status 200 had a good head
        // and a broken body, so the status alone does not tell success.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        const QByteArray json = R"({"etag":"e1"})";
        QTest::newRow("content length") << "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n" + json << true << 200 << json;
        // Chunks of 5 and 8 bytes make the 13 of the body. The extension behind the first size and
        // the trailer behind the last chunk must not end up in it.
        QTest::newRow("chunked, pieces and a trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\n{\"eta\r\n8\r\ng\":\"e1\"}\r\n0\r\nT: 1\r\n\r\n")
            << true << 200 << json;
        QTest::newRow("up to the close") << "HTTP/1.0 200 OK\r\n\r\n" + json << true << 200 << json;
        // The interim answer is passed over, and the 201 that follows it is the one reported.
        QTest::newRow("after an interim 100")
            << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 13\r\n\r\n" + json << true << 201 << json;
        // A 204 has no body by definition, so the bytes sent behind its head must not be returned
        // as one.
        QTest::newRow("no reason phrase") << "HTTP/1.1 204\r\n\r\n" + json << true << 204 << QByteArray();
        QTest::newRow("refused with 403") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}") << false << 403
                                          << QByteArray();
        // The reply itself is reported with its 307. Following it would lead to another address
        // and another status.
        QTest::newRow("redirect, not followed")
            << QByteArray("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n") << false
            << 307 << QByteArray();
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << false << 0 << QByteArray();
        QTest::newRow("status of two digits") << QByteArray("HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n") << false << 0 << QByteArray();
        // Two ways of framing contradict each other, and choosing one could mean a wrong end of
        // the body. The whole head is refused, hence 0 and not 200.
        QTest::newRow("length and chunked both")
            << "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nTransfer-Encoding: chunked\r\n\r\n" + json << false << 0 << QByteArray();
        QTest::newRow("two lengths that differ")
            << "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Length: 12\r\n\r\n" + json << false << 0 << QByteArray();
        QTest::newRow("another coding") << "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + json << false << 0 << QByteArray();
        QTest::newRow("folded header") << "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 13\r\n\r\n" + json << false << 0
                                       << QByteArray();
        // A reader that also ended lines at a bare line feed would find two lengths here, 1 and
        // 13.
        QTest::newRow("bare line feed in a header")
            << "HTTP/1.1 200 OK\r\nX: a\nContent-Length: 1\r\nContent-Length: 13\r\n\r\n" + json << false << 0 << QByteArray();
        // 14 bytes are announced and 13 come before the close, so the missing byte must make the
        // call fail.
        QTest::newRow("body shorter than its length, then the close")
            << "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n" + json << false << 200 << QByteArray();
        QTest::newRow("chunked, cut before its last chunk")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"eta\r\n") << false << 200 << QByteArray();
        // The two bytes of the chunk are right, but "xx" stands where its line break belongs.
        QTest::newRow("chunk without its line end")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}xx0\r\n\r\n") << false << 200 << QByteArray();
        QTest::newRow("chunk size not hex")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << false << 200 << QByteArray();
        // Just the head is sent, announcing one byte more than the limit.
        QTest::newRow("body over the limit by its length")
            << "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(storeMaxBodyBytes + 1) + "\r\n\r\n" << false << 200
            << QByteArray();
        // No length announces the size here, so the limit has to be noticed while the bytes come
        // in.
        QTest::newRow("body over the limit up to the close")
            << "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(storeMaxBodyBytes + 1, 'x') << false << 200 << QByteArray();
        // The same excess as a single chunk, whose size is written in hexadecimal as the format
        // demands.
        QTest::newRow("chunks over the limit")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(storeMaxBodyBytes + 1, 16) + "\r\n"
                   + QByteArray(storeMaxBodyBytes + 1, 'x') + "\r\n0\r\n\r\n"
            << false << 200 << QByteArray();
        // The status line is complete, but the blank line does not come, so no status is reported.
        QTest::newRow("head without an end") << "HTTP/1.1 200 OK\r\nX: " + QByteArray(70000, 'x') << false << 0 << QByteArray();
    }

    void replies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, ok);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        HttpResult result;
        {
            ScriptedServer server(answerOnce(reply));
            // With the clock standing still, a row fails because of its reply and not because the
            // machine was slow.
            result = putOverSocket(partRequest(server.url()), { test::continuousTone(1000) }, cancelFlag(), true, 5000, stillClock());
        }
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.status, status);
        if (ok)
            QCOMPARE(result.body, body);
    }

    // A range's GET: its head as the store reads it, and a body of several MiB read into the rooms it is given.
    void getsTheRangeAsTheStoreReadsIt()
    {
        const QByteArray body = test::continuousTone(5 * 1048576 + 3);
        QByteArray head;
        CollectedBody collected;
        HttpResult result;
        {
            ScriptedServer server([&](QTcpSocket& peer) {
                QByteArray none;
                if (readRequest(peer, head, none))
                    sendToClient(peer, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1048616-6291458/6291459\r\n"
                                       "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            });
            QNetworkRequest request = rangeRequest(server.url());
            request.setRawHeader("Authorization", "UpToken secret-token");
            result = getOverSocket(request, collected, cancelFlag(), true, 5000, stillClock());
        }
        QVERIFY(result.ok);
        QCOMPARE(result.status, 206);
        // The body of a GET goes to the ReplyBody alone; the result brings back the status without
        // it.
        QVERIFY(result.body.isEmpty());
        QVERIFY(collected.bytes == body);
        // 5,242,883 bytes in rooms of at most 100,000 take 53 of them or more, so the body cannot
        // have come in one piece.
        QVERIFY(collected.rooms > 50);
        QVERIFY2(head.startsWith("GET /buckets/b/objects/aw==/uploads/up-1/3 HTTP/1.1\r\n"), head.constData());
        const QByteArray lower = head.toLower();
        for (const QByteArray& line :
             { QByteArray("\r\nhost: 127.0.0.1:"), QByteArray("\r\nrange: bytes=1048616-\r\n"),
               QByteArray("\r\nauthorization: uptoken secret-token\r\n"), QByteArray("\r\ncache-control: no-store\r\n"),
               QByteArray("\r\nreferer: "), QByteArray("\r\nconnection: close\r\n") })
            QVERIFY2(lower.contains(line), line.constData());
        // A GET sends no body, so it must not announce one either.
        QVERIFY(!lower.contains("content-length"));
    }

    void getReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qsizetype>("limit");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("status");
        const QByteArray body = test::continuousTone(300000);
        // One chunk of a single byte and one of 299,999, written 493df. The second is larger than
        // a room, so it has to be spread over several.
        const QByteArray chunked = "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n" + body.left(1)
            + "\r\n" + QByteArray::number(body.size() - 1, 16) + "\r\n" + body.mid(1) + "\r\n0\r\n\r\n";
        // Exactly the size of the body: the last byte leaves a room of 0, and the reply must still
        // count as complete.
        const qsizetype room = body.size();
        QTest::newRow("content length") << "HTTP/1.1 206 Partial Content\r\nContent-Length: 300000\r\n\r\n" + body << room
                                        << true << 206;
        QTest::newRow("chunked") << chunked << room << true << 206;
        QTest::newRow("up to the close") << "HTTP/1.0 206 Partial Content\r\n\r\n" + body << room << true << 206;
        // Also ok, although a range was asked for. A caller has to tell 200 from 206 by the
        // status, or it would take the start of the object for the start of its range.
        QTest::newRow("whole object instead of the range") << "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body
                                                           << room << true << 200;
        // With one byte too little space the call fails but still reports 206, as the head was
        // fine.
        QTest::newRow("more than the body takes, by length")
            << "HTTP/1.1 206 Partial Content\r\nContent-Length: 300000\r\n\r\n" + body << room - 1 << false << 206;
        QTest::newRow("more than the body takes, up to the close")
            << "HTTP/1.0 206 Partial Content\r\n\r\n" + body << room - 1 << false << 206;
        QTest::newRow("more than the body takes, chunked") << chunked << room - 1 << false << 206;
        // The limit is raised by one as well, so that the missing byte is the fault found here and
        // not a lack of space.
        QTest::newRow("shorter than its length, then the close")
            << "HTTP/1.1 206 Partial Content\r\nContent-Length: 300001\r\n\r\n" + body << room + 1 << false << 206;
        QTest::newRow("refused with 403") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}") << room
                                          << false << 403;
        QTest::newRow("redirect, not followed")
            << QByteArray("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n") << room << false
            << 302;
        QTest::newRow("length and chunked both")
            << "HTTP/1.1 206 Partial Content\r\nContent-Length: 300000\r\nTransfer-Encoding: chunked\r\n\r\n" + body << room
            << false << 0;
    }

    void getReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(qsizetype, limit);
        QFETCH(bool, ok);
        QFETCH(int, status);
        CollectedBody collected(limit);
        HttpResult result;
        {
            ScriptedServer server(answerOnce(reply));
            result = getOverSocket(rangeRequest(server.url()), collected, cancelFlag(), true, 5000, stillClock());
        }
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.status, status);
        if (ok)
            QVERIFY(collected.bytes == test::continuousTone(300000));
    }

    // A reply that trickles in, each pause shorter than the idle limit and all of them longer, still arrives.
    void theLimitIsOnIdleTimeNotOnTheWhole()
    {
        // Each piece comes 1,000 ms of the request's clock after the one before: 5,000 in all, beyond the limit.
        auto now = std::make_shared<std::atomic<qint64>>(0);
        HttpResult result;
        {
            ScriptedServer server([now](QTcpSocket& peer) {
                QByteArray head;
                QByteArray received;
                if (!readRequest(peer, head, received))
                    return;
                // Cut inside the head as well as inside the body, so that pauses fall into both.
                for (const char* piece : { "HTTP/1.1 200 OK\r\n", "Content-Length: 13\r\n\r\n", "{\"etag\"", ":\"e1", "\"}" }) {
                    // Moved on before the piece is sent, so the client can see 1,000 ms pass with
                    // nothing arriving. That is under its limit of 1,500, and the bytes that
                    // follow must start the count anew.
                    now->fetch_add(1000);
                    // Time for the client to look while nothing is there.
                    std::this_thread::sleep_for(std::chrono::milliseconds(120));
                    sendToClient(peer, piece);
                }
            });
            result = putOverSocket(partRequest(server.url()), { test::continuousTone(1000) }, cancelFlag(), true, 1500,
                                   [now] { return now->load(); });
        }
        QVERIFY(result.ok);
        QCOMPARE(result.body, QByteArray(R"({"etag":"e1"})"));
    }

    void serverFaults_data()
    {
        // The status tells how far the reply came: 0 when the server stopped before answering, 200
        // when the head was complete and the body was not.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<qsizetype>("bodySize");
        QTest::addColumn<int>("status");
        // More than the loopback's socket buffers hold, so that a server that stops reading stops the writer.
        const qsizetype large = 48 * 1048576;
        QTest::newRow("closes mid-body") << "close" << large << 0;
        QTest::newRow("stops reading the body") << "stop reading" << large << 0;
        QTest::newRow("never answers") << "silent" << qsizetype(1000) << 0;
        QTest::newRow("stalls in the reply's body") << "stall" << qsizetype(1000) << 200;
    }

    void serverFaults()
    {
        QFETCH(QString, fault);
        QFETCH(qsizetype, bodySize);
        QFETCH(int, status);
        const QByteArray body = test::continuousTone(bodySize);
        HttpResult result;
        std::atomic<bool> returned = false;
        StallClock clock;
        {
            ScriptedServer server([&](QTcpSocket& peer) {
                QByteArray head;
                QByteArray received;
                if (fault == QLatin1String("close")) {
                    // Takes the first MiB of 48 and then drops the connection, while the client
                    // still has most of the body to send.
                    if (readRequest(peer, head, received, 1048576))
                        peer.abort();
                    clock.stop();
                    return;
                }
                if (fault == QLatin1String("stop reading")) {
                    // Waits until the request has begun to arrive and then takes nothing more, so
                    // the buffers between the two fill up and the client's writing comes to a
                    // halt.
                    if (peer.waitForReadyRead(zoravi::test::HangGuardMs)) {
                        clock.stop();
                        holdUntil(returned);
                    }
                    return;
                }
                // From here on "silent" and "stall" go the same way: both take the whole request,
                // and they differ in whether part of a reply follows.
                if (!readRequest(peer, head, received))
                    return;
                // 7 of the 13 announced bytes, behind a complete head.
                if (fault == QLatin1String("stall"))
                    sendToClient(peer, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"etag\"");
                // For "silent" nothing was sent, so the queue is empty and the clock stops at the
                // first look.
                clock.stopOnceDelivered(peer);
                holdUntil(returned);
            });
            result = putOverSocket(partRequest(server.url()), { body }, cancelFlag(), true, 1000, clock.clock());
            returned = true;
        }
        QVERIFY(!result.ok);
        QCOMPARE(result.status, status);
    }

    void getFaults_data()
    {
        // "head" breaks off within a field name. Its status line had arrived whole, yet the status
        // is 0, because a head counts only when it is complete.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::newRow("closes mid-body") << "close" << 206;
        QTest::newRow("stalls mid-body") << "stall" << 206;
        QTest::newRow("stalls in the head") << "head" << 0;
        QTest::newRow("never answers") << "silent" << 0;
    }

    void getFaults()
    {
        QFETCH(QString, fault);
        QFETCH(int, status);
        const QByteArray body = test::continuousTone(4 * 1048576);
        CollectedBody collected;
        HttpResult result;
        std::atomic<bool> returned = false;
        StallClock clock;
        {
            ScriptedServer server([&](QTcpSocket& peer) {
                QByteArray head;
                QByteArray none;
                if (!readRequest(peer, head, none))
                    return;
                if (fault == QLatin1String("head"))
                    sendToClient(peer, "HTTP/1.1 206 Partial Content\r\nContent-Len");
                if (fault == QLatin1String("close") || fault == QLatin1String("stall"))
                    sendToClient(peer, "HTTP/1.1 206 Partial Content\r\nContent-Length: " + QByteArray::number(body.size())
                                           + "\r\n\r\n" + body.left(3 * 1048576 + 5));
                // The client holds every byte sent before the server stops or goes.
                clock.stopOnceDelivered(peer);
                if (fault == QLatin1String("close")) {
                    // Follows the wait for delivery because abort discards what is still queued,
                    // and the number of bytes that reached the client would then vary.
                    peer.abort();
                    return;
                }
                holdUntil(returned);
            });
            result = getOverSocket(rangeRequest(server.url()), collected, cancelFlag(), true, 1000, clock.clock());
            returned = true;
        }
        QVERIFY(!result.ok);
        QCOMPARE(result.status, status);
        // The call failed, but what came before the fault was handed on, complete and in order.
        // The receiver must expect a partial body beside a result that is not ok.
        if (status == 206)
            QVERIFY(collected.bytes == body.left(3 * 1048576 + 5));
    }

    void aCancelEndsTheWait_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::newRow("PUT") << QByteArray("PUT");
        QTest::newRow("GET") << QByteArray("GET");
    }

    // Set while the server holds the request, the flag ends the wait long before the idle limit would.
    void aCancelEndsTheWait()
    {
        QFETCH(QByteArray, method);
        const CancelFlag cancel = cancelFlag();
        CollectedBody collected;
        HttpResult result;
        std::atomic<bool> returned = false;
        {
            ScriptedServer server([&](QTcpSocket& peer) {
                QByteArray head;
                QByteArray received;
                // Set after the request was read whole, so the client has sent everything and is
                // waiting for a reply that does not come.
                if (readRequest(peer, head, received))
                    cancel->store(true);
                holdUntil(returned);
            });
            // An hour as the idle limit and no clock of the test's own, so a prompt return can
            // come from the flag alone.
            result = method == "GET" ? getOverSocket(partRequest(server.url()), collected, cancel, true, 3600 * 1000)
                                     : putOverSocket(partRequest(server.url()), { test::continuousTone(1000) }, cancel, true, 3600 * 1000);
            returned = true;
        }
        QVERIFY(!result.ok);
        QCOMPARE(result.status, 0);
    }

    void tls_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("trusted");
        // Four rows: each method once with a CA that signed the server's certificate and once with
        // another.
        for (const QByteArray& method : { QByteArray("PUT"), QByteArray("GET") }) {
            QTest::addRow("%s, certificate of the trusted CA", method.constData()) << method << true;
            QTest::addRow("%s, certificate of another CA", method.constData()) << method << false;
        }
    }

    void tls()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, trusted);
        const test::TestCertificates certificates = test::makeTestCertificates();
        // A second set under a CA of its own. The server shows the first set in both cases, and
        // just the client's trust changes.
        const test::TestCertificates other = test::makeTestCertificates(QStringLiteral("Other CA"));
        QVERIFY(!certificates.isNull() && !other.isNull());
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the default list, so that the one CA given here decides whether the handshake
        // succeeds.
        tls.setCaCertificates({ trusted ? certificates.ca : other.ca });
        const bool get = method == "GET";
        const QByteArray body = test::continuousTone(3 * 1048576 + 7);
        QByteArray received;
        CollectedBody collected;
        bool served = false;
        HttpResult result;
        {
            ScriptedServer server(
                [&](QTcpSocket& peer) {
                    QByteArray head;
                    // The script starts after the handshake, so this stays false when the client
                    // turns the certificate down. The request with its token has then not reached
                    // the server.
                    served = true;
                    if (readRequest(peer, head, received))
                        sendToClient(peer, get ? "HTTP/1.1 206 Partial Content\r\nContent-Length: "
                                                     + QByteArray::number(body.size()) + "\r\n\r\n" + body
                                               : QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
                },
                &certificates);
            const QNetworkRequest request = partRequest(server.url(QStringLiteral("https")));
            // Plain HTTP on loopback is not allowed here, which leaves https unaffected.
            result = get ? getOverSocket(request, collected, cancelFlag(), false, 5000, stillClock(), tls)
                         : putOverSocket(request, { body }, cancelFlag(), false, 5000, stillClock(), tls);
        }
        QCOMPARE(result.ok, trusted);
        QCOMPARE(served, trusted);
        // A refused certificate ends the call before any reply, hence status 0.
        QCOMPARE(result.status, trusted ? (get ? 206 : 200) : 0);
        if (trusted)
            QVERIFY((get ? collected.bytes : received) == body);
    }

    void refusedBeforeConnecting_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowLoopbackHttp");
        QTest::addColumn<QByteArray>("token");
        for (const QByteArray& method : { QByteArray("PUT"), QByteArray("GET") }) {
            const char* m = method.constData();
            QTest::addRow("%s, plain http not allowed", m) << method << "http://127.0.0.1:%1/x" << false << QByteArray("t");
            QTest::addRow("%s, plain http to another name", m) << method << "http://localhost:%1/x" << true << QByteArray("t");
            QTest::addRow("%s, user information", m) << method << "http://u:p@127.0.0.1:%1/x" << true << QByteArray("t");
            // Sent as it is, the line break would end the Authorization line, and the rest would
            // become a header of its own.
            QTest::addRow("%s, line feed in a header", m) << method << "http://127.0.0.1:%1/x" << true << QByteArray("t\r\nX-Injected: 1");
            QTest::addRow("%s, carriage return in a header", m) << method << "http://127.0.0.1:%1/x" << true << QByteArray("t\rX: 1");
            // The explicit length of 3 is needed: without it the array would end at the NUL and
            // hold just "t", a valid token.
            QTest::addRow("%s, NUL in a header", m) << method << "http://127.0.0.1:%1/x" << true << QByteArray("t\0X", 3);
        }
    }

    void refusedBeforeConnecting()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, url);
        QFETCH(bool, allowLoopbackHttp);
        QFETCH(QByteArray, token);
        // Really listens, so that a connection made in spite of the refusal would succeed and be
        // seen below.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // The port takes the place of %1 in the row's address, and the row's token goes into the
        // request unaltered.
        const QNetworkRequest request = objectStoreRequest(QUrl(url.arg(server.serverPort())), token, true);
        CollectedBody collected;
        const HttpResult result = method == "GET" ? getOverSocket(request, collected, cancelFlag(), allowLoopbackHttp, 300)
                                                  : putOverSocket(request, { test::continuousTone(100) }, cancelFlag(), allowLoopbackHttp, 300);
        QVERIFY(!result.ok);
        // The client's wait for its connection runs this thread's events: the server may have taken it already.
        QVERIFY(!server.hasPendingConnections() && !server.waitForNewConnection(0));
    }
};

ZORAVI_TEST_GUILESS_MAIN(SocketRequestTest)
#include "tst_socket_request.moc"
