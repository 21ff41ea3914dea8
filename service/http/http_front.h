// The HTTP front of the service: libmicrohttpd driven from the service's Qt event loop (its epoll descriptor on a
// socket notifier, its timeout on a timer), so that every route runs on the service's thread. The library parses
// requests, answers them in order, keeps HEAD answers without body and closes idle connections; this front adds
// what it leaves open: a time limit for the first request head, the body caps of the routes (a body is refused on
// its head, never read past its route's cap), and shares of the connection slots per client address and in all
// that evict the connection waiting longest for its client (for a first request or a next one) instead of refusing
// the newcomer. One HttpFront owns every connection it accepted.
#pragma once

#include "service/http/http_router.h"

#include <QHostAddress>
#include <QObject>
#include <QSet>

#include <functional>
#include <list>
#include <memory>

struct MHD_Daemon;
struct MHD_Connection;
class QSocketNotifier;
class QTimer;

namespace zoravi::service {

struct FrontLimits {
    qint64 maxHeaderBytes = 16 * 1024;
    qint64 maxBodyBytes = 32 * 1024 * 1024;
    // From a connection's start until its first request head is complete.
    qint64 headTimeoutMs = 10'000;
    // Without a byte moving, in either direction (whole seconds: the library counts in seconds). A connection
    // closed for it while its client has not taken all of an answer is reset, so that the client sees the end.
    qint64 idleTimeoutMs = 60'000;
    int perAddress = 128;
    int total = 512;
};

class HttpFront : public QObject {
    Q_OBJECT

public:
    HttpFront(const HttpRouter& router, const FrontLimits& limits, QObject* parent = nullptr);
    ~HttpFront() override;

    bool listen(const QHostAddress& address, quint16 port);
    quint16 serverPort() const { return m_port; }
    QString errorString() const { return m_error; }
    // Connections accepted and not yet closed (evicted ones count until the library has let them go).
    int openConnections() const { return int(m_peers.size()); }
    // The idle limit of connections from their next request head on.
    void setIdleTimeout(qint64 ms) { m_limits.idleTimeoutMs = ms; }

    // Test hook: bytes read from response body devices, as the client takes them.
    void setBodyReadHook(std::function<void(qint64)> hook) { m_bodyRead = std::move(hook); }
    // Test hook: request body bytes held in memory for a route, as they arrive.
    void setBodyBufferHook(std::function<void(qint64)> hook) { m_bodyBuffered = std::move(hook); }

    struct Peer;
    struct Call;

private:
    friend struct FrontCallbacks;

    bool onAccess(MHD_Connection* connection, Call& call, const char* uploadData, size_t* uploadSize);
    bool startCall(MHD_Connection* connection, Call& call);
    void dispatch(Call& call);
    void suspend(MHD_Connection* connection, Call& call);
    // Answers 413 on the connection's socket itself, for a body that went past the limit mid-way.
    static void refuseMidBody(int fd);
    void resume(MHD_Connection* connection, Call& call);
    bool queue(MHD_Connection* connection, Call& call);
    void admit(Peer* peer);
    void evict(Peer* peer);
    void checkHeads();
    void run();
    void schedule();
    void noticeClientsGone();

    const HttpRouter& m_router;
    FrontLimits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_timer = nullptr;
    QTimer* m_headTimer = nullptr;
    std::list<Peer> m_peers;
    QSet<Call*> m_suspended;
    // Set while the front ends: no request is taken up any more.
    bool m_stopping = false;
    // Requests whose body is arriving.
    QSet<Call*> m_receiving;
    std::function<void(qint64)> m_bodyRead;
    std::function<void(qint64)> m_bodyBuffered;
    quint16 m_port = 0;
    QString m_error;
    bool m_running = false;
};

}  // namespace zoravi::service
