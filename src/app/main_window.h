// The one main window of the program.
#pragma once

#include <QMainWindow>

namespace zoravi {

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;
};

}  // namespace zoravi
