// The job list of the cloud workspace: one row per record of the controller for the current category, reconciled
// in place on every change (selection and scroll position survive polling), a summary line that folds the list
// away, and the actions on the selected job (refresh, continue, cancel, save, open the saved folder, preview).
#pragma once

#include <QColor>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace zoravi::cloud {

class Controller;

// Display text and colour (of the current theme, read at each call) of a job state; unknown states show as they
// are, in the muted colour.
QString stateText(const QString& state);
QColor stateColor(const QString& state);

// The five column texts of a job record's row (name, function, state, progress, submission time) and the line
// describing its message, fitted points and outputs; the record comes from the service as it is.
QStringList jobRowTexts(const QJsonObject& record);
QString jobOutputText(const QJsonObject& record);

class TaskPanel : public QWidget {
    Q_OBJECT

public:
    TaskPanel(Controller& controller, QWidget* parent = nullptr);
    ~TaskPanel() override;

    void setExpanded(bool expanded);
    bool isExpanded() const;
    // True while the separation category is current: only "separation" jobs are listed then, else every other.
    void setSeparationMode(bool separation);
    // The signed-in account changed: saved folders of the previous one are no longer offered.
    void forgetSavedFolders();

    QString currentJobId() const;
    QJsonObject currentJob() const;

public slots:
    void rebuild();
    void updateDetails();
    void saveAll();
    void viewSaved();

signals:
    void resumeRequested(const QString& id);
    void previewRequested(const QString& path);

private:
    void updateRows(const QJsonArray& records);
    void openFolder();

    Controller& m_controller;
    QWidget* m_detailsPane = nullptr;
    QPushButton* m_summaryButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_resumeButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_saveAllButton = nullptr;
    QPushButton* m_openFolderButton = nullptr;
    QPushButton* m_viewSavedButton = nullptr;
    QTreeWidget* m_jobTree = nullptr;
    QLabel* m_messageLabel = nullptr;
    QLabel* m_outputLabel = nullptr;
    QHash<QString, QString> m_savedFolders;
    QString m_pendingSaveId;
    // Every job id this list has shown: a row of another id has just arrived.
    QSet<QString> m_listedIds;
    bool m_separationMode = false;
};

}  // namespace zoravi::cloud
