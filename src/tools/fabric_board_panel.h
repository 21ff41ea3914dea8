// The work panel of the fabric board workflow ("米样打板"): board, print and gap sizes, captions and output
// folder; runs the generator on the application-wide pool with progress and cancellation.
#pragma once

#include "tools/fabric_board_generator.h"

#include <QFutureWatcher>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <memory>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace zoravi {

class FabricBoardPanel : public QWidget {
    Q_OBJECT

public:
    explicit FabricBoardPanel(QWidget* parent = nullptr);
    // Raises the running job's cancel flag and waits for the job to stop.
    ~FabricBoardPanel() override;

    // Replaces the sources with the accepted files among paths (folders are not expanded); origin says where they
    // come from, for the source summary.
    void setSources(const QStringList& paths, const QString& origin);
    void start();
    void cancel();

private:
    void startJob(FabricBoardOptions options);
    void setBusy(bool busy);
    void chooseOutputDirectory();
    void showSelectionCount();
    void finish();
    bool isRunning() const;

    QDoubleSpinBox* m_boardWidth;
    QDoubleSpinBox* m_boardHeight;
    QDoubleSpinBox* m_printWidth;
    QDoubleSpinBox* m_printHeight;
    QDoubleSpinBox* m_gap;
    QLineEdit* m_outputDirectory;
    QPushButton* m_browse;
    QCheckBox* m_stampFileName;
    QProgressBar* m_progress;
    QLabel* m_status;
    QLabel* m_sourceSummary;
    QPushButton* m_generate;
    QPushButton* m_cancel;
    QFutureWatcher<FabricBoardResult>* m_watcher;
    std::shared_ptr<std::atomic<bool>> m_cancelFlag;
    QStringList m_sources;
    bool m_outputChosen = false;
};

}  // namespace zoravi
