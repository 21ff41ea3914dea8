// A signed-in account session against a scripted loopback server whose token renewals a test can hold or refuse:
// the sign-in and renewal routes answer like the web service, so that tests of the material search reach the real
// gateway with its allow-list, multipart form and 401 handling. The test scripts the material-library routes.
#pragma once

#include "account/session.h"
#include "support/hang_guard.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"

#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace zoravi::test {

class RenewingAccount {
public:
    RenewingAccount();
    ~RenewingAccount();

    LoopbackHttpServer& server() { return m_server; }
    account::Session& session() { return *m_session; }

    // Signs in as userId; false when the session did not get there.
    bool signIn(qint64 userId = 7);
    // Holds the next token renewals until releaseRenewals(); a 401 then leaves the session renewing.
    void holdRenewals(bool hold) { m_holdRenewals = hold; }
    // Refuses the next renewal, which signs the session out.
    void refuseRenewals(bool refuse) { m_refuseRenewals = refuse; }
    int renewalCount() const;
    // Waits until the session is signed in and no renewal runs.
    bool settled(int timeoutMs = zoravi::test::HangGuardMs);

private:
    QJsonObject tokens();

    QTemporaryDir m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    LoopbackHttpServer m_server;
    std::unique_ptr<account::Session> m_session;
    qint64 m_userId = 7;
    int m_tokenCounter = 0;
    bool m_holdRenewals = false;
    bool m_refuseRenewals = false;
};

}  // namespace zoravi::test
