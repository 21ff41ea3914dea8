// A real account session signed in against a scripted loopback server that stands in for the transfer service:
// the sign-in chain is answered for a user the test chooses, and each transfer action by the test's handler (an
// empty success by default). Every RPC body is recorded. The transfer settings and state live in a folder of the
// fixture's own.
#pragma once

#include "account/session.h"
#include "support/hang_guard.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace zoravi::transfer {
class Controller;
}

namespace zoravi::test {

class ControllerFixture {
public:
    using Action = std::function<HttpResponse(const QJsonObject& request)>;

    ControllerFixture();
    ~ControllerFixture();

    // settingsFile empty: "transfer.ini" in the fixture's folder.
    bool start(const QString& settingsFile = {});
    bool signIn(qint64 userId);
    void signOut();

    void on(const QString& action, Action handler);
    void on(const QString& action, const HttpResponse& response);
    // The recorded bodies of one action, in arrival order.
    QList<QJsonObject> calls(const QString& action) const;
    // Waits until that many calls of the action arrived.
    bool waitForCalls(const QString& action, int count, int timeoutMs = zoravi::test::HangGuardMs);

    QString settingsFile() const { return m_settingsFile; }
    // The user's "state.json" beside the settings file.
    QString statePath(qint64 userId) const;
    LoopbackHttpServer& server() { return *m_server; }
    account::Session& session() { return *m_session; }

private:
    QTemporaryDir m_root;
    QString m_settingsFile;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<ScopedEnv> m_settings;
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<account::Session> m_session;
    QHash<QString, Action> m_actions;
    qint64 m_userId = 0;
    int m_tokenCounter = 0;
};

// {"success": true, "data": data}
HttpResponse rpcReply(const QJsonObject& data);
// A refusal with a "detail" text.
HttpResponse rpcRefusal(int status, const QString& detail);
// A heartbeat reply.
QJsonObject heartbeatData(const QJsonArray& devices, const QJsonArray& tasks, qint64 serverTime = 0,
                          const QString& snapshot = {});
// Sends one heartbeat and waits for its reply to be applied (true when it was).
bool heartbeatOnce(transfer::Controller& controller);
// A task record as the service sends it ("name" "a.tif", "size" 10, a "secret", "updated" 1), with extra keys.
QJsonObject task(const QString& id, const QString& sender, const QString& recipient, const QString& state,
                 const QJsonObject& extra = {});
// A 32-digit id ending in the number.
QString taskId(int number);
// Writes the object as the user's "state.json" beside the settings file.
bool writeState(const QString& settingsFile, qint64 userId, const QJsonObject& state);
// The user's "state.json" beside the settings file, as read from disk (empty when missing or not an object).
QJsonObject readState(const QString& settingsFile, qint64 userId);

}  // namespace zoravi::test
