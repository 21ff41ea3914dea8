// The folder path field of the preview page: a click into it selects the whole path for easy replacement, while
// dragging still selects by hand and a click into the focused field places the cursor.
#pragma once

#include <QLineEdit>
#include <QPoint>

namespace zoravi {

class PathLineEdit : public QLineEdit {
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QPoint m_pressPosition;
    bool m_selectOnRelease = false;
    bool m_focusedByMouse = false;
};

}  // namespace zoravi
