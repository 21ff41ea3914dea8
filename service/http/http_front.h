// The HTTP front of the service: libmicrohttpd driven from the service's Qt event loop (its epoll descriptor on a
// socket notifier, its timeout on a timer), so that every route runs on the service's thread. The library parses
// requests, answers them in order, keeps HEAD answers without body and closes idle connections; this front adds
// what it leaves open: time limits for request heads and a minimum rate for bodies, the body caps of the routes (a
// body is refused on its head, never read past its route's cap), refusals of heads whose framing could be read two
// ways, and shares of the connection slots per client and in all that evict the connection furthest behind
// (waiting longest for a head, or a body lagging most behind the minimum rate) instead of refusing the newcomer.
// The front accepts connections itself and reads every request head before the library may (the library hides
// what follows a NUL in a head, and answers a Content-Length it cannot read twice): a connection goes to the
// library once its first head is read, and waits outside it again, suspended, whenever its next head has not been
// read. One HttpFront owns every connection it accepted.
#pragma once

#include "service/http/http_router.h"

#include <QHostAddress>
#include <QList>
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
    // Once a request head is in, its body must arrive at an average of at least minBodyBytesPerSecond, counted
    // from bodyGraceMs after the head on; a body that falls behind ends its connection. 0: no minimum.
    qint64 bodyGraceMs = 30'000;
    qint64 minBodyBytesPerSecond = 1024;
    // Open connections per client and in all. A trusted proxy's connection counts against the total, and while
    // it carries a request against the client the proxy names; the proxy's own address has no share.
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
    // Reverse proxies whose X-Real-IP names the client of each request.
    void setTrustedProxies(QList<QHostAddress> proxies) { m_trustedProxies = std::move(proxies); }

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
    // The connection that gives way to a newcomer (the newcomer itself when none may), among those of the client
    // when one is named.
    Peer* leastProgress(Peer* newcomer, const QString* client);
    // Counts the request's connection against its client's share, once a trusted proxy has named the client.
    bool admitProxiedRequest(Call& call);
    void warnOfUntrustedProxy(const QHostAddress& peer);
    void evict(Peer* peer);
    // When the connection has waited too long for its client (-1: no limit now).
    qint64 deadlineOf(const Peer& peer) const;
    void armDeadline(qint64 at);
    void checkDeadlines();
    void run();
    void schedule();
    void noticeClientsGone();
    // Connections waiting for a head the front has not read: new ones, and suspended ones between requests.
    void acceptConnections();
    void readHeads();
    void readHead(Peer* peer);
    void watchForHead(Peer* peer);
    void unwatch(Peer* peer);
    // Gives the connection to the library for the head the front has read, or refuses that head.
    void handOver(Peer* peer);
    void refuseHead(Peer* peer, int status);
    // Whether the library may keep the connection for a next request after the one it answers now.
    bool mayKeepAlive(const Call& call) const;
    // Called as the library ends an answer it keeps the connection for.
    void answerEnded(MHD_Connection* connection, Peer* peer);
    void dropPending();

    const HttpRouter& m_router;
    FrontLimits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    int m_listenFd = -1;
    QSocketNotifier* m_listenNotifier = nullptr;
    // Edge-triggered: each arrival on a connection waiting for its head wakes the front once.
    int m_headEpoll = -1;
    QSocketNotifier* m_headNotifier = nullptr;
    // The connection being given to the library, whose start it reports from within MHD_add_connection.
    Peer* m_handingOver = nullptr;
    // Connections whose next head the front has read already, to be given to the library (or refused) soon.
    QSet<Peer*> m_ready;
    QByteArray m_peek;
    QTimer* m_timer = nullptr;
    QTimer* m_deadlineTimer = nullptr;
    QList<QHostAddress> m_trustedProxies;
    bool m_warnedOfProxy = false;
    qint64 m_nextDeadlineMs = 0;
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
