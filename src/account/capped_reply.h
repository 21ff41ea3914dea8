// The body of a service reply, gathered as it arrives up to a cap, with the request ended after a time limit:
// a reply past the cap or the limit is aborted, so no answer can hold more memory or time than the caller allows.
#pragma once

#include <QByteArray>

#include <memory>

class QNetworkReply;

namespace zoravi::account {

// The returned buffer fills while the reply reads; past maxBytes the reply is aborted (the buffer then holds more
// than maxBytes, which the caller treats as over the cap). The time limit starts now.
std::shared_ptr<QByteArray> captureCappedReply(QNetworkReply* reply, qsizetype maxBytes, int timeoutMs);

}  // namespace zoravi::account
