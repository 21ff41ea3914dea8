// The window for making a correction table: it saves the built-in print chart for printing (a verified copy made
// by its own file worker), takes the scan of the printed chart and a name, and hands both to its owner, which
// starts the generation and reports its progress back through setState.
#pragma once

#include "ui_theme/rounded_dialog.h"

#include <functional>

class QDateTime;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zoravi::cloud {

class Files;
class ImageInput;
struct FileResult;

class CalibrationDialog : public ui_theme::RoundedDialog {
public:
    using GenerateCallback = std::function<void(const QString& scanPath, const QString& name)>;

    CalibrationDialog(QWidget* parent, GenerateCallback onGenerate);
    ~CalibrationDialog() override;

    void setState(bool busy, const QString& state, const QString& message);

private:
    void saveChart();
    void chartSaved(const FileResult& result);
    void generate();
    void updateGenerateButton();

    Files* m_files = nullptr;
    QPushButton* m_downloadButton = nullptr;
    QLabel* m_downloadStatus = nullptr;
    ImageInput* m_scanInput = nullptr;
    QLineEdit* m_nameEdit = nullptr;
    QLabel* m_statusLabel = nullptr;
    QPushButton* m_generateButton = nullptr;
    bool m_busy = false;
    GenerateCallback m_onGenerate;
};

// The name given to a table when the user left it empty: "校正表 " and the local date and time.
QString defaultTableName(const QDateTime& now);

}  // namespace zoravi::cloud
