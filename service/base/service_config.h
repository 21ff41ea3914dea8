// Settings of one running service: where it listens and keeps its data, token lifetimes, limits, and the clock
// (replaceable so tests do not wait for real minutes).
#pragma once

#include "service/base/credentials.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>

namespace zoravi::service {

struct ServiceConfig {
    QString dataDir;
    // Where the store is: empty for the SQLite file in the data folder, or a postgresql:// URL (Store) of a
    // database that several service machines may share.
    QString database;
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 47800;
    // The origin clients reach this service under (redirect targets); empty: "http://" + address + ":" + port.
    QString publicUrl;

    qint64 accessTokenSeconds = 30 * 60;
    qint64 refreshTokenSeconds = 30 * 24 * 3600;
    ScryptCost passwordCost;

    // Repeated failed sign-ins, counted per account and client address together and per address alone: after
    // this many, each further attempt of the pair (or from the address) waits twice as long, up to the cap. A count
    // is forgotten once it has seen no failure for failureMemorySeconds after its wait.
    int failuresBeforeDelay = 5;
    int addressFailuresBeforeDelay = 20;
    qint64 firstDelaySeconds = 2;
    qint64 maxDelaySeconds = 15 * 60;
    qint64 failureMemorySeconds = 3600;

    // Password checks run on this many threads of their own (0: one fewer than the processors, at least one);
    // sign-ins waiting for or in a check at once, in all and per client address (more are answered 429 at once).
    int signInThreads = 0;
    int signInThreadCount() const;
    int signInsInFlight = 64;
    int signInsInFlightPerAddress = 16;
    // Reverse proxies in front of the service: from these peers the client's address is the one the proxy names
    // in X-Real-IP, so that the limits per client address do not count every client of the proxy together.
    QList<QHostAddress> trustedProxies;
    // Test hook: runs on the checking thread before each password check (tests hold checks back with it).
    std::function<void()> beforePasswordCheck;

    // A rotated access or refresh token presented again this soon after its rotation, before anything used the new
    // one, gets the same new token(s) again: the answer to the rotation may have been lost on the way.
    qint64 rotationGraceSeconds = 60;

    // Largest request head and body the HTTP front reads at all (431 and 413 beyond); routes set tighter limits of
    // their own, checked on the head before any byte of the body is read.
    qint64 maxHeaderBytes = 16 * 1024;
    qint64 maxBodyBytes = 32 * 1024 * 1024;
    // Time from a connection's start to its first complete request head, and for a connection without a byte
    // moving (between requests, or while a body arrives or an answer leaves; whole seconds, rounded up), which is
    // also the time from an answer to the end of the next head; open connections per client address and in all: a
    // newcomer beyond either closes the connection furthest behind (waiting longest for a head, or a body lagging
    // most behind the minimum rate below), of its own client for the client's share.
    qint64 headTimeoutMs = 10'000;
    qint64 idleTimeoutMs = 60'000;
    // A request body arrives at an average of at least minBodyBytesPerSecond from bodyGraceMs after its head on, or
    // its connection ends: a slow uplink (a 24 MiB picture at 1 Mbit/s, several uploads at once) stays far above.
    qint64 bodyGraceMs = 30'000;
    qint64 minBodyBytesPerSecond = 1024;
    int connectionsPerAddress = 128;
    int maxConnections = 512;

    // WeChat QR sign-in: without an app id the service says that WeChat sign-in is not set up.
    QString wechatAppId;
    QString wechatQrHost = QStringLiteral("open.weixin.qq.com");
    qint64 wechatStateSeconds = 10 * 60;

    // The account that may read, start and pause the material library's metadata pass.
    qint64 materialAdminUserId = 1;

    // TLS relay (certificates in the data folder's "relay" folder): its port (0, the default, picks a free one; grants name it), the address its
    // grants name (empty: the listening address), the time a connection has for its TLS handshake, pairs admitted
    // at once per account and in all, how long one side waits for the other, how often a queued side hears that it
    // still waits, a pair's idle limit, ticket lifetime.
    quint16 relayPort = 0;
    QString relayHost;
    qint64 relayHandshakeMs = 8'000;
    // Relay connections in all, and in their handshake (TLS, then the ticket line) in all and from one client
    // address: a newcomer beyond a handshake cap closes the oldest connection still in its handshake (of its own
    // address for the address's share) instead of being refused.
    int relayConnections = 1024;
    int relayHandshakes = 256;
    int relayHandshakesPerAddress = 32;
    int relayPairsPerAccount = 4;
    int relayPairs = 64;
    qint64 relayPartnerWaitMs = 50'000;
    qint64 relayQueueNoticeMs = 20'000;
    qint64 relayIdleMs = 300'000;
    qint64 relayTicketSeconds = 3600;
    // Test switch: every relay grant is refused, as when the relay is out of service.
    bool relayGrantsRefused = false;

    // Object store stand-in: largest object, lifetime of an unfinished upload, of a stored object, of a grant.
    qint64 storeMaxObjectBytes = 8LL << 30;
    qint64 storeUploadSeconds = 24 * 3600;
    qint64 storeObjectSeconds = 7 * 24 * 3600;
    qint64 storeGrantSeconds = 24 * 3600;

    // Expired rows leave the store at start and then every expirySweepMs; searches and their results are kept
    // for searchSeconds. A finished transfer task (completed, cancelled, declined, expired) is kept for
    // finishedTransferSeconds after its last change once both its computers have been heard from since, and for
    // finishedTransferMaxSeconds in any case: a computer that never heard of the end would offer it again.
    qint64 expirySweepMs = 3600 * 1000;
    qint64 searchSeconds = 24 * 3600;
    qint64 finishedTransferSeconds = 30 * 24 * 3600;
    qint64 finishedTransferMaxSeconds = 180 * 24 * 3600;

    // PEM file of the RSA private key the update manifest is signed with; empty: no manifest is offered.
    QString updateKeyFile;

    // Test hook: bytes read from a response body's file or device, as the client takes them.
    std::function<void(qint64)> responseBodyRead;
    // Test hook: request body bytes held in memory for a route as they arrive (a streamed body is not).
    std::function<void(qint64)> requestBodyBuffered;

    // Seconds since the epoch.
    std::function<qint64()> now;

    QString effectivePublicUrl() const;
    qint64 currentTime() const;
    // The same clock to the millisecond, for records listed newest first: two made within one second keep their order.
    double preciseTime() const;
};

}  // namespace zoravi::service
