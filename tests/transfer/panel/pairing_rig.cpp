/*
 * Runs a real Contacts object against a scripted service, so that a widget test decides what each
 * poll returns. The constructor redirects data and settings into a temporary folder and scripts
 * the poll reply. start() must succeed before session(), contacts() or poll() is used, because it
 * creates the objects they dereference. poll() then swaps the scripted list and waits for one
 * round trip.
 */
#include "pairing_rig.h"

#include "account/session.h"
#include "support/hang_guard.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"

#include <QSignalSpy>
#include <QTest>

namespace zoravi::test {

PairingRig::PairingRig()
{
    m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root.filePath("xdg").toUtf8());
    m_settings = std::make_unique<ScopedEnv>("ZORAVI_TRANSFER_SETTINGS", m_root.filePath("transfer.ini").toUtf8());
    m_rpc.on("connection-requests", [this](const QJsonObject&) {
        ++m_pollsAnswered;
        return ScriptedTransferRpc::ok({ { "requests", m_requests } });
    });
}

PairingRig::~PairingRig()
{
    // The contacts were built on the session, so they are released before it.
    m_contacts.reset();
    m_session.reset();
}

bool PairingRig::start(const QString& selfLabel, int codeLifetimeMs)
{
    // The service keeps the remark this computer sent last.
    m_rpc.on("contact-profiles", [this, selfLabel](const QJsonObject& body) {
        // Until this computer sends a remark of its own, the reply carries the one given to
        // start(); afterwards the last one sent is echoed.
        if (body.contains("self_label"))
            m_selfLabel = body.value("self_label").toString();
        return ScriptedTransferRpc::ok({ { "self_label", m_selfLabel.isEmpty() ? selfLabel : m_selfLabel } });
    });
    if (!m_rpc.listen())
        return false;
    m_session = std::make_unique<account::Session>(nullptr, m_root.filePath("session.dpapi"), m_rpc.baseUrl(), 10000);
    m_session->signIn("designer", "secret");
    if (!QTest::qWaitFor([this] { return m_session->isSignedIn() && !m_session->isBusy(); }, zoravi::test::HangGuardMs))
        return false;
    transfer::PairingTimings timings;
    timings.pollIntervalMs = 600000;  // the tests poll themselves
    timings.codeLifetimeMs = codeLifetimeMs;
    timings.profileExchangeMs = 600000;
    m_contacts = std::make_unique<transfer::Contacts>(*m_session, ownId, nullptr, timings);
    return QTest::qWaitFor([this] { return m_contacts->profiles()->isLoaded(); }, zoravi::test::HangGuardMs)
        && m_contacts->userId() == ScriptedTransferRpc::userId;
}

QJsonObject PairingRig::request(const QString& id, const QString& state, const QString& peerName, const QString& role)
{
    return { { "id", id },
             { "state", state },
             { "role", role },
             { "name", peerName + QStringLiteral(" [ZVR1] [ZVS1]") },
             { "peer", QJsonObject { { "id", peerId }, { "name", peerName + QStringLiteral(" [ZVS1]") },
                                     { "external", true } } } };
}

QString PairingRig::requestId(int n)
{
    // Pads on the left to 32 characters: 7 becomes 31 times "e" followed by "7".
    return QString::number(n).rightJustified(32, QLatin1Char('e'));
}

bool PairingRig::poll(const QJsonArray& requests)
{
    m_requests = requests;
    // The counter alone would show that the service replied, not that the reply was applied; the
    // signal alone could have another cause. Hence both are awaited.
    const int answered = m_pollsAnswered;
    QSignalSpy changed(m_contacts.get(), &transfer::Contacts::changed);
    m_contacts->pollRequests();
    // An applied poll ends with the service's changed signal.
    return QTest::qWaitFor([&] { return m_pollsAnswered > answered && !changed.isEmpty(); }, zoravi::test::HangGuardMs);
}

}  // namespace zoravi::test
