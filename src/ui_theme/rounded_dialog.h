// Base of the frameless rounded dialogs: a rounded body in the theme's window colour, a title bar that shows the
// window title and moves the window, a close button, and an empty content widget for the dialog's own layout.
#pragma once

#include <QDialog>

namespace zoravi::ui_theme {

class RoundedDialog : public QDialog {
    Q_OBJECT

public:
    explicit RoundedDialog(QWidget* parent = nullptr);
    ~RoundedDialog() override;

    QWidget* contentWidget() const { return m_content; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_content = nullptr;
};

}  // namespace zoravi::ui_theme
