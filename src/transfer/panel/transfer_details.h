// The floating details window of the transfer page: the transfers with one paired computer at a time, opened beside
// the connection card. It sorts that computer's tasks into three views with counts and unread badges, shows the
// batch progress and a status line, and accepts the computer's offers while its switch is on, also while closed.
#pragma once

#include <QDialog>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zoravi::transfer {

class CompletionTab;
class Controller;
class Conversation;
class PeerTabs;
class UploadButtons;
class ViewedStore;
struct BatchStats;

class TransferDetails : public QDialog {
    Q_OBJECT

public:
    TransferDetails(Controller& controller, QWidget* parent = nullptr);
    ~TransferDetails() override;

    // Window.
    void showBeside(QWidget* anchor);
    void setDropHighlighted(bool on);
    // Keeps the popup beside its anchor, inside the main window's central card and the screen.
    void reposition();

    // Content, fed by the panel.
    void setPeer(const QString& id, const QString& name, bool online);
    // The PeerEntry list; tabs only while several computers are ticked. The entries also tell which computers
    // belong to another account.
    void setPeers(const QJsonArray& peers, bool multiSelect);
    void setProgress(const BatchStats& progress);
    void setPanelState(bool canUpload, bool preparing, const QString& statusText);
    void showActiveView();
    // True when the popup is visible and now shows the newest completed task of one of these computers.
    bool openLatestCompleted(const QStringList& peers, bool includeViewed);
    // True when the popup is visible and now shows, among the files in transfer, a task of one of these computers
    // that waits for acceptance (one waiting for this user first, the shown computer's first).
    bool openWaiting(const QStringList& peers);

    // Read by the panel and by tests.
    QString currentPeer() const { return m_currentPeer; }
    int view() const { return m_view; }
    // Whether offers of the shown computer are accepted without asking.
    bool acceptsAll() const;

public slots:
    void refresh();

signals:
    void choosePaths();
    void cancelPacking();
    void peerRequested(const QString& id);
    // A received or sent image to show in the main window; the popup has closed itself for it.
    void openFileRequested(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void buildHeader(QVBoxLayout* layout);
    void openReceiveFolder();
    void changeReceiveFolder();

    void autoAccept();
    void updateTabs();
    void showView(int view, bool markViewed);
    void switchToggled(bool checked);
    bool isExternal(const QString& peer) const;
    // Whether that computer's offers are accepted without asking.
    bool acceptsAllFrom(const QString& peer) const;
    QString statusLine(const QJsonArray& tasks) const;

    Controller& m_controller;
    Conversation* m_conversation = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_progressText = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QCheckBox* m_acceptAllBox = nullptr;
    QPushButton* m_activeTab = nullptr;
    CompletionTab* m_sentTab = nullptr;
    CompletionTab* m_receivedTab = nullptr;
    QPushButton* m_cancelPreparation = nullptr;
    UploadButtons* m_uploadButtons = nullptr;
    PeerTabs* m_peerTabs = nullptr;
    QPushButton* m_openFolder = nullptr;
    QPushButton* m_changeFolder = nullptr;
    QPointer<QWidget> m_anchor;
    QPointer<QWidget> m_mainWindow;
    QPointer<QWidget> m_card;
    bool m_placing = false;
    QString m_currentPeer;
    QString m_statusText;
    // Task id → its sender, for the offers handed to the engine by the accept-all switches.
    QHash<QString, QString> m_autoAccepted;
    // Same-account computers whose switch the user turned off; kept in the settings per user.
    QSet<QString> m_acceptAllOff;
    // Computers of other accounts the user lets send without asking; kept in the settings per user.
    QSet<QString> m_externalOptIn;
    // Computer id → belongs to another account, from the PeerEntry list.
    QHash<QString, bool> m_external;
    // Offers of the shown computer above the size limit, waiting for the user.
    int m_largeWaiting = 0;
    qint64 m_sizeLimit = 0;
    bool m_peerOnline = false;
    int m_view = 0;
    bool m_dropHighlighted = false;
    qint64 m_userId = 0;
    std::unique_ptr<ViewedStore> m_viewed;
};

}  // namespace zoravi::transfer
