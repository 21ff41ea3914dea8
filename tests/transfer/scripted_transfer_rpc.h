// A scripted transfer service for controller tests: the password sign-in chain of the account session answered
// at once, and every transfer call handed to the test's handler by action, with the request bodies recorded. For
// what the real service will not do on purpose: refusals, held replies, a peer without capabilities.
#pragma once

#include "support/loopback_http_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

namespace zoravi::test {

class ScriptedTransferRpc {
public:
    using Handler = std::function<HttpResponse(const QJsonObject& request)>;

    static constexpr qint64 userId = 41;

    ScriptedTransferRpc();

    bool listen() { return m_server.listen(); }
    QUrl baseUrl() const { return m_server.baseUrl(); }
    LoopbackHttpServer& server() { return m_server; }

    // Answers one action; actions without a handler get an empty data object.
    void on(const QString& action, Handler handler);
    void on(const QString& action, const QJsonObject& data);
    void on(const QString& action, const HttpResponse& response);

    // Request bodies of the transfer calls, oldest first; of one action only.
    QList<QJsonObject> calls() const;
    QList<QJsonObject> calls(const QString& action) const;

    static HttpResponse ok(const QJsonObject& data);
    static HttpResponse refused(int status, const QString& detail);
    static HttpResponse held(HttpResponse response);

private:
    LoopbackHttpServer m_server;
    QHash<QString, Handler> m_handlers;
    int m_tokens = 0;
};

}  // namespace zoravi::test
