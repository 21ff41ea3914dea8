// The transfer page of the workflow panel: pairing, the saved computers with the connection card and the upload
// button, and the transport section. Owns the details popup and the sender of dropped or chosen paths, keeps the
// computer whose transfers the popup shows, and decides where dropped or chosen files go.
#pragma once

#include "transfer/panel/batch_tracker.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

namespace zoravi::transfer {

class AutoSender;
class ConnectionCard;
class Controller;
class PeerList;
class TransferDetails;
class UploadButtons;

// Runs the modal chooser of files or a folder; empty when nothing was chosen. The application passes its own.
using PathChooser = std::function<QList<QString>(QWidget*)>;

class Panel : public QWidget {
    Q_OBJECT

public:
    Panel(Controller& controller, PathChooser chooser, QWidget* parent = nullptr);
    ~Panel() override;

    // Whether files dropped over that widget (null: the page itself) would be sent now.
    bool canDrop(QWidget* over) const;
    // The computers files dropped over that widget go to.
    QList<QString> dropTargets(QWidget* over) const;
    bool isInDetails(QWidget* widget) const;
    void setDropHighlighted(bool on);
    void dropPaths(const QList<QString>& paths, QWidget* over);

    // Each target once; the popup switches to its running transfers when the current computer is among them.
    void sendPaths(const QList<QString>& paths, const QList<QString>& targets);
    // Opens the chooser and sends what it returns, unless the signed-in user changed while it was open.
    void chooseAndSend(const QList<QString>& targets);

    QString currentPeer() const { return m_currentId; }
    // The ticked computers, or with none ticked those whose files are still under way.
    const QList<QString>& cardPeers() const { return m_cardPeers; }
    ConnectionCard* card() const { return m_card; }
    TransferDetails* details() const { return m_details; }
    PeerList* peerList() const { return m_peerList; }
    UploadButtons* uploadButtons() const { return m_uploadButtons; }

public slots:
    void refresh();
    void setCurrentPeer(const QString& id, const QString& name, bool online);
    void showPeer(const QString& id);
    void toggleDetails();
    void onRecordRemoved(const QString& taskId);

signals:
    void peerChanged(const QString& id, const QString& name);
    // An image of a finished transfer the user wants to see in the main window.
    void openFileRequested(const QString& path);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void applyTheme();
    // The ticked computers while signed in.
    QList<QString> tickedTargets() const;
    bool isSignedIn() const;

    Controller& m_controller;
    PathChooser m_chooser;
    PeerList* m_peerList = nullptr;
    ConnectionCard* m_card = nullptr;
    TransferDetails* m_details = nullptr;
    AutoSender* m_sender = nullptr;
    UploadButtons* m_uploadButtons = nullptr;
    // One tracker per computer of the peer list, so that a computer leaving the list takes its batch along.
    QHash<QString, BatchTracker> m_batches;
    // The computers the card stands for since the last refresh.
    QList<QString> m_cardPeers;
    QString m_currentId;
    QString m_currentName;
    bool m_currentOnline = false;
    qint64 m_shownUserId = 0;
    qint64 m_signInGeneration = 0;
};

}  // namespace zoravi::transfer
