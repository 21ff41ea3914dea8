// A real account session signed in against the scripted loopback server, for the cloud controller's tests: the
// server answers the sign-in chain (and renewals) for a user the test chooses; the test scripts the cloud routes.
#pragma once

#include "account/session.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <memory>

namespace zoravi::test {

class ScriptedAccount {
public:
    static inline const QByteArray ApiPrefix = "/api/desktop-images/";

    ScriptedAccount();
    ~ScriptedAccount();

    bool start();
    // Signs in as the user and waits until the session is signed in.
    bool signIn(qint64 userId);
    bool signOut();

    LoopbackHttpServer& server() { return *m_server; }
    account::Session& session() { return *m_session; }
    // The access token the session got last ("tok-N").
    QByteArray lastToken() const { return QByteArray("tok-") + QByteArray::number(m_tokenCounter); }
    // Requests to one cloud path ("jobs", "profiles", …), in arrival order.
    QList<HttpRequest> cloudRequests(const QByteArray& method, const QByteArray& path) const;
    // Answers a cloud route.
    void route(const QByteArray& method, const QByteArray& path, const LoopbackHttpServer::Handler& handler);
    void route(const QByteArray& method, const QByteArray& path, const HttpResponse& response);

private:
    QJsonObject tokenData();

    QTemporaryDir m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<account::Session> m_session;
    qint64 m_userId = 0;
    int m_tokenCounter = 0;
    int m_refreshCounter = 0;
};

// A JSON object reply.
HttpResponse jsonReply(const QJsonObject& object, int status = 200);
// A failure with a "detail" text the gateway shows.
HttpResponse detailReply(int status, const QString& detail);
// Holds the response until the server is told to release it.
HttpResponse held(HttpResponse response);

}  // namespace zoravi::test
