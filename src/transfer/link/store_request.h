// Blocking HTTPS requests of the object-store link on the calling worker thread: only https (or http to
// 127.0.0.1 when allowed), redirects never followed, an idle limit rather than a deadline, cancellation at every
// 100 ms tick, bodies handed to a sink piece by piece; the retrying wrapper and the store's request builder.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QNetworkRequest>

#include <functional>

class QNetworkAccessManager;

namespace zoravi::transfer {

inline constexpr int storeIdleLimitMs = 30000;
inline constexpr qsizetype storeMaxBodyBytes = 524288;

// Milliseconds of a clock that only goes forward; the idle limit is measured on it.
using IdleClock = std::function<qint64()>;
// clock itself, or the system's monotonic clock when it is empty.
IdleClock idleClockOrMonotonic(const IdleClock& clock);

struct HttpContext {
    QNetworkAccessManager* manager = nullptr;  // created by the run, in its thread
    CancelFlag cancel;
    bool allowLoopbackHttp = false;  // plain http to 127.0.0.1
    int idleLimitMs = storeIdleLimitMs;
    IdleClock idleClock = {};  // empty: the system's monotonic clock
};

struct HttpResult {
    int status = 0;
    QByteArray body;
    bool ok = false;
};

using BodySink = std::function<bool(const QByteArray& piece)>;
using UploadProgress = std::function<void(qint64 sent, qint64 total)>;

// True when the URL may be requested at all: https, or http to the host 127.0.0.1 when allowed; no user info.
bool isRequestableUrl(const QUrl& url, bool allowLoopbackHttp);

HttpResult httpRequest(const HttpContext& context, const QByteArray& method, QNetworkRequest request,
                       const QByteArray& body, const BodySink& sink = {}, const UploadProgress& uploadProgress = {});

// Up to three attempts: a 4xx answer other than 408 and 429 is final; waits of 500 and 1,000 ms between attempts.
HttpResult withRetry(const std::function<HttpResult()>& attempt, const CancelFlag& cancel);
HttpResult requestWithRetry(const HttpContext& context, const QByteArray& method, const QNetworkRequest& request,
                            const QByteArray& body, const CancelFlag& cancel);

// The headers every request carries besides its own: never cached, the service as the referrer.
void addCommonHeaders(QNetworkRequest& request);

// "Authorization: UpToken <token>" and the content type (octet-stream or JSON).
QNetworkRequest objectStoreRequest(const QUrl& url, const QByteArray& token, bool octetStream);

}  // namespace zoravi::transfer
