#include "service/http/http_front.h"

#include "service/http/client_address.h"
#include "service/http/request_head.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zoravi::service {

// A request as the front read its head ahead of the library: where its body ends in the bytes the client sent (-1:
// not told by the head), or the status the front refuses it with.
struct Framing {
    qint64 end = 0;
    int refusal = 0;
};

struct HttpFront::Peer {
    MHD_Connection* connection = nullptr;
    int fd = -1;
    sockaddr_storage socketAddress {};
    socklen_t socketAddressSize = 0;
    // Not given to the library yet: its first head is awaited.
    bool pending = true;
    // Suspended in the library between requests until the front has read the next head.
    bool gated = false;
    bool watched = false;
    // What the front read ahead of the library, in offsets into the bytes the client sent: the heads the library
    // has not taken up yet, in order; the request it is on; up to where the bytes are heads read or the bodies
    // they announce; and the start of a next head seen there, not whole yet. After a body whose end its head does
    // not tell, nothing further is known.
    std::deque<Framing> ahead;
    Framing current;
    qint64 readEnd = 0;
    QByteArray partHead;
    bool blind = false;
    QHostAddress address;
    // The client whose share the connection counts against: its peer's address, or for a trusted proxy the
    // client it names while a request is on (none between requests).
    QString client;
    bool viaProxy = false;
    qint64 startedMs = 0;
    // Since when the connection waits for its client: opened, or its last answer ended.
    qint64 lastActiveMs = 0;
    // A request head was complete on this connection at least once.
    bool headSeen = false;
    // A request is between its head and its end.
    bool busy = false;
    // That request's body is still arriving: since when its head was complete, and how much came since.
    bool bodyPending = false;
    qint64 requestStartedMs = 0;
    qint64 bodyReceived = 0;
    bool evicted = false;
    // The library ended a request because nothing moved for the idle limit.
    bool timedOut = false;
};

struct HttpFront::Call {
    QByteArray uri;
    MHD_Connection* connection = nullptr;
    RouteRequest::Method method = RouteRequest::Method::Other;
    Peer* peer = nullptr;
    std::shared_ptr<HttpExchange> exchange;
    HttpRouter::Match match;
    qint64 cap = 0;
    bool started = false;
    bool dispatched = false;
    bool suspended = false;
    bool queued = false;
    // The body is read and dropped: the answer does not depend on it, and a client still sending would not
    // see an answer given before its body ends.
    bool draining = false;
    // Body bytes received so far, kept or not.
    qint64 received = 0;
    QByteArray version;
    // The library is past the head: an answer queued now leaves the connection open for a next request.
    bool pastHead = false;
    // The answer lets the library keep the connection for a next request.
    bool keepAlive = false;
    // The client waits for "100 Continue" before it sends its body.
    bool expectsContinue = false;
    // The head announces a body.
    bool bodyExpected = false;
    // The client closed its connection while its answer was computed.
    bool clientGone = false;
    QSocketNotifier* watch = nullptr;
    // Set when the front refuses the request itself (413, 431, 400) before any route sees it.
    std::optional<RouteResponse> refusal;
};

namespace {

constexpr qint64 DrainBytes = 16 * 1024 * 1024;

qint64 nowMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

QHostAddress peerKey(const sockaddr* address)
{
    QHostAddress host(address);
    bool isV4 = false;
    const quint32 v4 = host.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : host;
}

RouteRequest::Method methodOf(const char* method)
{
    static const std::pair<const char*, RouteRequest::Method> methods[] = {
        { "GET", RouteRequest::Method::Get },     { "HEAD", RouteRequest::Method::Head },
        { "POST", RouteRequest::Method::Post },   { "PUT", RouteRequest::Method::Put },
        { "PATCH", RouteRequest::Method::Patch }, { "DELETE", RouteRequest::Method::Delete },
    };
    for (const auto& [name, value] : methods) {
        if (std::strcmp(name, method) == 0)
            return value;
    }
    return RouteRequest::Method::Other;
}

RouteResponse refusal(RouteStatus status, const char* detail)
{
    RouteResponse response(QJsonObject { { "success", false }, { "detail", QString::fromLatin1(detail) } }, status);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

// The reading side of a device body: asked for bytes only as the connection can send them.
struct DeviceBody {
    std::shared_ptr<QIODevice> device;
    std::function<void(qint64)> readHook;
};

ssize_t readDevice(void* cls, uint64_t pos, char* buffer, size_t max)
{
    auto* body = static_cast<DeviceBody*>(cls);
    QIODevice& device = *body->device;
    if (!device.isSequential() && device.pos() != qint64(pos) && !device.seek(qint64(pos)))
        return MHD_CONTENT_READER_END_WITH_ERROR;
    const qint64 n = device.read(buffer, qint64(max));
    // The length was announced: a device that ends early cannot keep it, so the connection ends.
    if (n <= 0)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    if (body->readHook)
        body->readHook(n);
    return ssize_t(n);
}

void freeDevice(void* cls)
{
    delete static_cast<DeviceBody*>(cls);
}

MHD_Response* libraryResponse(RouteResponse& response, const std::function<void(qint64)>& readHook)
{
    MHD_Response* made = nullptr;
    if (response.bodyDevice()) {
        const qint64 size = response.bodyDeviceSize();
        auto* body = new DeviceBody { response.takeBodyDevice(), readHook };
        made = MHD_create_response_from_callback(uint64_t(size), 64 * 1024, &readDevice, body, &freeDevice);
        if (!made)
            delete body;
    } else {
        const QByteArray& data = response.data();
        made = MHD_create_response_from_buffer(size_t(data.size()), const_cast<char*>(data.constData()),
                                               MHD_RESPMEM_MUST_COPY);
    }
    if (!made)
        return nullptr;
    for (const auto& [name, value] : response.headers()) {
        // The library frames the message itself.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0
            || name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0
            || name.compare("Connection", Qt::CaseInsensitive) == 0)
            continue;
        MHD_add_response_header(made, name.constData(), value.constData());
    }
    return made;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                         size_t valueSize)
{
    auto* headers = static_cast<RouteHeaders*>(cls);
    headers->append({ QByteArray(key, qsizetype(keySize)), value ? QByteArray(value, qsizetype(valueSize)) : QByteArray() });
    return MHD_YES;
}

// Control bytes (NUL, bare CR or LF, ...) in a header: tab is the only one a field value may hold.
bool hasControlBytes(const RouteHeaders& headers)
{
    const auto bad = [](char c) { return (uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f; };
    return std::any_of(headers.begin(), headers.end(), [&bad](const auto& header) {
        return std::any_of(header.first.begin(), header.first.end(), bad)
            || std::any_of(header.second.begin(), header.second.end(), bad);
    });
}

int headerCount(const RouteHeaders& headers, QByteArrayView name)
{
    return int(std::count_if(headers.begin(), headers.end(), [name](const auto& header) {
        return QByteArrayView(header.first).compare(name, Qt::CaseInsensitive) == 0;
    }));
}

// Keeps the path and query as sent: routes decode their segments themselves, as Qt's URL rules would.
size_t keepEscapes(void*, MHD_Connection*, char* text)
{
    return std::strlen(text);
}

void dropLog(void*, const char*, va_list) {}

// Bytes of answers still in the kernel that the client has not taken.
int unsentBytes(int fd)
{
    int unsent = 0;
    return fd >= 0 && ::ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : 0;
}

// Ends the connection with a reset when it is closed: a client that does not read would never see a plain close,
// which waits behind the bytes it has not taken, and the kernel would keep those bytes meanwhile.
void resetOnClose(int fd)
{
    const linger abort { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

unsigned int idleTimeoutSeconds(const FrontLimits& limits)
{
    return unsigned(std::max<qint64>(1, (limits.idleTimeoutMs + 999) / 1000));
}

// What the library's memory pool of a connection holds; a request head must fit in it.
qsizetype connectionPool(const FrontLimits& limits)
{
    return qsizetype(std::max<qint64>(limits.maxHeaderBytes + 512, 2048));
}

// Bytes of the connection read from its socket (by the library): all that arrived less what waits unread. The
// kernel counts a received FIN as one more byte arrived. -1 when it does not tell.
qint64 consumedBytes(int fd)
{
    // TCP states (stable kernel ABI) in which the client's FIN has been received.
    constexpr int CloseWait = 8;
    constexpr int LastAck = 9;
    constexpr int Closing = 11;
    constexpr int TimeWait = 6;
    for (int attempt = 0; attempt < 4; ++attempt) {
        tcp_info before {};
        tcp_info after {};
        socklen_t beforeSize = sizeof before;
        socklen_t afterSize = sizeof after;
        int waiting = 0;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &before, &beforeSize) != 0 || ::ioctl(fd, SIOCINQ, &waiting) != 0
            || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &after, &afterSize) != 0)
            return -1;
        if (beforeSize < offsetof(tcp_info, tcpi_bytes_received) + sizeof before.tcpi_bytes_received)
            return -1;
        // Bytes arrived between the two looks: the count of those waiting may be of either moment.
        if (before.tcpi_bytes_received != after.tcpi_bytes_received)
            continue;
        const int state = before.tcpi_state;
        const bool finished = state == CloseWait || state == LastAck || state == Closing || state == TimeWait;
        return qint64(before.tcpi_bytes_received) - waiting - (finished ? 1 : 0);
    }
    return -1;
}

// Reads the heads in `bytes` (what the client sent from offset `at` on) that follow what the front read already.
void readAhead(HttpFront::Peer& peer, QByteArrayView bytes, qint64 at, qsizetype maxHead)
{
    peer.partHead.clear();
    while (!peer.blind && (peer.ahead.empty() || peer.ahead.back().refusal == 0)) {
        const qint64 offset = peer.readEnd - at;
        if (offset < 0 || offset >= bytes.size())
            return;
        const RequestHead head = readRequestHead(bytes.sliced(offset), maxHead);
        if (head.kind == RequestHead::Kind::Incomplete) {
            // The library may read it along with what comes before: the front reads the rest of it later.
            peer.partHead = bytes.sliced(offset).toByteArray();
            return;
        }
        if (head.kind == RequestHead::Kind::Refused) {
            peer.ahead.push_back({ -1, head.status });
            return;
        }
        const qint64 headEnd = peer.readEnd + head.end;
        if (head.bodyLength < 0) {
            peer.ahead.push_back({ -1, 0 });
            peer.readEnd = headEnd;
            peer.blind = true;
            return;
        }
        peer.readEnd = headEnd + head.bodyLength;
        peer.ahead.push_back({ peer.readEnd, 0 });
    }
}

// Answers on the connection's socket itself, where the library does not, and ends the sending side.
void answerOnSocket(int fd, int status, const char* detail)
{
    if (fd < 0)
        return;
    const QByteArray body = R"({"success":false,"detail":")" + QByteArray(detail) + R"("})";
    const QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' '
        + QByteArray(MHD_get_reason_phrase_for(unsigned(status)))
        + "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    // What the client sent already is taken off, so that closing does not reset the connection under the answer.
    char sink[16 * 1024];
    for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
}

}  // namespace

struct FrontCallbacks {
    static MHD_Result access(void* self, MHD_Connection* connection, const char*, const char* method,
                             const char* version, const char* uploadData, size_t* uploadSize, void** callSlot)
    {
        auto* call = static_cast<HttpFront::Call*>(*callSlot);
        if (!call)
            return MHD_NO;
        if (!call->started) {
            call->method = methodOf(method ? method : "");
            call->version = QByteArray(version ? version : "");
        }
        return static_cast<HttpFront*>(self)->onAccess(connection, *call, uploadData, uploadSize) ? MHD_YES : MHD_NO;
    }

    static void* begin(void*, const char* uri, MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto* peer = info ? static_cast<HttpFront::Peer*>(info->socket_context) : nullptr;
        if (!peer)
            return nullptr;
        // Never a head the front has not read: the connection ends before the library can answer it.
        if (peer->ahead.empty() || peer->ahead.front().refusal != 0) {
            peer->evicted = true;
            ::shutdown(peer->fd, SHUT_RDWR);
            return nullptr;
        }
        peer->current = peer->ahead.front();
        peer->ahead.pop_front();
        auto* call = new HttpFront::Call;
        call->uri = QByteArray(uri);
        return call;
    }

    static void completed(void* self, MHD_Connection* connection, void** callSlot, MHD_RequestTerminationCode code)
    {
        auto* call = static_cast<HttpFront::Call*>(*callSlot);
        *callSlot = nullptr;
        if (!call)
            return;
        if (call->exchange)
            call->exchange->closed = true;
        if (call->exchange)
            call->exchange->onAnswer = nullptr;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto* peer = info ? static_cast<HttpFront::Peer*>(info->socket_context) : nullptr;
        auto* front = static_cast<HttpFront*>(self);
        if (peer) {
            peer->busy = false;
            peer->bodyPending = false;
            if (peer->viaProxy)
                peer->client.clear();
            peer->lastActiveMs = nowMs();
            front->armDeadline(peer->lastActiveMs + front->m_limits.idleTimeoutMs);
            peer->timedOut = code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED;
        }
        front->m_suspended.remove(call);
        front->m_receiving.remove(call);
        // A next request may wait in the connection's buffer already: the library takes it up on its next turn.
        QTimer::singleShot(0, front, &HttpFront::run);
        if (call->watch) {
            call->watch->setEnabled(false);
            call->watch->deleteLater();
        }
        // The library keeps the connection exactly when the answer let it (see mayKeepAlive).
        const bool kept = code == MHD_REQUEST_TERMINATED_COMPLETED_OK && call->queued && call->keepAlive;
        delete call;
        if (peer && kept)
            front->answerEnded(connection, peer);
    }

    static void connectionEvent(void* self, MHD_Connection* connection, void** peerSlot,
                                MHD_ConnectionNotificationCode event)
    {
        auto* front = static_cast<HttpFront*>(self);
        if (event == MHD_CONNECTION_NOTIFY_STARTED) {
            // Only connections the front hands over, from within MHD_add_connection.
            HttpFront::Peer* peer = front->m_handingOver;
            *peerSlot = peer;
            if (peer) {
                peer->connection = connection;
                peer->pending = false;
            }
            return;
        }
        auto* peer = static_cast<HttpFront::Peer*>(*peerSlot);
        *peerSlot = nullptr;
        if (!peer)
            return;
        if (peer == front->m_handingOver)
            front->m_handingOver = nullptr;
        front->unwatch(peer);
        front->m_ready.remove(peer);
        // Let go by the front rather than after a last answer: for idleness in a request or between requests, or
        // evicted.
        const bool dropped = peer
            && (peer->timedOut || peer->evicted
                || (!peer->busy && nowMs() - peer->lastActiveMs >= front->m_limits.idleTimeoutMs));
        if (dropped && unsentBytes(peer->fd) > 0)
            resetOnClose(peer->fd);
        front->m_peers.remove_if([peer](const HttpFront::Peer& p) { return &p == peer; });
    }
};

HttpFront::HttpFront(const HttpRouter& router, const FrontLimits& limits, QObject* parent)
    : QObject(parent)
    , m_router(router)
    , m_limits(limits)
{
}

HttpFront::~HttpFront()
{
    if (!m_daemon)
        return;
    // The library stops only with no connection suspended, and a turn that ends the suspended ones may take up
    // requests that came in meanwhile: those are refused, so that none is put aside again.
    m_stopping = true;
    delete m_listenNotifier;
    m_listenNotifier = nullptr;
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    delete m_headNotifier;
    m_headNotifier = nullptr;
    for (Peer& peer : m_peers) {
        if (peer.pending && peer.fd >= 0) {
            ::close(peer.fd);
            peer.fd = -1;
        } else if (peer.gated) {
            peer.gated = false;
            MHD_resume_connection(peer.connection);
        }
    }
    m_peers.remove_if([](const Peer& peer) { return peer.pending; });
    if (m_headEpoll >= 0)
        ::close(m_headEpoll);
    do {
        const QSet<Call*> suspended = m_suspended;
        for (Call* call : suspended) {
            call->clientGone = true;
            if (call->exchange)
                call->exchange->closed = true;
            resume(call->connection, *call);
        }
        MHD_run(m_daemon);
    } while (!m_suspended.isEmpty());
    delete m_notifier;
    m_notifier = nullptr;
    MHD_stop_daemon(m_daemon);
}

bool HttpFront::listen(const QHostAddress& address, quint16 port)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    unsigned int flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&v6->sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof *v6;
        flags |= MHD_USE_IPv6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *v4;
    }
    m_listenFd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (m_listenFd >= 0) {
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (storage.ss_family == AF_INET6)
            ::setsockopt(m_listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&storage), length) != 0
        || ::listen(m_listenFd, SOMAXCONN) != 0) {
        m_error = QStringLiteral("cannot listen on %1:%2").arg(address.toString()).arg(port);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    sockaddr_storage bound {};
    socklen_t boundSize = sizeof bound;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    flags |= MHD_USE_NO_LISTEN_SOCKET;
    const unsigned int idleSeconds = idleTimeoutSeconds(m_limits);
    // The library's own cap leaves room above ours, so that a newcomer reaches our eviction instead of a refusal.
    const unsigned int libraryCap = unsigned(m_limits.total + m_limits.total / 4 + 16);
    // The pool holds a request head: the front refuses a longer one before the library reads it.
    const size_t pool = size_t(connectionPool(m_limits));
    m_daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, reinterpret_cast<MHD_AccessHandlerCallback>(&FrontCallbacks::access), this,
        MHD_OPTION_EXTERNAL_LOGGER, &dropLog, nullptr,
        MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
        MHD_OPTION_CONNECTION_LIMIT, libraryCap,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool,
        MHD_OPTION_URI_LOG_CALLBACK, &FrontCallbacks::begin, this,
        MHD_OPTION_NOTIFY_COMPLETED, &FrontCallbacks::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &FrontCallbacks::connectionEvent, this,
        MHD_OPTION_UNESCAPE_CALLBACK, &keepEscapes, nullptr,
        MHD_OPTION_END);
    m_headEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (!m_daemon || m_headEpoll < 0) {
        m_error = QStringLiteral("cannot listen on %1:%2").arg(address.toString()).arg(port);
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_listenNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_listenNotifier, &QSocketNotifier::activated, this, &HttpFront::acceptConnections);
    m_headNotifier = new QSocketNotifier(m_headEpoll, QSocketNotifier::Read, this);
    connect(m_headNotifier, &QSocketNotifier::activated, this, &HttpFront::readHeads);
    const MHD_DaemonInfo* epoll = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    m_notifier = new QSocketNotifier(epoll->epoll_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &HttpFront::run);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &HttpFront::run);
    m_deadlineTimer = new QTimer(this);
    m_deadlineTimer->setSingleShot(true);
    connect(m_deadlineTimer, &QTimer::timeout, this, &HttpFront::checkDeadlines);
    schedule();
    return true;
}

void HttpFront::run()
{
    if (!m_daemon || m_running)
        return;
    m_running = true;
    // A turn of the library reads once per connection: while it has more to do at once, it gets further turns
    // here instead of one trip through the event loop each (a few, so that other events keep their turn).
    for (int turn = 0; turn < 16; ++turn) {
        MHD_run(m_daemon);
        MHD_UNSIGNED_LONG_LONG timeout = 0;
        if (MHD_get_timeout(m_daemon, &timeout) != MHD_YES || timeout > 0)
            break;
    }
    m_running = false;
    schedule();
}

void HttpFront::schedule()
{
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    const bool timed = MHD_get_timeout(m_daemon, &timeout) == MHD_YES;
    if (timed)
        m_timer->start(int(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 60'000)));
    else
        m_timer->stop();
    if (!timed || timeout > 0)
        noticeClientsGone();
}

void HttpFront::noticeClientsGone()
{
    // A client that closes while the rest of its body is still unread leaves no readiness change the library sees
    // once it has read that rest: the connection would be held, with the part of the body written so far, until the
    // idle limit. Closing it on our side wakes the library, which then lets it go.
    for (Call* call : std::as_const(m_receiving)) {
        Peer* peer = call->peer;
        if (!peer || peer->fd < 0 || peer->evicted)
            continue;
        char byte = 0;
        if (::recv(peer->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
            evict(peer);
    }
}

void HttpFront::admit(Peer* peer)
{
    int fromClient = 0;
    int total = 0;
    for (const Peer& p : m_peers) {
        if (p.evicted)
            continue;
        ++total;
        if (!peer->client.isEmpty() && p.client == peer->client)
            ++fromClient;
    }
    if (fromClient > m_limits.perAddress)
        evict(leastProgress(peer, &peer->client));
    else if (total > m_limits.total)
        evict(leastProgress(peer, nullptr));
    armDeadline(peer->startedMs + m_limits.headTimeoutMs);
}

HttpFront::Peer* HttpFront::leastProgress(Peer* newcomer, const QString* client)
{
    // How long each connection has gone without the progress it owes: one waiting for a request head (a first one
    // since it opened, a next one since its last answer) all the time it has waited; a request body the time it
    // has taken beyond what its bytes pay for at the minimum rate. The one furthest behind gives way, a tie going
    // to the older. A client opening several connections at once thus closes the longest idle ones, not its own
    // still on their way to a head; a body arriving faster than the minimum, and a request being answered, never
    // give way: the newcomer is closed instead.
    const qint64 now = nowMs();
    Peer* victim = nullptr;
    qint64 victimBehind = 0;
    for (Peer& p : m_peers) {
        if (p.evicted || &p == newcomer || (client && p.client != *client))
            continue;
        qint64 behind = 0;
        if (!p.busy) {
            behind = now - p.lastActiveMs;
        } else if (p.bodyPending) {
            const qint64 paid = m_limits.minBodyBytesPerSecond > 0
                ? p.bodyReceived * 1000 / m_limits.minBodyBytesPerSecond
                : 0;
            behind = now - p.requestStartedMs - paid;
            if (behind < 0)
                continue;
        } else {
            continue;
        }
        if (!victim || behind > victimBehind) {
            victim = &p;
            victimBehind = behind;
        }
    }
    return victim ? victim : newcomer;
}

void HttpFront::evict(Peer* peer)
{
    peer->evicted = true;
    unwatch(peer);
    m_ready.remove(peer);
    if (peer->pending) {
        if (peer->fd >= 0)
            ::close(peer->fd);
        peer->fd = -1;
        QTimer::singleShot(0, this, &HttpFront::dropPending);
        return;
    }
    // The library sees the connection end on its next turn and lets it go as any other closed one.
    if (peer->fd >= 0)
        ::shutdown(peer->fd, SHUT_RDWR);
    if (peer->gated) {
        peer->gated = false;
        MHD_resume_connection(peer->connection);
    }
    QTimer::singleShot(0, this, &HttpFront::run);
}

void HttpFront::dropPending()
{
    m_peers.remove_if([](const Peer& peer) { return peer.pending && peer.fd < 0; });
}

void HttpFront::acceptConnections()
{
    // A few at a time, so that the connections already open keep their turn.
    for (int i = 0; i < 64 && !m_stopping; ++i) {
        Peer peer;
        peer.socketAddressSize = sizeof peer.socketAddress;
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer.socketAddress),
                                 &peer.socketAddressSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the waiting connection stays queued, and is tried again shortly
            // rather than at once.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                m_listenNotifier->setEnabled(false);
                QTimer::singleShot(100, this, [this] {
                    if (m_listenNotifier)
                        m_listenNotifier->setEnabled(true);
                });
            }
            return;
        }
        peer.fd = fd;
        peer.address = peerKey(reinterpret_cast<const sockaddr*>(&peer.socketAddress));
        peer.viaProxy = std::any_of(m_trustedProxies.begin(), m_trustedProxies.end(), [&peer](const QHostAddress& proxy) {
            return peer.address.isEqual(proxy, QHostAddress::ConvertV4MappedToIPv4);
        });
        if (!peer.viaProxy)
            peer.client = clientAddress(peer.address, {}, {});
        peer.startedMs = peer.lastActiveMs = nowMs();
        m_peers.push_back(peer);
        Peer* added = &m_peers.back();
        admit(added);
        if (!added->evicted)
            watchForHead(added);
    }
}

void HttpFront::watchForHead(Peer* peer)
{
    if (peer->watched || peer->fd < 0)
        return;
    epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = peer;
    // Bytes waiting already are reported at once.
    peer->watched = ::epoll_ctl(m_headEpoll, EPOLL_CTL_ADD, peer->fd, &event) == 0;
    if (!peer->watched)
        evict(peer);
}

void HttpFront::unwatch(Peer* peer)
{
    if (!peer->watched)
        return;
    peer->watched = false;
    ::epoll_ctl(m_headEpoll, EPOLL_CTL_DEL, peer->fd, nullptr);
}

void HttpFront::readHeads()
{
    epoll_event events[64];
    const int n = ::epoll_wait(m_headEpoll, events, 64, 0);
    for (int i = 0; i < n; ++i)
        readHead(static_cast<Peer*>(events[i].data.ptr));
}

void HttpFront::readHead(Peer* peer)
{
    if (peer->evicted || peer->fd < 0 || (!peer->pending && !peer->gated))
        return;
    if (peer->ahead.empty()) {
        // Where the socket's unread bytes start in what the client sent: nothing is read of a new connection;
        // of one between requests, the library has read up to its next head or into its start.
        const qint64 at = peer->pending ? 0 : consumedBytes(peer->fd);
        if (at < peer->readEnd || at > peer->readEnd + peer->partHead.size()) {
            evict(peer);
            return;
        }
        // Copies a head, and the start of what follows it, once (its body only as far as the peek reaches).
        const qsizetype peek = std::max<qsizetype>(2 * connectionPool(m_limits), 32 * 1024);
        if (m_peek.size() < peek)
            m_peek.resize(peek);
        const ssize_t n = ::recv(peer->fd, m_peek.data(), size_t(peek), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // The client left, or ended what it sends, before a whole head: nothing to answer.
        if (n <= 0) {
            evict(peer);
            return;
        }
        // The start of a head the library has read already comes from what the front kept of it.
        QByteArray joined;
        QByteArrayView seen(m_peek.constData(), n);
        if (at > peer->readEnd) {
            joined = peer->partHead.first(at - peer->readEnd);
            joined.append(seen);
            seen = joined;
        }
        readAhead(*peer, seen, peer->readEnd, connectionPool(m_limits));
        if (peer->ahead.empty())
            return;
    }
    handOver(peer);
}

void HttpFront::handOver(Peer* peer)
{
    unwatch(peer);
    m_ready.remove(peer);
    if (peer->ahead.front().refusal != 0) {
        refuseHead(peer, peer->ahead.front().refusal);
        return;
    }
    if (peer->pending) {
        m_handingOver = peer;
        const MHD_Result added = MHD_add_connection(m_daemon, peer->fd,
                                                    reinterpret_cast<const sockaddr*>(&peer->socketAddress),
                                                    peer->socketAddressSize);
        // Let go by the library already (reported closed), or refused by it (the socket closed).
        const bool gone = m_handingOver == nullptr;
        m_handingOver = nullptr;
        if (gone)
            return;
        if (added != MHD_YES) {
            peer->fd = -1;
            peer->evicted = true;
            QTimer::singleShot(0, this, &HttpFront::dropPending);
            return;
        }
    } else {
        peer->gated = false;
        MHD_resume_connection(peer->connection);
    }
    // The library reads the head at once (never called from within its own turn).
    if (m_running)
        QTimer::singleShot(0, this, &HttpFront::run);
    else
        run();
}

void HttpFront::refuseHead(Peer* peer, int status)
{
    answerOnSocket(peer->fd, status, status == 431 ? "Request Header Fields Too Large" : "Bad Request");
    evict(peer);
}

bool HttpFront::mayKeepAlive(const Call& call) const
{
    const Peer* peer = call.peer;
    if (!peer || peer->evicted || !call.exchange || !call.pastHead || call.version != "HTTP/1.1"
        || peer->current.end < 0)
        return false;
    // The library reads a "close" token; any mention of one ends the connection here.
    for (const auto& [name, value] : call.exchange->request.headers()) {
        if (name.compare("Connection", Qt::CaseInsensitive) == 0 && value.toLower().contains("close"))
            return false;
    }
    // Everything the library has read must be what the front read: heads, the bodies they announce and the start
    // of a next head; or come after a head the front refuses (answered before the library takes it up) or after
    // one whose body's end only the library finds (the connection ends after that one's answer).
    const qint64 consumed = consumedBytes(peer->fd);
    return consumed >= 0
        && (consumed <= peer->readEnd + peer->partHead.size()
            || (!peer->ahead.empty() && (peer->ahead.back().refusal != 0 || peer->ahead.back().end < 0)));
}

void HttpFront::answerEnded(MHD_Connection* connection, Peer* peer)
{
    // The library goes on with a next head the front has read; otherwise the connection waits outside it.
    if (peer->evicted || (!peer->ahead.empty() && peer->ahead.front().refusal == 0))
        return;
    MHD_suspend_connection(connection);
    peer->gated = true;
    if (peer->ahead.empty()) {
        watchForHead(peer);
        return;
    }
    // A head refused already: answered outside the library's turn.
    m_ready.insert(peer);
    QTimer::singleShot(0, this, [this] {
        const QSet<Peer*> ready = std::exchange(m_ready, {});
        for (Peer* p : ready)
            readHead(p);
    });
}

qint64 HttpFront::deadlineOf(const Peer& peer) const
{
    if (!peer.headSeen)
        return peer.startedMs + m_limits.headTimeoutMs;
    // A next request head, however slowly it trickles in, within the idle limit of the last answer.
    if (!peer.busy)
        return peer.lastActiveMs + m_limits.idleTimeoutMs;
    // A body keeps its average rate, after its grace, above the minimum: it ends when what it brought falls
    // below that line.
    if (peer.bodyPending && m_limits.minBodyBytesPerSecond > 0)
        return peer.requestStartedMs + m_limits.bodyGraceMs + peer.bodyReceived * 1000 / m_limits.minBodyBytesPerSecond
            + 1;
    return -1;
}

void HttpFront::armDeadline(qint64 at)
{
    const qint64 now = nowMs();
    if (m_deadlineTimer->isActive() && m_nextDeadlineMs <= at)
        return;
    m_nextDeadlineMs = at;
    m_deadlineTimer->start(int(std::clamp<qint64>(at - now, 0, 24 * 3600 * 1000)));
}

void HttpFront::checkDeadlines()
{
    const qint64 now = nowMs();
    qint64 next = -1;
    for (Peer& peer : m_peers) {
        if (peer.evicted)
            continue;
        const qint64 deadline = deadlineOf(peer);
        if (deadline < 0)
            continue;
        if (deadline <= now)
            evict(&peer);
        else if (next < 0 || deadline < next)
            next = deadline;
    }
    m_deadlineTimer->stop();
    if (next >= 0)
        armDeadline(next);
}

bool HttpFront::startCall(MHD_Connection* connection, Call& call)
{
    call.started = true;
    call.connection = connection;
    const MHD_ConnectionInfo* slot = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    call.peer = slot ? static_cast<Peer*>(slot->socket_context) : nullptr;
    if (call.peer) {
        call.peer->headSeen = true;
        call.peer->busy = true;
        call.peer->bodyPending = false;
        call.peer->bodyReceived = 0;
        call.peer->requestStartedMs = call.peer->lastActiveMs = nowMs();
    }
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, idleTimeoutSeconds(m_limits));
    RouteHeaders headers;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collectHeader, &headers);
    const RouteRequest::Method method = call.method;
    const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    QUrl url(QStringLiteral("http://local") + QString::fromLatin1(call.uri), QUrl::TolerantMode);
    call.exchange = std::make_shared<HttpExchange>();
    call.exchange->request = RouteRequest(method, url, headers,
                                         address && address->client_addr ? QHostAddress(address->client_addr)
                                                                         : QHostAddress());
    const RouteRequest& request = call.exchange->request;
    // A route that answers later wakes the connection it suspended.
    call.exchange->onAnswer = [this, connection, &call] { resume(connection, call); };

    qint64 headBytes = call.uri.size();
    for (const auto& [name, value] : headers)
        headBytes += name.size() + value.size() + 4;
    if (headBytes > m_limits.maxHeaderBytes) {
        call.refusal = refusal(RouteStatus(431), "Request Header Fields Too Large");
        return true;
    }
    if (hasControlBytes(headers)) {
        call.refusal = refusal(RouteStatus::BadRequest, "Bad Request");
        return true;
    }
    const QByteArray length = request.value("Content-Length");
    const QByteArray coding = request.value("Transfer-Encoding");
    // Framing a proxy in front might read differently is refused: both kinds, either one twice, a length that is
    // not one number, a coding other than chunked alone.
    const int lengths = headerCount(headers, "Content-Length");
    const int codings = headerCount(headers, "Transfer-Encoding");
    const qint64 announced = lengths == 0 ? -1 : contentLengthValue(length);
    if ((lengths > 0 && codings > 0) || lengths > 1 || codings > 1 || (lengths == 1 && announced < 0)
        || (codings == 1 && coding.trimmed().compare("chunked", Qt::CaseInsensitive) != 0)) {
        call.refusal = refusal(RouteStatus::BadRequest, "Bad Request");
        return true;
    }
    if (announced > m_limits.maxBodyBytes) {
        call.refusal = refusal(RouteStatus::PayloadTooLarge, "Payload Too Large");
        return true;
    }
    call.bodyExpected = announced > 0 || codings == 1;
    call.expectsContinue = request.value("Expect").trimmed().compare("100-continue", Qt::CaseInsensitive) == 0;

    // A refused body up to DrainBytes is read and dropped before the answer, so that a client still sending sees
    // it; a longer one is answered on its head and the connection ends.
    const bool hasBody = (announced > 0 && announced <= DrainBytes) || !coding.isEmpty();
    if (call.peer && call.peer->viaProxy && !admitProxiedRequest(call)) {
        call.refusal = refusal(RouteStatus::TooManyRequests, "Too Many Requests");
        call.draining = hasBody;
        return true;
    }
    if (call.peer && !call.peer->viaProxy && headerCount(headers, "X-Real-IP") > 0)
        warnOfUntrustedProxy(call.peer->address);
    const qsizetype query = call.uri.indexOf('?');
    call.match = m_router.match(method, query < 0 ? call.uri : call.uri.first(query));
    if (!call.match.route) {
        call.draining = hasBody;
        if (!hasBody && announced > 0)
            dispatch(call);
        return true;
    }
    const RouteBody& body = call.match.route->body;
    call.cap = std::min(body.maxBytes, m_limits.maxBodyBytes);
    if (body.atHead) {
        if (std::optional<RouteResponse> refused = body.atHead(call.match.args, request)) {
            call.refusal = std::move(*refused);
            call.draining = hasBody;
            return true;
        }
    }
    if (announced > call.cap) {
        call.exchange->request.setBodyTooLarge();
        call.draining = hasBody;
        // A client waiting to send is not made to send what would be dropped.
        if (call.expectsContinue)
            call.refusal = refusal(RouteStatus::PayloadTooLarge, "Payload Too Large");
        else if (!hasBody)
            dispatch(call);
    } else if (body.sink) {
        call.exchange->request.setBodySink(body.sink(call.match.args, request));
    }
    return true;
}

bool HttpFront::admitProxiedRequest(Call& call)
{
    Peer* peer = call.peer;
    peer->client = clientAddress(peer->address, call.exchange->request.value("X-Real-IP"), m_trustedProxies);
    const int fromClient = int(std::count_if(m_peers.begin(), m_peers.end(), [peer](const Peer& p) {
        return !p.evicted && p.client == peer->client;
    }));
    if (fromClient <= m_limits.perAddress)
        return true;
    Peer* victim = leastProgress(peer, &peer->client);
    if (victim == peer) {
        peer->client.clear();
        return false;
    }
    evict(victim);
    return true;
}

void HttpFront::warnOfUntrustedProxy(const QHostAddress& peer)
{
    if (m_warnedOfProxy)
        return;
    m_warnedOfProxy = true;
    const QString address = peer.toString();
    qWarning("zoravi-service: requests from %s carry X-Real-IP, but %s is not a trusted proxy, so every client "
             "behind it counts as that one address (sign-in limits, connection shares). If it is your reverse "
             "proxy, start the service with --trusted-proxy %s.",
             qPrintable(address), qPrintable(address), qPrintable(address));
}

void HttpFront::dispatch(Call& call)
{
    call.dispatched = true;
    RouteResponder responder(call.exchange);
    if (call.match.route)
        call.match.route->handler(call.match.args, call.exchange->request, std::move(responder));
    else
        m_router.missing(call.exchange->request, std::move(responder));
}

bool HttpFront::queue(MHD_Connection* connection, Call& call)
{
    RouteResponse response = call.refusal ? std::move(*call.refusal) : std::move(*call.exchange->response);
    call.refusal.reset();
    // A route that found the request bad for the body it did not get (too large to read) answers it as too large.
    if (call.exchange && call.exchange->request.bodyTooLarge() && response.statusCode() == RouteStatus::BadRequest)
        response = refusal(RouteStatus::PayloadTooLarge, "Payload Too Large");
    MHD_Response* made = libraryResponse(response, m_bodyRead);
    if (!made)
        return false;
    call.keepAlive = mayKeepAlive(call);
    if (!call.keepAlive)
        MHD_add_response_header(made, "Connection", "close");
    const MHD_Result queued = MHD_queue_response(connection, unsigned(response.statusCode()), made);
    MHD_destroy_response(made);
    call.queued = queued == MHD_YES;
    // Queued before its body ended, the request's body is not read any more.
    if (call.peer)
        call.peer->bodyPending = false;
    return call.queued;
}

bool HttpFront::onAccess(MHD_Connection* connection, Call& call, const char* uploadData, size_t* uploadSize)
{
    if (call.clientGone || m_stopping)
        return false;
    if (!call.started) {
        startCall(connection, call);
        // Refused on its head with no body to wait for, or with a client waiting for leave to send it: answered
        // at once, and the connection ends if a body comes anyway.
        if (call.refusal && (!call.draining || call.expectsContinue))
            return queue(connection, call);
        if (call.draining && call.expectsContinue && !call.dispatched)
            dispatch(call);
        if (call.peer && call.bodyExpected) {
            call.peer->bodyPending = true;
            armDeadline(deadlineOf(*call.peer));
        }
        if (call.dispatched) {
            if (call.exchange->response)
                return queue(connection, call);
            suspend(connection, call);
            return true;
        }
        call.pastHead = true;
        return true;
    }
    if (call.queued) {
        *uploadSize = 0;
        return true;
    }
    if (*uploadSize > 0) {
        const qint64 total = call.received + qint64(*uploadSize);
        call.received = total;
        if (call.peer)
            call.peer->bodyReceived = total;
        if (total > m_limits.maxBodyBytes) {
            // Past what the front reads at all, in the middle of a body, where the library gives no answer: the
            // refusal goes out here and the connection ends.
            *uploadSize = 0;
            if (call.peer)
                refuseMidBody(call.peer->fd);
            return false;
        }
        m_receiving.insert(&call);
        RouteRequest& request = call.exchange->request;
        if (call.draining) {
            // Read and dropped.
        } else if (total > call.cap) {
            request.setBodyTooLarge();
            call.draining = true;
        } else if (request.bodySink()) {
            // A sink that failed keeps its state for the route; the rest is not written.
            if (!request.bodySink()->write(uploadData, qsizetype(*uploadSize)))
                call.draining = true;
        } else {
            request.appendBody(uploadData, qsizetype(*uploadSize));
            if (m_bodyBuffered)
                m_bodyBuffered(qint64(*uploadSize));
        }
        *uploadSize = 0;
        return true;
    }
    m_receiving.remove(&call);
    if (call.peer)
        call.peer->bodyPending = false;
    if (call.refusal)
        return queue(connection, call);
    if (!call.dispatched)
        dispatch(call);
    if (call.exchange->response)
        return queue(connection, call);
    if (!call.suspended)
        suspend(connection, call);
    return true;
}

void HttpFront::refuseMidBody(int fd)
{
    answerOnSocket(fd, 413, "Payload Too Large");
}

void HttpFront::suspend(MHD_Connection* connection, Call& call)
{
    call.suspended = true;
    MHD_suspend_connection(connection);
    m_suspended.insert(&call);
    // The library does not watch a suspended connection: a client that leaves meanwhile is noticed here.
    if (call.peer && call.peer->fd >= 0 && !call.watch) {
        call.watch = new QSocketNotifier(call.peer->fd, QSocketNotifier::Read, this);
        connect(call.watch, &QSocketNotifier::activated, this, [this, connection, &call] {
            call.watch->setEnabled(false);
            char byte = 0;
            const ssize_t n = ::recv(call.peer->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            // The next request, read after this answer; or the end of what the client sends, which may still
            // wait for its answer (a client that left for good shows when the answer is written).
            if (n >= 0 || errno == EAGAIN || errno == EINTR)
                return;
            call.clientGone = true;
            call.exchange->closed = true;
            resume(connection, call);
        });
    }
}

void HttpFront::resume(MHD_Connection* connection, Call& call)
{
    if (!call.suspended)
        return;
    call.suspended = false;
    m_suspended.remove(&call);
    // Possibly from within the watch's own signal.
    if (call.watch) {
        call.watch->setEnabled(false);
        call.watch->deleteLater();
        call.watch = nullptr;
    }
    MHD_resume_connection(connection);
    QTimer::singleShot(0, this, &HttpFront::run);
}

}  // namespace zoravi::service
