// The file list of one other computer in the transfer details popup: its unfinished tasks, or the completed ones
// received from it or sent to it, each row with its status and action buttons. Keeps itself current from the
// transfer engine: on every change and once a second while visible.
#pragma once

#include "transfer/panel/batch_store.h"
#include "transfer/panel/status_texts.h"
#include "transfer/panel/thumbnails.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QWidget>

class QLabel;
class QTreeWidgetItem;

namespace zoravi::transfer {

class ConversationList;
class Controller;

enum ConversationMode { Transferring = 0, Received = 1, Sent = 2 };

class Conversation : public QWidget {
    Q_OBJECT

public:
    Conversation(Controller& controller, QWidget* parent = nullptr);
    ~Conversation() override;

    void setPeer(const QString& id);
    void setMode(int mode);
    // Makes the row of that task current and scrolls it to the top; silent, no selectedTask.
    void selectTask(const QString& id);

    const QString& peer() const { return m_peerId; }
    int mode() const { return m_mode; }
    ConversationList* list() const { return m_list; }
    const BatchStore& batches() const { return m_batches; }
    Thumbnails& thumbnails() { return m_thumbnails; }

public slots:
    void refresh();
    void updateIcons();

signals:
    void selectedTask(const QJsonObject& row);
    // A completed image row was double-clicked (or activated by key): its file on this computer.
    void openRequested(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild(const QJsonArray& rows);
    void updateTexts();
    void applyTheme();
    // Wide enough for every fixed status text in the list's font, never narrower than the usual 110 pixels.
    void fitStatusColumn();
    void clearRows();
    void emitSelected();
    void openRow(QTreeWidgetItem* item);

    Controller& m_controller;
    ConversationList* m_list = nullptr;
    QLabel* m_emptyLabel = nullptr;
    QString m_peerId;
    QJsonArray m_lastRows;
    int m_mode = Transferring;
    QElapsedTimer m_clock;
    RateHistory m_rateHistory;
    Thumbnails m_thumbnails;
    BatchStore m_batches;
    qint64 m_lastUserId = 0;
};

}  // namespace zoravi::transfer
