// Object-store requests over a socket of the calling thread, blocking it: a part's PUT, handed to the socket as fast
// as it takes it (the network access manager passes a body on 16 KiB per event-loop turn), and a range's GET, read
// from the socket straight into the memory its body goes to. The rules of httpRequest hold: https with the
// configuration's checks, or http to 127.0.0.1 when allowed; redirects not followed; an idle limit rather than a
// deadline; cancellation within one 50 ms poll; the reply's body bounded.
#pragma once

#include "transfer/link/store_request.h"

#include <QSslConfiguration>

#include <span>

namespace zoravi::transfer {

// Where a GET's body goes: the bytes are read into room() and reported with took().
class ReplyBody {
public:
    virtual ~ReplyBody() = default;
    // Memory for the next body bytes; empty when no more are taken (a reply with more then fails).
    virtual std::span<char> room() = 0;
    // count bytes were written at the start of the last room(); false stops the request.
    virtual bool took(qsizetype count) = 0;
    // Copies bytes in through room() and took(); false once either refuses.
    bool take(QByteArrayView bytes);
};

// One attempt, with the request's headers and those of every store request; one connection, closed after the reply.
// The body is its pieces back to back (a part's frames go as they are, without being joined first).
HttpResult putOverSocket(QNetworkRequest request, const QList<QByteArray>& body, const CancelFlag& cancel,
                         bool allowLoopbackHttp, int idleLimitMs, const IdleClock& idleClock = {},
                         const QSslConfiguration& tls = QSslConfiguration::defaultConfiguration());

// One GET attempt the same way; the reply's body (of any status) goes to body, and the result's body stays empty.
// ok as for the PUT: a 2xx status, the whole body taken.
HttpResult getOverSocket(QNetworkRequest request, ReplyBody& body, const CancelFlag& cancel, bool allowLoopbackHttp,
                         int idleLimitMs, const IdleClock& idleClock = {},
                         const QSslConfiguration& tls = QSslConfiguration::defaultConfiguration());

}  // namespace zoravi::transfer
