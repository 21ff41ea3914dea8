// The remarks of the signed-in user kept in step with the transfer service ("contact-profiles"): this computer's
// own remark and the remarks and hidden flags of the paired computers. Local changes wait in a pending list that
// survives restarts and go out with the next exchange; the service's answer is merged into the saved connections.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace zoravi::account {
class Session;
}

namespace zoravi::transfer {

class Contacts;

// The stored form per user, under "contact-profiles/" + user id: {"self", "self_dirty", "pending"}.
using ContactProfileState = QJsonObject;

// A stored value read as a state: empty when above the cap or not a JSON object.
ContactProfileState profileStateFromStored(const QByteArray& stored);

// The saved connections with the service's reply data ("bindings", "peers") merged in; pending local changes win
// over the reply, and the entry of deviceId (this computer) is left out.
QJsonArray mergeProfileReply(QJsonArray list, const QJsonObject& data, const QJsonObject& pending,
                             const QString& deviceId);

class ContactProfiles : public QObject {
    Q_OBJECT

public:
    static constexpr int exchangeIntervalMs = 10000;
    // At most this many imports and this many updates go out with one exchange.
    static constexpr int maxBatch = 20;

    ContactProfiles(account::Session& session, QString deviceId, Contacts* parent,
                    int intervalMs = exchangeIntervalMs);
    ~ContactProfiles() override;

    // Writes the user's state; false while signed out or when the settings file cannot be written.
    bool save();
    // This computer's remark; kept until the service confirms it. false (nothing changed) when invalid or unsaved.
    bool setSelfLabel(const QString& label);
    // Queues a saved connection whose "label" and "hidden" the service should take over. false (nothing queued)
    // for an invalid id or remark, while signed out, or when the queue cannot be saved.
    bool setLabel(const QJsonObject& peer);

    const QString& selfLabel() const { return m_selfLabel; }
    const QString& lastError() const { return m_lastError; }
    bool isLoaded() const { return m_loaded; }
    bool isSelfDirty() const { return m_selfDirty; }
    // For tests and the views: the changes still waiting for upload, keyed by peer id.
    const QJsonObject& pending() const { return m_pending; }

public slots:
    // One exchange with the service unless one is in flight or nobody is signed in.
    void refresh();
    // Follows the signed-in user.
    void reload();

signals:
    void changed();

private:
    void applyReply(quint64 generation, const QJsonObject& sentUpdates, const QString& sentSelf,
                    const QJsonObject& data, const QString& error);
    void mergeReply(const QJsonObject& data);
    // One exchange from the event loop; several asks in one turn give one exchange.
    void refreshSoon();

    account::Session& m_session;
    QString m_deviceId;
    QString m_selfLabel;
    QString m_lastError;
    qlonglong m_userId = 0;
    quint64 m_generation = 0;
    bool m_busy = false;
    bool m_loaded = false;
    bool m_selfDirty = false;
    bool m_refreshQueued = false;
    QJsonObject m_pending;
    QTimer m_timer;
};

}  // namespace zoravi::transfer
