// The pairing service of a user signed in to the scripted transfer service: its remark exchange answered with this
// computer's remark, its poll run by the test, and the transfer settings in a folder of the rig's own. For the
// widget tests of the connection panel and the pairing dialogs.
#pragma once

#include "scripted_transfer_rpc.h"
#include "support/temp_env.h"

#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace zoravi::account {
class Session;
}
namespace zoravi::transfer {
class Contacts;
}

namespace zoravi::test {

class PairingRig {
public:
    static inline const QString ownId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    static inline const QString peerId = QStringLiteral("cccccccccccccccccccccccccccccccc");

    PairingRig();
    ~PairingRig();

    // Signs in and starts the pairing service once this computer's remark is confirmed; codeLifetimeMs shortens
    // the life of a connection code. false on failure.
    bool start(const QString& selfLabel = QStringLiteral("工作室"), int codeLifetimeMs = 600000);

    // A request as the poll lists it: this computer's code was entered by "peerName" (role "target").
    static QJsonObject request(const QString& id, const QString& state, const QString& peerName,
                               const QString& role = QStringLiteral("target"));
    static QString requestId(int n);
    // Lists these requests at the next polls and runs one poll; true once its reply was applied.
    bool poll(const QJsonArray& requests);

    account::Session& session() { return *m_session; }
    transfer::Contacts& contacts() { return *m_contacts; }
    ScriptedTransferRpc& rpc() { return m_rpc; }
    QString path(const QString& name) const { return m_root.filePath(name); }

private:
    QTemporaryDir m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<ScopedEnv> m_settings;
    ScriptedTransferRpc m_rpc;
    std::unique_ptr<account::Session> m_session;
    std::unique_ptr<transfer::Contacts> m_contacts;
    QJsonArray m_requests;
    QString m_selfLabel;
    int m_pollsAnswered = 0;
};

}  // namespace zoravi::test
