// The model behind every widget in which the user picks a receiving computer: the signed-in user's saved
// connections, merged with the computers of each heartbeat, handed out as PeerEntry objects with their online
// state and display name; and the two edits the lists offer, hiding a connection and changing its remark.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace zoravi::transfer {

class Controller;

// A saved connection plus "online" (listed by the last heartbeat) and "display_name" (the remark, else the machine
// name, else "未设置备注").
using PeerEntry = QJsonObject;

class SavedPeers : public QObject {
    Q_OBJECT

public:
    SavedPeers(Controller& controller, QObject* parent);

    // The visible computers in stored order; hidden ones are left out.
    QJsonArray peers() const;
    qint64 userId() const { return m_userId; }
    const QJsonArray& connections() const { return m_connections; }

    // Takes the computer out of the visible list; it stays stored, marked hidden.
    bool hide(const QString& id);
    // Changes the computer's remark; false (and nothing changed) when the remark or its storing is refused.
    bool setLabel(const QString& id, const QString& label);

public slots:
    // Follows the signed-in user and merges the devices of the last heartbeat.
    void refresh();

signals:
    void changed();

private:
    void reload();
    void restore(const QString& peer);
    int indexOf(const QString& id) const;
    // Stores the edited entry and queues it for the remark sync; on failure the kept entry is put back.
    bool storeEdit(int index, const QJsonObject& before, const QJsonObject& after, bool queueRemark);

    Controller& m_controller;
    qint64 m_userId = 0;
    QJsonArray m_connections;
    QJsonArray m_devices;
};

}  // namespace zoravi::transfer
