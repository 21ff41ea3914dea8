#include "service/http/http_front.h"

#include "service/http/client_address.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace zoravi::service {

struct HttpFront::Peer {
    MHD_Connection* connection = nullptr;
    int fd = -1;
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

// A Content-Length of digits alone (no sign, list or blank), or -1.
qint64 contentLength(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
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

}  // namespace

struct FrontCallbacks {
    static MHD_Result access(void* self, MHD_Connection* connection, const char*, const char* method, const char*,
                             const char* uploadData, size_t* uploadSize, void** callSlot)
    {
        auto* call = static_cast<HttpFront::Call*>(*callSlot);
        if (!call)
            return MHD_NO;
        if (!call->started)
            call->method = methodOf(method ? method : "");
        return static_cast<HttpFront*>(self)->onAccess(connection, *call, uploadData, uploadSize) ? MHD_YES : MHD_NO;
    }

    static void* begin(void*, const char* uri, MHD_Connection*)
    {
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
        delete call;
    }

    static void connectionEvent(void* self, MHD_Connection* connection, void** peerSlot,
                                MHD_ConnectionNotificationCode event)
    {
        auto* front = static_cast<HttpFront*>(self);
        if (event == MHD_CONNECTION_NOTIFY_STARTED) {
            HttpFront::Peer peer;
            peer.connection = connection;
            const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            peer.fd = fd ? fd->connect_fd : -1;
            const MHD_ConnectionInfo* address =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            if (address && address->client_addr)
                peer.address = peerKey(address->client_addr);
            peer.viaProxy = std::any_of(front->m_trustedProxies.begin(), front->m_trustedProxies.end(),
                                        [&peer](const QHostAddress& proxy) {
                                            return peer.address.isEqual(proxy, QHostAddress::ConvertV4MappedToIPv4);
                                        });
            if (!peer.viaProxy)
                peer.client = clientAddress(peer.address, {}, {});
            peer.startedMs = peer.lastActiveMs = nowMs();
            front->m_peers.push_back(peer);
            *peerSlot = &front->m_peers.back();
            front->admit(&front->m_peers.back());
            return;
        }
        auto* peer = static_cast<HttpFront::Peer*>(*peerSlot);
        *peerSlot = nullptr;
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
    Q_UNUSED(length);
    const unsigned int idleSeconds = idleTimeoutSeconds(m_limits);
    // The library's own cap leaves room above ours, so that a newcomer reaches our eviction instead of a refusal.
    const unsigned int libraryCap = unsigned(m_limits.total + m_limits.total / 4 + 16);
    // The pool holds a request head: one over the limit is answered 431 by the library.
    const size_t pool = size_t(std::max<qint64>(m_limits.maxHeaderBytes + 512, 2048));
    m_daemon = MHD_start_daemon(
        flags, port, nullptr, nullptr, reinterpret_cast<MHD_AccessHandlerCallback>(&FrontCallbacks::access), this,
        MHD_OPTION_EXTERNAL_LOGGER, &dropLog, nullptr,
        MHD_OPTION_SOCK_ADDR, &storage,
        MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
        MHD_OPTION_CONNECTION_LIMIT, libraryCap,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool,
        MHD_OPTION_URI_LOG_CALLBACK, &FrontCallbacks::begin, this,
        MHD_OPTION_NOTIFY_COMPLETED, &FrontCallbacks::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &FrontCallbacks::connectionEvent, this,
        MHD_OPTION_UNESCAPE_CALLBACK, &keepEscapes, nullptr,
        MHD_OPTION_END);
    if (!m_daemon) {
        m_error = QStringLiteral("cannot listen on %1:%2").arg(address.toString()).arg(port);
        return false;
    }
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = bound ? bound->port : port;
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
    // The library sees the connection end on its next turn and lets it go as any other closed one.
    if (peer->fd >= 0)
        ::shutdown(peer->fd, SHUT_RDWR);
    QTimer::singleShot(0, this, &HttpFront::run);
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
    const qint64 announced = lengths == 0 ? -1 : contentLength(length);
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
        }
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
    if (fd < 0)
        return;
    const QByteArray body = R"({"success":false,"detail":"Payload Too Large"})";
    const QByteArray answer = "HTTP/1.1 413 " + QByteArray(MHD_get_reason_phrase_for(413))
        + "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    // What the client sent already is taken off, so that closing does not reset the connection under the answer.
    char sink[16 * 1024];
    for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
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
