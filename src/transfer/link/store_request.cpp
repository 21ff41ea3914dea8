/*
 * Runs an HTTP exchange on the calling thread by turning a local event loop until the reply
 * finishes. In httpRequest the reply's signals and a 100 ms timer drive the draining, the idle
 * limit and cancellation, all through locals that live as long as the call. withRetry repeats such
 * an attempt, judging it by ok and status. Failures come back in HttpResult, with status 0 when no
 * HTTP status was received.
 */
#include "transfer/link/store_request.h"

#include "transfer/link/link_endpoints.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <thread>

namespace zoravi::transfer {
namespace {

constexpr qint64 ReadBufferBytes = 262144;
constexpr qint64 PieceBytes = 65536;
constexpr int TickMs = 100;

// Waits in 100 ms steps, ending early when the flag is set.
void pause(int ms, const CancelFlag& cancel)
{
    // A wait that is not a multiple of 100 is rounded up: 250 takes three steps, 300 ms in all.
    for (int waited = 0; waited < ms && !cancelled(cancel); waited += TickMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(TickMs));
}

}  // namespace

bool isRequestableUrl(const QUrl& url, bool allowLoopbackHttp)
{
    if (!url.isValid() || !url.userInfo().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    // Compared as text, so "localhost" does not pass although it usually names the same address.
    return allowLoopbackHttp && url.scheme() == QLatin1String("http")
        && url.host(QUrl::FullyDecoded) == QLatin1String("127.0.0.1");
}

IdleClock idleClockOrMonotonic(const IdleClock& clock)
{
    if (clock)
        return clock;
    return [] {
        using namespace std::chrono;
        return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
}

HttpResult httpRequest(const HttpContext& context, const QByteArray& method, QNetworkRequest request,
                       const QByteArray& body, const BodySink& sink, const UploadProgress& uploadProgress)
{
    HttpResult result;
    if (!context.manager || !isRequestableUrl(request.url(), context.allowLoopbackHttp) || cancelled(context.cancel))
        return result;
    // A redirect comes back as its own 3xx status, which is not ok.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    addCommonHeaders(request);

    const IdleClock now = idleClockOrMonotonic(context.idleClock);

    QNetworkReply* reply = context.manager->sendCustomRequest(request, method, body);
    reply->setReadBufferSize(ReadBufferBytes);
    // Once false it stays false: the sink refused a piece or the kept body passed its cap, and the
    // result cannot be ok.
    bool goOn = true;
    qint64 lastHeard = now();
    const auto drain = [&] {
        while (goOn && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(PieceBytes);
            if (piece.isEmpty())
                break;
            if (sink) {
                goOn = sink(piece);
            } else {
                result.body += piece;
                // Checked after appending, so a refused body may be up to 65,536 bytes over the
                // cap of 524,288.
                goOn = result.body.size() <= storeMaxBodyBytes;
            }
            // Counted from when the piece was handed on: while a slow sink writes, the store cannot send more
            // than the read buffer holds, and that wait is not the store's silence.
            lastHeard = now();
        }
        // Aborting makes the reply finish, which ends the loop below.
        if (!goOn && reply->isRunning())
            reply->abort();
    };
    const auto idleTooLong = [&] { return now() - lastHeard > context.idleLimitMs; };

    QEventLoop loop;
    QTimer tick;
    tick.setInterval(TickMs);
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, drain);
    QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, [&](qint64 sent, qint64 total) {
        // Bytes going out count as a sign of life too: during a long upload the store may send
        // nothing back.
        lastHeard = now();
        if (uploadProgress)
            uploadProgress(sent, total);
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (!reply->isRunning())
            return;
        if (cancelled(context.cancel)) {
            reply->abort();
            return;
        }
        if (!idleTooLong())
            return;
        // Bytes the network thread handed over before this tick wait in this thread's queue: a late tick on a
        // busy machine must not call a live reply stalled. Decided again behind them.
        drain();
        // Queued with loop as its context, so the call is dropped if loop is destroyed first; it
        // refers to locals of this function.
        QMetaObject::invokeMethod(
            &loop,
            [&] {
                if (reply->isRunning() && idleTooLong())
                    reply->abort();
            },
            Qt::QueuedConnection);
    });
    tick.start();
    // A reply that finished before its signals were connected would never quit the loop.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    tick.stop();
    // Takes what arrived with the end of the reply, and settles goOn before ok is worked out from
    // it.
    drain();

    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.ok = goOn && !cancelled(context.cancel) && reply->error() == QNetworkReply::NoError && result.status >= 200
        && result.status <= 299;
    delete reply;
    return result;
}

void addCommonHeaders(QNetworkRequest& request)
{
    request.setRawHeader("Cache-Control", "no-store");
    request.setRawHeader("Referer", linkServiceBaseUrl().toUtf8() + '/');
}

HttpResult requestWithRetry(const HttpContext& context, const QByteArray& method, const QNetworkRequest& request,
                            const QByteArray& body, const CancelFlag& cancel)
{
    // The flag given here ends the attempts and the pauses between them; context.cancel is what
    // stops an exchange already running.
    return withRetry([&] { return httpRequest(context, method, request, body); }, cancel);
}

HttpResult withRetry(const std::function<HttpResult()>& attempt, const CancelFlag& cancel)
{
    HttpResult last;
    static constexpr int waits[] = { 500, 1000 };
    for (int tried = 0; tried < 3; ++tried) {
        if (cancelled(cancel))
            break;
        last = attempt();
        if (last.ok)
            break;
        // A 403 ends here, while 408, 429, a 5xx, status 0 or a 2xx whose body was refused gets
        // another try.
        const bool final = last.status >= 400 && last.status <= 499 && last.status != 408 && last.status != 429;
        // Leaving on the third attempt also keeps the index below within the two waits.
        if (final || tried == 2)
            break;
        pause(waits[tried], cancel);
    }
    // The last attempt's result, or an empty one with status 0 when the flag was set before the
    // first.
    return last;
}

QNetworkRequest objectStoreRequest(const QUrl& url, const QByteArray& token, bool octetStream)
{
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "UpToken " + token);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      octetStream ? QByteArrayLiteral("application/octet-stream") : QByteArrayLiteral("application/json"));
    return request;
}

}  // namespace zoravi::transfer
