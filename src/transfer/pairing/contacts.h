// The pairing service of the signed-in user: this computer's short-lived connection code, connection requests by
// another computer's code, the poll of every request that concerns this computer, approvals (answered by the
// pairing dialogs), completion into the saved connections and the ending of a pairing across accounts.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <utility>

namespace zoravi::account {
class Session;
}

namespace zoravi::transfer {

class ContactProfiles;

// One pairing request as the service sends it: "id", "state", "role", "peer" {"id", "name", "external"}, "name".
using ConnectionRequest = QJsonObject;

// Intervals in milliseconds; tests shorten them.
struct PairingTimings {
    int pollIntervalMs = 3000;
    int codeLifetimeMs = 600000;
    int profileExchangeMs = 10000;
    // How long "已连接：…" stays after a pairing.
    int connectedNoticeMs = 10000;
};

class Contacts : public QObject {
    Q_OBJECT

public:
    Contacts(account::Session& session, QString deviceId, QObject* parent, PairingTimings timings = {});
    ~Contacts() override;

    // Trimmed, 1 to 80 UTF-16 units, no control character.
    static bool isValidRemark(const QString& text);

    // Asks for this computer's connection code (after this computer's own remark is confirmed).
    void generate();
    // Asks to pair with the computer whose code the user typed; remark is the name it will be kept under here.
    void connectCode(const QString& code, const QString& remark);
    // Starts a received code's lifetime: expire runs when it is up (it does nothing once another code came).
    // Tests put in their own to see each lifetime and end it when they choose.
    using CodeLifetimeStarter = std::function<void(int lifetimeMs, std::function<void()> expire)>;
    void setCodeLifetimeStarter(CodeLifetimeStarter starter) { m_startCodeLifetime = std::move(starter); }
    // Ends the pairing with a computer of another account; the saved connection is left to the caller.
    void disconnectPeer(const QString& peer);
    // Answers an incoming request; remark is the name the asking computer will be kept under here.
    void respond(const QString& requestId, bool accept, const QString& remark);
    // Stores an approved request's computer under the remark and queues the remark for the service. The only way
    // a computer of another account becomes a saved connection. announce shows "已连接：…" for a short while; a
    // computer completed again from what this user already keeps (as after a restart) is not news.
    void completeConnection(const QJsonObject& request, const QString& remark, bool announce = true);

    const QString& code() const { return m_code; }
    const QString& status() const { return m_status; }
    bool isBusy() const { return m_busy; }
    // A poll of the open requests is on its way.
    bool isPolling() const { return m_polling; }
    qlonglong userId() const { return m_userId; }
    ContactProfiles* profiles() const { return m_profiles; }

    // The approval dialog takes its request id back out when it closes unanswered, so a later poll asks again.
    QSet<QString> promptedRequests;
    QSet<QString> finishedRequests;
    QSet<QString> openRequests;
    QHash<QString, QString> requestRemarks;

public slots:
    void pollRequests();

signals:
    void changed();
    void connected(const QString& peer);
    void refreshNeeded();
    void approvalRequired(const QJsonObject& request);
    void requestFinished(const QString& id);
    void selfNameRequired();

private:
    void call(QJsonObject request, std::function<void(QJsonObject)> success);
    void handleRequest(const QJsonObject& request);
    void prompt(const QJsonObject& request);
    void profilesChanged();
    void resetUser();

    account::Session& m_session;
    ContactProfiles* m_profiles = nullptr;
    QString m_deviceId;
    QString m_code;
    QString m_status;
    // The sync failure shown and the status it replaced, which comes back once a sync goes through.
    QString m_syncFailureStatus;
    QString m_statusBeforeSyncFailure;
    qlonglong m_userId = 0;
    quint64 m_generation = 0;
    quint64 m_callCount = 0;
    bool m_busy = false;
    bool m_polling = false;
    bool m_generatePending = false;
    PairingTimings m_timings;
    CodeLifetimeStarter m_startCodeLifetime;
    QTimer m_pollTimer;
    QTimer m_connectedNotice;
    QString m_connectedStatus;  // the "已连接：…" the notice timer takes away again
};

}  // namespace zoravi::transfer
