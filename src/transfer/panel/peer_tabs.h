// The row of computer tabs at the top of the transfer details popup: one tab per saved computer, used to choose
// whose file lists the popup shows. Changes it makes itself never reach currentChanged; only the user's pick does.
#pragma once

#include <QJsonArray>
#include <QString>
#include <QTabBar>

namespace zoravi::transfer {

class PeerTabs : public QTabBar {
    Q_OBJECT

public:
    explicit PeerTabs(QWidget* parent = nullptr);

    // Shows the computers (PeerEntry objects) and selects the current one; tabs are rebuilt only when the
    // reduced list changed.
    void setPeers(const QJsonArray& peers, const QString& current);
    // Selects that computer's tab; an unknown id leaves none selected.
    void setCurrentPeer(const QString& id);
    // Width 96 to 166, height at least 34.
    QSize tabSizeHint(int index) const override;

private:
    QJsonArray m_peers;
};

}  // namespace zoravi::transfer
