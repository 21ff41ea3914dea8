#include "service/http/bounded_tcp_server.h"

#include "service/http/http_framing.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMetaMethod>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <limits>
#include <optional>

#include <sys/resource.h>
#include <sys/socket.h>

namespace zoravi::service {

struct ConnectionCounts {
    QHash<QHostAddress, int> perAddress;
    int total = 0;
    BodyReceiver* receiver = nullptr;
};

namespace {

// Descriptors kept free for the store, files being served and the relay when connections reach the process limit.
constexpr rlim_t ReservedDescriptors = 128;
constexpr int AcceptRetryMs = 200;
// While a body is received here, the socket buffers no more than this: the rest is read from the descriptor straight
// into the body, without a copy through the socket's buffer.
constexpr qint64 BodyReadBuffer = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

QByteArray refusal(int status)
{
    const QByteArray reason = reasonPhrase(status);
    const QByteArray body = R"({"success":false,"detail":")" + reason + R"("})";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
        + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QHostAddress peerKey(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// One accepted connection. It sees every chunk the client sends before the HTTP server does (its readyRead handler
// is connected first) and every byte the server writes (writeData), and keeps the connection's one deadline: the
// head limit while a head arrives, the idle limit while a body or an answer moves or the connection waits for
// the next request, none while a complete request waits for its answer.
class GuardedConnection : public QTcpSocket {
public:
    GuardedConnection(const ConnectionLimits& limits, std::shared_ptr<ConnectionCounts> counts, QObject* parent)
        : QTcpSocket(parent)
        , m_limits(limits)
        , m_counts(std::move(counts))
        , m_requests(limits.maxHeaderBytes, limits.maxBodyBytes)
    {
        m_clock.start();
        m_deadline.setSingleShot(true);
        QObject::connect(&m_deadline, &QTimer::timeout, this, [this] { checkDeadline(); });
    }

    ~GuardedConnection() override
    {
        if (m_peer.isNull())
            return;
        m_counts->total -= 1;
        auto it = m_counts->perAddress.find(m_peer);
        if (it != m_counts->perAddress.end() && --it.value() <= 0)
            m_counts->perAddress.erase(it);
    }

    // Counts the connection against its address and starts its head limit.
    void admit(const QHostAddress& peer)
    {
        m_peer = peer;
        m_counts->total += 1;
        m_counts->perAddress[peer] += 1;
        QObject::connect(this, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        QObject::connect(this, &QIODevice::bytesWritten, this, [this] {
            m_lastActivity = m_clock.elapsed();
            scheduleCheck();
        });
        arm(m_limits.headTimeoutMs);
    }

    void sentAside(qint64 bytes)
    {
        if (m_closing)
            return;
        m_responses.skipBody(bytes);
        m_aside = m_responses.inResponse();
        m_lastActivity = m_clock.elapsed();
        scheduleCheck();
    }

protected:
    qint64 writeData(const char* data, qint64 size) override
    {
        const qint64 written = QTcpSocket::writeData(data, size);
        if (written > 0 && !m_closing) {
            m_responses.feed(QByteArrayView(data, written));
            m_lastActivity = m_clock.elapsed();
            scheduleCheck();
        }
        return written;
    }

    // Everything disconnected from the socket: the HTTP server gave the connection up (after a request it could
    // not parse) and will neither answer nor delete it.
    void disconnectNotify(const QMetaMethod& signal) override
    {
        if (!signal.isValid() && !m_closing && !m_peer.isNull())
            QMetaObject::invokeMethod(this, [this] { closeAfterWrites(); }, Qt::QueuedConnection);
    }

private:
    void onReadyRead()
    {
        if (m_closing)
            return;
        const bool wasInRequest = m_requests.inRequest();
        int status = 0;
        if (!m_body && !wasInRequest)
            status = takeHead();
        if (status == 0 && m_body)
            status = takeBody();
        // What is left belongs to the HTTP server: the server reads all that is buffered on each call (inside a read
        // transaction), so what is available here is exactly the new bytes; peek() leaves them for the server.
        if (status == 0 && !m_body && bytesAvailable() > 0)
            status = m_requests.feed(peek(bytesAvailable()));
        const qint64 now = m_clock.elapsed();
        m_lastActivity = now;
        // The first request's head counts from the connection's start, so that waiting before the first byte
        // earns no extra time.
        if (!wasInRequest && m_requests.inRequest() && m_requests.completeRequests() > 0)
            m_headStarted = now;
        if (status != 0) {
            refuse(status);
            return;
        }
        scheduleCheck();
    }

    // Between requests, a complete head at the front of what arrived: when the receiver asks for its body, the head
    // is read here and the body follows into m_body. The status to refuse the connection with, or 0.
    int takeHead()
    {
        BodyReceiver* receiver = m_counts->receiver;
        if (!receiver)
            return 0;
        const QByteArray waiting = peek(qMin(bytesAvailable(), m_limits.maxHeaderBytes));
        const qsizetype length = requestHeadLength(waiting);
        // A head that starts with blank lines or has not ended is left to the HTTP server.
        if (length < 0 || waiting.startsWith('\r') || waiting.startsWith('\n'))
            return 0;
        std::optional<RequestHead> head = readRequestHead(QByteArrayView(waiting).first(length));
        if (!head || !head->value("transfer-encoding").isEmpty())
            return 0;
        bool numeric = false;
        const qint64 bodyBytes = head->value("content-length").toLongLong(&numeric);
        if (!numeric || !receiver->receives(*head, bodyBytes))
            return 0;
        const int status = m_requests.feed(QByteArrayView(waiting).first(length));
        if (status != 0 || !m_requests.inBody())
            return status;
        skip(length);
        m_body.emplace(Body { std::move(*head), receiver->bodyBuffer(bodyBytes), 0 });
        setReadBufferSize(BodyReadBuffer);
        return 0;
    }

    // What is buffered of the body, then what the descriptor holds, up to the body's end; the bytes read, or -1 when
    // the connection failed.
    qint64 readBody(char* into, qint64 wanted)
    {
        // Asking for more than is buffered also turns the socket's read notification back on (it pauses while its
        // buffer is full), so the next bytes are announced again.
        qint64 got = read(into, wanted);
        if (got < 0)
            return -1;
        while (got < wanted) {
            const ssize_t n = ::recv(int(socketDescriptor()), into + got, size_t(wanted - got), MSG_DONTWAIT);
            if (n > 0) {
                got += n;
                continue;
            }
            // The end of the stream and errors are left to the socket, which sees them on its next notification.
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        return got;
    }

    // Reads what arrived of the body being received; once it is complete, hands it to the receiver.
    int takeBody()
    {
        // The HTTP server, finding nothing to read, may have opened a read transaction: close it, so that the body
        // read here is not kept in the socket's buffer as well.
        if (isTransactionStarted())
            commitTransaction();
        const qint64 got = readBody(m_body->bytes.data() + m_body->received, m_body->bytes.size() - m_body->received);
        if (got <= 0)
            return 0;
        const int status = m_requests.feed(QByteArrayView(m_body->bytes.constData() + m_body->received, got));
        m_body->received += got;
        if (status != 0 || m_body->received < m_body->bytes.size())
            return status;
        Body body = std::move(*m_body);
        m_body.reset();
        setReadBufferSize(0);
        BodyReceiver* receiver = m_counts->receiver;
        if (!receiver)
            return 400;
        receiver->received(body.head, std::move(body.bytes), [connection = QPointer<GuardedConnection>(this)](const QByteArray& answer) {
            if (connection && connection->state() == QAbstractSocket::ConnectedState && !connection->m_closing)
                connection->write(answer);
        });
        return 0;
    }

    void refuse(int status)
    {
        m_closing = true;
        QObject::disconnect(this, nullptr, nullptr, nullptr);  // the HTTP server must not act on the request
        write(refusal(status));
        closeAfterWrites();
    }

    // Ends the connection once what was written has gone out, or after the idle limit if the client stops reading.
    void closeAfterWrites()
    {
        m_closing = true;
        QObject::connect(this, &QAbstractSocket::disconnected, this, &QObject::deleteLater, Qt::UniqueConnection);
        disconnectFromHost();
        arm(m_limits.idleTimeoutMs);
    }

    void scheduleCheck()
    {
        if (m_checkQueued)
            return;
        m_checkQueued = true;
        // Queued: writes arrive from inside the HTTP server's own calls, which must finish before the socket closes.
        QMetaObject::invokeMethod(this, [this] {
            m_checkQueued = false;
            check();
        }, Qt::QueuedConnection);
    }

    void check()
    {
        if (m_closing)
            return;
        const qint64 closeAfter = m_requests.closeAfter();
        if (closeAfter > 0 && m_responses.completeResponses() >= closeAfter) {
            closeAfterWrites();
            return;
        }
        const qint64 deadline = nextDeadline();
        if (deadline < 0)
            m_deadline.stop();
        else
            arm(deadline - m_clock.elapsed());
    }

    // When the connection ends unless something moves, on this connection's clock; -1 while a request waits for
    // its answer.
    qint64 nextDeadline() const
    {
        if (m_requests.inRequest())
            return m_requests.inBody() ? m_lastActivity + m_limits.idleTimeoutMs : m_headStarted + m_limits.headTimeoutMs;
        if (bytesToWrite() > 0 || m_responses.inResponse())
            return bytesToWrite() > 0 || m_aside ? m_lastActivity + m_limits.idleTimeoutMs : -1;
        if (m_responses.completeResponses() < m_requests.completeRequests())
            return -1;
        if (m_requests.completeRequests() == 0)
            return m_headStarted + m_limits.headTimeoutMs;
        return m_lastActivity + m_limits.idleTimeoutMs;
    }

    void checkDeadline()
    {
        if (!m_closing) {
            const qint64 deadline = nextDeadline();
            if (deadline < 0)
                return;
            if (deadline > m_clock.elapsed()) {
                arm(deadline - m_clock.elapsed());
                return;
            }
        }
        abort();
        deleteLater();
    }

    void arm(qint64 ms) { m_deadline.start(int(qBound(qint64(0), ms, qint64(std::numeric_limits<int>::max())))); }

    // A request body received here rather than by the HTTP server.
    struct Body {
        RequestHead head;
        QByteArray bytes;
        qint64 received = 0;
    };

    ConnectionLimits m_limits;
    std::shared_ptr<ConnectionCounts> m_counts;
    std::optional<Body> m_body;
    QHostAddress m_peer;
    RequestFraming m_requests;
    ResponseFraming m_responses;
    QElapsedTimer m_clock;
    QTimer m_deadline;
    qint64 m_headStarted = 0;
    qint64 m_lastActivity = 0;
    bool m_checkQueued = false;
    bool m_closing = false;
    // An answer's body is going out past the socket's buffer.
    bool m_aside = false;
};

}  // namespace

BoundedTcpServer::BoundedTcpServer(const ConnectionLimits& limits, QObject* parent)
    : QTcpServer(parent)
    , m_limits(limits)
    , m_counts(std::make_shared<ConnectionCounts>())
{
    // A connection cap above the process's descriptor limit would let accept() fail instead.
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t usable = files.rlim_cur > 2 * ReservedDescriptors ? files.rlim_cur - ReservedDescriptors
                                                                        : files.rlim_cur / 2;
        m_limits.total = int(qMin<rlim_t>(rlim_t(qMax(1, m_limits.total)), usable));
    }
    // One address never holds more than half of all connections.
    m_limits.perAddress = qMax(1, qMin(m_limits.perAddress, m_limits.total / 2));
    // Qt stops accepting after an error such as running out of descriptors; try again once some are free.
    connect(this, &QTcpServer::acceptError, this, [this] {
        QTimer::singleShot(AcceptRetryMs, this, [this] {
            if (isListening())
                resumeAccepting();
        });
    });
}

BoundedTcpServer::~BoundedTcpServer() = default;

int BoundedTcpServer::openConnections() const
{
    return m_counts->total;
}

void BoundedTcpServer::setBodyReceiver(BodyReceiver* receiver)
{
    m_counts->receiver = receiver;
}

void sentAside(QTcpSocket* connection, qint64 bytes)
{
    if (auto* guarded = dynamic_cast<GuardedConnection*>(connection))
        guarded->sentAside(bytes);
}

QByteArray httpAnswer(int status, const QByteArray& contentType, const QByteArray& body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\nContent-Type: " + contentType
        + "\r\nCache-Control: no-store\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

void BoundedTcpServer::incomingConnection(qintptr handle)
{
    auto* socket = new GuardedConnection(m_limits, m_counts, this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    const QHostAddress peer = peerKey(socket->peerAddress());
    if (m_counts->total >= m_limits.total || m_counts->perAddress.value(peer) >= m_limits.perAddress) {
        socket->abort();
        delete socket;
        return;
    }
    socket->admit(peer);
    addPendingConnection(socket);
}

}  // namespace zoravi::service
