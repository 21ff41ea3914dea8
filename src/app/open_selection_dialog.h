// The widget-based open dialog for sending: always Qt's own file dialog, picking several files or, when no file
// is chosen, the folder it shows; missing names are reported in its hint line.
#pragma once

#include "app/open_selection.h"

#include <QFileDialog>

class QLabel;

namespace zoravi {

class OpenSelectionDialog : public QFileDialog {
    Q_OBJECT

public:
    OpenSelectionDialog(QWidget* parent, const QString& startDirectory);
    ~OpenSelectionDialog() override;

    // Meaningful after exec() returned Accepted.
    OpenSelection selection() const { return answer; }

public slots:
    void accept() override;

private:
    QLabel* hint = nullptr;
    OpenSelection answer;
};

}  // namespace zoravi
