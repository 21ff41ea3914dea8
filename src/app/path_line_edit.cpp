/*
 * Makes a first click select the whole text without spoiling a drag. Focus gained by mouse is only
 * noted; the press turns it into a pending selection, a drag cancels it and the release carries it
 * out. Losing focus clears both flags.
 */
#include "app/path_line_edit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QMouseEvent>

namespace zoravi {

void PathLineEdit::focusInEvent(QFocusEvent* event)
{
    m_focusedByMouse = event->reason() == Qt::MouseFocusReason;
    QLineEdit::focusInEvent(event);
    if (!m_focusedByMouse)
        selectAll();
}

void PathLineEdit::mousePressEvent(QMouseEvent* event)
{
    // Focus can arrive before the press, so hasFocus() may already be true on the first click;
    // m_focusedByMouse still tells that click apart.
    m_selectOnRelease = (!hasFocus() || m_focusedByMouse) && event->button() == Qt::LeftButton
        && event->modifiers() == Qt::NoModifier;
    m_pressPosition = event->position().toPoint();
    QLineEdit::mousePressEvent(event);
    m_focusedByMouse = false;
}

void PathLineEdit::mouseMoveEvent(QMouseEvent* event)
{
    if ((event->position().toPoint() - m_pressPosition).manhattanLength() >= QApplication::startDragDistance())
        m_selectOnRelease = false;
    QLineEdit::mouseMoveEvent(event);
}

void PathLineEdit::mouseReleaseEvent(QMouseEvent* event)
{
    const bool select = m_selectOnRelease && event->button() == Qt::LeftButton;
    m_selectOnRelease = false;
    QLineEdit::mouseReleaseEvent(event);
    if (select)
        selectAll();
}

void PathLineEdit::focusOutEvent(QFocusEvent* event)
{
    m_selectOnRelease = false;
    m_focusedByMouse = false;
    QLineEdit::focusOutEvent(event);
}

}  // namespace zoravi

#include "moc_path_line_edit.cpp"
