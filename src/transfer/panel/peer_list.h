// The "保存的连接" section of the transfer page: a heading with a refresh button and the connection combo that
// opens the recipient picker. Owns the saved-peers model; tells the panel which computer is current (selected)
// and when the ticked computers may have changed (targetsChanged).
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

namespace zoravi::transfer {

class ConnectionCombo;
class Controller;
class RecipientPicker;
class SavedPeers;

class PeerList : public QWidget {
    Q_OBJECT

public:
    PeerList(Controller& controller, QWidget* parent);
    ~PeerList() override;

    // The PeerEntry of the combo's current item; empty when none.
    QJsonObject current() const;
    // The PeerEntry list the combo was last filled from, in peer order.
    QJsonArray entries() const { return m_entries; }
    bool isMultiMode() const;
    // The ticked computers, in peer order.
    QList<QString> selectedTargets() const;

    ConnectionCombo* combo() const { return m_combo; }
    RecipientPicker* picker() const { return m_picker; }
    SavedPeers* savedPeers() const { return m_peers; }

    void rebuild();
    // Makes the computer current (and, when online, the only ticked one).
    void selectPeer(const QString& id);
    // Hides the saved connection; a computer of another account is also disconnected.
    void removePeer(const QString& id);
    void showContextMenu(const QPoint& globalPos);

signals:
    void selected(const QString& id, const QString& name, bool online);
    void targetsChanged();

private:
    void applyCurrent();
    void updateCaption();
    void applyStyle();

    Controller& m_controller;
    SavedPeers* m_peers = nullptr;
    ConnectionCombo* m_combo = nullptr;
    RecipientPicker* m_picker = nullptr;
    QJsonArray m_entries;
};

}  // namespace zoravi::transfer
