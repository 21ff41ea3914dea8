// A scripted web service that signs an account session in, for website tests against the scripted loopback
// server: password sign-in, the remembered session and its renewal, and the profile, as user userId.
#pragma once

#include "account/session.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"

#include <QTemporaryDir>

#include <memory>

namespace zoravi::test {

class ScriptedAccount {
public:
    ScriptedAccount();
    ~ScriptedAccount();

    LoopbackHttpServer& server() { return *m_server; }
    account::Session& session() { return *m_session; }
    // Who the next sign-in or renewal speaks for.
    void setUserId(qint64 id) { m_userId = id; }
    // Signs in as the current user id and waits until the session is idle; false when it did not get there.
    bool signIn();
    // Requests that reached the server for one path.
    int requestCount(const QByteArray& path) const;

private:
    QJsonObject loginData();
    QJsonObject resumeData();

    QTemporaryDir m_dir;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<account::Session> m_session;
    qint64 m_userId = 1;
    int m_tokens = 0;
};

}  // namespace zoravi::test
