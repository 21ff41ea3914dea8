// The whole-computer search row of the preview page: the search field that reflects the drive index's state, and the
// settings button with its dialog (indexing mode, latest status text, progress of the index). No search logic: the
// workflow dock runs the queries.
#pragma once

#include "indexing/index_scan_progress.h"

#include <QPointer>
#include <QWidget>

class QBoxLayout;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace zoravi {

class FixedDriveIndex;

class PreviewSearchControls : public QWidget {
    Q_OBJECT

public:
    PreviewSearchControls(FixedDriveIndex* index, QWidget* parent);

    QLineEdit* searchEdit() const { return edit; }
    void showSettings();

private:
    void onAvailabilityChanged(bool available);
    void updatePlaceholder(const IndexScanProgress& progress);
    void addModeGroup(QBoxLayout* layout, QDialog* dialog);
    void addProgressSection(QBoxLayout* layout, QDialog* dialog);
    void showProgress(const IndexScanProgress& progress, QLabel* phaseLabel, QProgressBar* bar, QLabel* details);

    FixedDriveIndex* index = nullptr;
    QLineEdit* edit = nullptr;
    QString statusText;
    QPointer<QDialog> settingsDialog;
};

}  // namespace zoravi
