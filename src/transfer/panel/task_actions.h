// The action buttons of one row of a conversation list: accept, decline, cancel, retry, open folder and remove.
// What is visible follows from the task row alone; a click hands the task id to the transfer engine.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>

class QPushButton;

namespace zoravi::transfer {

class Controller;

// The folder "open folder" shows for a task's local path: the path itself only when it is a directory on disk
// (and the task is a folder), else the directory that holds it, so a task can never make the desktop open a file.
QString folderToOpen(const QString& localPath, bool folderTask);

class TaskActions : public QWidget {
    Q_OBJECT

public:
    TaskActions(Controller& controller, QWidget* parent = nullptr);

    void setTask(const QJsonObject& row);
    // The incoming offers that came together with this row's (itself among them): one accept takes them all.
    void setOfferGroup(const QStringList& ids);
    const QJsonObject& task() const { return m_row; }

private:
    QString taskId() const;
    void openFolder();
    void removeLater();

    Controller& m_controller;
    QJsonObject m_row;
    QStringList m_offerGroup;
    QPushButton* m_accept = nullptr;
    QPushButton* m_decline = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_retry = nullptr;
    QPushButton* m_openFolder = nullptr;
    QPushButton* m_remove = nullptr;
};

}  // namespace zoravi::transfer
