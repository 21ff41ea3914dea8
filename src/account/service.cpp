/*
 * Posts transfer calls and turns each reply into a data object or a text to show. call() either
 * refuses at once or adds the reply to m_inFlight; the finished handler takes it out again, drops
 * it if it was cancelled, and passes status and body to readRpcReply(). Cancelling works through
 * m_generation: each call remembers the value it started with, and abortAll() changes it.
 */
#include "account/service.h"

#include "account/capped_reply.h"
#include "account/reply_detail.h"
#include "account/reply_envelope.h"
#include "account/service_url.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <memory>
#include <utility>

namespace zoravi::account {
namespace {

const char* const NotConnectedText = "文件传输尚未连接，请稍后重试";
const char* const NotOnlineText = "传输服务尚未上线";
const char* const ConnectionText = "连接传输服务失败，请检查网络后重试";

}  // namespace

Service::Service(QObject* parent, QUrl baseUrl, int timeoutMs)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_baseUrl(std::move(baseUrl))
    , m_timeoutMs(timeoutMs)
{
}

Service::~Service()
{
    // Must run while the members still exist, since abort() triggers the finished handlers, which
    // use m_inFlight and m_generation.
    abortAll();
}

void Service::call(const QByteArray& token, const QJsonObject& request, QObject* context, RpcCallback callback)
{
    const bool diagnostics = request.value(QLatin1String("action")) == QJsonValue(QStringLiteral("diagnostics-report"));
    // Either limit is compared with all pending calls of this object, so a diagnostics report is
    // refused once 2 calls of whatever kind are pending, while other calls are admitted up to 12.
    const int limit = diagnostics ? MaxDiagnosticsInFlight : MaxInFlight;
    if (token.isEmpty() || !isLocalOrServiceUrl(m_baseUrl) || m_inFlight.size() >= limit) {
        callback({}, QString::fromUtf8(NotConnectedText));
        return;
    }

    QNetworkRequest prepared(m_baseUrl.resolved(QUrl(QStringLiteral("/api/desktop-transfer/rpc"))));
    // A redirect would carry the bearer token to an address nobody checked.
    prepared.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    prepared.setRawHeader("Authorization", "Bearer " + token);
    prepared.setRawHeader("Cache-Control", "no-store");
    prepared.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    QNetworkReply* reply = m_manager->post(prepared, QJsonDocument(request).toJson(QJsonDocument::Compact));
    m_inFlight.insert(reply);
    const auto buffer = captureCappedReply(reply, MaxReplyBytes, m_timeoutMs);

    const quint64 generation = m_generation;
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, buffer, generation, context = QPointer<QObject>(context), callback = std::move(callback)] {
                m_inFlight.remove(reply);
                reply->deleteLater();
                if (!context || generation != m_generation)
                    return;

                // A reply aborted by its timer or cap is closed; what it brought is in the buffer already.
                if (buffer->size() <= MaxReplyBytes && reply->isOpen())
                    buffer->append(reply->read(MaxReplyBytes + 1 - buffer->size()));
                // Without an HTTP answer the attribute is invalid and status becomes 0, which
                // readReplyEnvelope() treats as a failure.
                const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
                if (status == 401) {
                    emit unauthorized();
                    // A sign-out during the signal cancelled every call; a listener may also have dropped the
                    // context.
                    if (generation != m_generation || !context)
                        return;
                }
                const RpcReply outcome = readRpcReply(status, reply->error() == QNetworkReply::NoError,
                                                      reply->rawHeader("Content-Type"), *buffer);
                callback(outcome.data, outcome.error);
            });
}

RpcReply readRpcReply(int status, bool transportOk, const QByteArray& contentType, const QByteArray& body)
{
    const ReplyEnvelope envelope =
        readReplyEnvelope(status, transportOk, contentType, body, Service::MaxReplyBytes, MissingData::IsEmpty);
    if (envelope.ok)
        return { envelope.data, QString() };
    const QString fallback = QString::fromUtf8(status == 404 ? NotOnlineText : ConnectionText);
    // A body over the cap is incomplete, so no detail is looked for and the status alone picks the
    // text.
    return { {}, body.size() <= Service::MaxReplyBytes ? failureText(body, fallback) : fallback };
}

void Service::abortAll()
{
    // The order matters, because abort() emits finished() before it returns. With the generation
    // already raised, say from 4 to 5, the handler of a call started under 4 returns without
    // calling back. With m_inFlight already emptied, its remove() does not touch the set this loop
    // walks.
    ++m_generation;
    const QSet<QNetworkReply*> replies = std::exchange(m_inFlight, {});
    for (QNetworkReply* reply : replies)
        reply->abort();
}

}  // namespace zoravi::account

#include "moc_service.cpp"
