// A PUT of a whole body over a socket of the calling thread, blocking it: the object store's parts go this way,
// handed to the socket as fast as it takes them (the network access manager passes a body on 16 KiB per event-loop
// turn). The rules of httpRequest hold: https with the configuration's checks, or http to 127.0.0.1 when allowed;
// redirects not followed; an idle limit rather than a deadline; cancellation within one 50 ms poll; the reply's
// body bounded.
#pragma once

#include "transfer/link/store_request.h"

#include <QSslConfiguration>

namespace zoravi::transfer {

// One attempt, with the request's headers and those of every store request; one connection, closed after the reply.
// The body is its pieces back to back (a part's frames go as they are, without being joined first).
HttpResult putOverSocket(QNetworkRequest request, const QList<QByteArray>& body, const CancelFlag& cancel,
                         bool allowLoopbackHttp, int idleLimitMs,
                         const QSslConfiguration& tls = QSslConfiguration::defaultConfiguration());

}  // namespace zoravi::transfer
