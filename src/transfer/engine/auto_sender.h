// The one way the transfer panel sends dropped or chosen paths to a computer: it checks the recipient, drops
// duplicates, unreadable paths and paths inside a chosen folder, hands the rest to the engine and keeps one status
// message per recipient, including the notice that a folder is still being read.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

namespace zoravi::transfer {

class Controller;

class AutoSender : public QObject {
    Q_OBJECT

public:
    AutoSender(Controller& controller, QObject* parent = nullptr);

    void send(const QList<QString>& paths, const QString& recipient);
    // A folder for the recipient is still being indexed.
    bool isPreparing(const QString& recipient) const;
    QString statusText(const QString& recipient) const;
    // Stops every folder preparation of the recipient.
    void cancel(const QString& recipient);

signals:
    void changed();

private:
    void resetOnUserChange();

    Controller& m_controller;
    QHash<QString, QString> m_messages;
    qint64 m_userId = 0;
};

}  // namespace zoravi::transfer
