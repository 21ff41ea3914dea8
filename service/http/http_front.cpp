#include "service/http/http_front.h"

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
    qint64 startedMs = 0;
    // Since when the connection waits for its client: opened, or its last answer ended.
    qint64 lastActiveMs = 0;
    // A request head was complete on this connection at least once.
    bool headSeen = false;
    // A request is between its head and its end.
    bool busy = false;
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

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* headers = static_cast<RouteHeaders*>(cls);
    headers->append({ QByteArray(key), QByteArray(value ? value : "") });
    return MHD_YES;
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
        if (peer) {
            peer->busy = false;
            peer->lastActiveMs = nowMs();
            peer->timedOut = code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED;
        }
        auto* front = static_cast<HttpFront*>(self);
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
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1U,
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
    m_headTimer = new QTimer(this);
    m_headTimer->setSingleShot(true);
    connect(m_headTimer, &QTimer::timeout, this, &HttpFront::checkHeads);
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
    const auto live = [](const Peer& p) { return !p.evicted; };
    int fromAddress = 0;
    int total = 0;
    for (const Peer& p : m_peers) {
        if (!live(p))
            continue;
        ++total;
        if (p.address == peer->address)
            ++fromAddress;
    }
    // The victim among the connections in scope: the one waiting longest for anything from its client, a first
    // request head since the connection opened or a next request since the last answer; the newcomer itself when
    // every other one is busy. A client opening several connections at once thus closes the longest idle ones,
    // not its own that are still on their way to a head.
    const auto victim = [&](bool sameAddress) {
        Peer* best = nullptr;
        for (Peer& p : m_peers) {
            if (!live(p) || &p == peer || p.busy || (sameAddress && p.address != peer->address))
                continue;
            if (!best || p.lastActiveMs < best->lastActiveMs)
                best = &p;
        }
        return best ? best : peer;
    };
    if (fromAddress > m_limits.perAddress)
        evict(victim(true));
    else if (total > m_limits.total)
        evict(victim(false));
    if (!m_headTimer->isActive())
        m_headTimer->start(int(m_limits.headTimeoutMs));
}

void HttpFront::evict(Peer* peer)
{
    peer->evicted = true;
    // The library sees the connection end on its next turn and lets it go as any other closed one.
    if (peer->fd >= 0)
        ::shutdown(peer->fd, SHUT_RDWR);
    QTimer::singleShot(0, this, &HttpFront::run);
}

void HttpFront::checkHeads()
{
    const qint64 now = nowMs();
    qint64 next = -1;
    for (Peer& peer : m_peers) {
        if (peer.evicted || peer.headSeen)
            continue;
        const qint64 deadline = peer.startedMs + m_limits.headTimeoutMs;
        if (deadline <= now)
            evict(&peer);
        else if (next < 0 || deadline < next)
            next = deadline;
    }
    if (next >= 0)
        m_headTimer->start(int(next - now));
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
        call.peer->lastActiveMs = nowMs();
    }
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, idleTimeoutSeconds(m_limits));
    RouteHeaders headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &headers);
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
    const QByteArray length = request.value("Content-Length");
    const QByteArray coding = request.value("Transfer-Encoding");
    // Framing a proxy in front might read differently is refused.
    if (!length.isEmpty() && !coding.isEmpty()) {
        call.refusal = refusal(RouteStatus::BadRequest, "Bad Request");
        return true;
    }
    bool numeric = true;
    const qint64 announced = length.isEmpty() ? -1 : length.toLongLong(&numeric);
    if (!numeric || (!length.isEmpty() && announced < 0)) {
        call.refusal = refusal(RouteStatus::BadRequest, "Bad Request");
        return true;
    }
    if (announced > m_limits.maxBodyBytes) {
        call.refusal = refusal(RouteStatus::PayloadTooLarge, "Payload Too Large");
        return true;
    }

    // A refused body up to DrainBytes is read and dropped before the answer, so that a client still sending sees
    // it; a longer one is answered on its head and the connection ends.
    const bool hasBody = (announced > 0 && announced <= DrainBytes) || !coding.isEmpty();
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
        if (!hasBody)
            dispatch(call);
    } else if (body.sink) {
        call.exchange->request.setBodySink(body.sink(call.match.args, request));
    }
    return true;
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
    MHD_Response* made = libraryResponse(response, m_bodyRead);
    if (!made)
        return false;
    const MHD_Result queued = MHD_queue_response(connection, unsigned(response.statusCode()), made);
    MHD_destroy_response(made);
    call.queued = queued == MHD_YES;
    return call.queued;
}

bool HttpFront::onAccess(MHD_Connection* connection, Call& call, const char* uploadData, size_t* uploadSize)
{
    if (call.clientGone || m_stopping)
        return false;
    if (!call.started) {
        startCall(connection, call);
        // Refused on its head with no body to wait for: answered at once, and the connection ends if a body
        // comes anyway.
        if (call.refusal && !call.draining)
            return queue(connection, call);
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
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
                return;  // the next request, read after this answer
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
