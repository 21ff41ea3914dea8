#include "account/capped_reply.h"

#include <QNetworkReply>
#include <QTimer>

namespace zoravi::account {

std::shared_ptr<QByteArray> captureCappedReply(QNetworkReply* reply, qsizetype maxBytes, int timeoutMs)
{
    constexpr qint64 ReadBufferBytes = 65536;
    reply->setReadBufferSize(ReadBufferBytes);
    auto buffer = std::make_shared<QByteArray>();
    // Never more than one byte past the cap is taken from the reply, however much it holds: the byte past the cap
    // tells an oversize answer, and the reply ends there.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, buffer, maxBytes] {
        buffer->append(reply->read(maxBytes + 1 - buffer->size()));
        if (buffer->size() > maxBytes)
            reply->abort();
    });
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    timer->start(timeoutMs);
    return buffer;
}

}  // namespace zoravi::account
