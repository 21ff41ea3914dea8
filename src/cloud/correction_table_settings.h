// The correction-table block of the auto-colour form: the state of the correction data with "设置" (the
// calibration dialog), the table picker, and the remark and remove dialogs. It reports the user's decisions as
// signals and never sends requests itself.
#pragma once

#include "cloud/calibration_dialog.h"

#include <QJsonArray>
#include <QPointer>
#include <QString>
#include <QWidget>

class QDialog;
class QLabel;
class QPushButton;

namespace zoravi::cloud {

class ProfilePicker;

class ProfileSettings : public QWidget {
    Q_OBJECT

public:
    explicit ProfileSettings(QWidget* parent = nullptr);
    ~ProfileSettings() override;

    // locked: a remark or removal is still pending. profiles: the controller's tables, newest first; jobs: its
    // records; message: its status text.
    void setData(bool locked, const QJsonArray& profiles, const QJsonArray& jobs, const QString& message);
    QString currentProfileId() const;

    void openSettings();
    void editRemark(const QString& id);
    void confirmRemove(const QString& id);

    ProfilePicker* picker() const { return m_picker; }
    CalibrationDialog* calibrationDialog() const { return m_calibrationDialog; }

signals:
    void generationRequested(QString scanPath, QString label);
    void remarkRequested(QString id, QString label);
    void removeRequested(QString id);
    void selectionChanged();

private:
    bool hasProfile(const QString& id) const;
    void updateCalibrationState();
    void applyStatusStyle();

    QLabel* m_dataStatusLabel = nullptr;
    ProfilePicker* m_picker = nullptr;
    QPushButton* m_settingsButton = nullptr;
    QPushButton* m_remarkButton = nullptr;
    QPointer<CalibrationDialog> m_calibrationDialog;
    QPointer<QDialog> m_profileDialog;
    QString m_dialogProfileId;
    QJsonArray m_shownProfiles;
    bool m_profilesLocked = false;
    bool m_profileJobActive = false;
    bool m_generationPending = false;
    QString m_dataMessage;
};

// A remark as the service takes it: not empty after trimming, at most 256 UTF-8 bytes, no control character.
bool isValidRemark(const QString& trimmed);

}  // namespace zoravi::cloud
