/*
 * A combo box that behaves as an ordinary one until its "multiMode" property is true, and then
 * becomes a button for the recipient picker. Mouse, keys and showPopup all lead to open(),
 * directly or through toggle(), and open() chooses between the native list and the picker. The
 * caption and dot come from dynamic properties set from outside, read afresh at each paint.
 */
#include "transfer/panel/connection_combo.h"

#include "transfer/panel/recipient_picker.h"
#include "transfer/panel/status_dot.h"
#include "ui_theme/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QWheelEvent>

namespace zoravi::transfer {

ConnectionCombo::ConnectionCombo(QWidget* parent)
    : QComboBox(parent)
{
}

ConnectionCombo::~ConnectionCombo() = default;

// An unset property reads as false, so the combo starts in its ordinary mode.
bool ConnectionCombo::isMultiMode() const
{
    return property("multiMode").toBool();
}

void ConnectionCombo::open()
{
    if (!isMultiMode()) {
        // Has to name the base class: the override below calls open() and would recurse without
        // end.
        QComboBox::showPopup();
        return;
    }
    // Without a picker the request does nothing; the native list stays closed.
    if (m_picker)
        m_picker->popup(this);
}

void ConnectionCombo::toggle()
{
    if (m_picker && m_picker->isVisible()) {
        // The press that closes the picker must not be replayed onto the combo and open it again.
        m_picker->setAttribute(Qt::WA_NoMouseReplay);
        m_picker->hide();
    } else {
        open();
    }
}

// QComboBox's own ways of opening the list come through here, so they reach the picker as well.
void ConnectionCombo::showPopup()
{
    open();
}

void ConnectionCombo::mousePressEvent(QMouseEvent* event)
{
    if (!isMultiMode() || event->button() != Qt::LeftButton) {
        QComboBox::mousePressEvent(event);
        return;
    }
    toggle();
    event->accept();
}

void ConnectionCombo::wheelEvent(QWheelEvent* event)
{
    if (!isMultiMode()) {
        QComboBox::wheelEvent(event);
        return;
    }
    // The page scrolls; the current computer stays.
    event->ignore();
}

void ConnectionCombo::keyPressEvent(QKeyEvent* event)
{
    if (!isMultiMode()) {
        QComboBox::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        toggle();
        break;
    case Qt::Key_Up:
    case Qt::Key_Down:
        // Opens and does not toggle, so an arrow key cannot close the picker.
        open();
        break;
    default:
        // No type-ahead: the current computer changes only through the picker.
        break;
    }
    event->accept();
}

void ConnectionCombo::paintEvent(QPaintEvent* event)
{
    // This painter lives just within the branch: it must end before the arrow's painter begins on
    // the same widget.
    if (isMultiMode()) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        option.currentText = property("recipientCaption").toString();
        option.iconSize = QSize(12, 12);
        // With nobody ticked the icon is null and no dot is drawn.
        option.currentIcon = property("recipientTicked").toBool()
            ? statusDotIcon(property("recipientOnline").toBool(), devicePixelRatioF())
            : QIcon();
        style()->drawComplexControl(QStyle::CC_ComboBox, &option, &painter, this);
        style()->drawControl(QStyle::CE_ComboBoxLabel, &option, &painter, this);
    } else {
        QComboBox::paintEvent(event);
    }
    // The style sheet hides the native arrow; this one follows the theme's text colour.
    QPainter arrow(this);
    arrow.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromString(ui_theme::colors().text), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    arrow.setPen(pen);
    const qreal w = width();
    const qreal h = height();
    // A chevron 6 wide, measured from the right edge: at 200 by 34 it runs (181, 15.5), (184,
    // 18.5), (187, 15.5).
    const QPointF points[] = {{w - 19, h / 2 - 1.5}, {w - 16, h / 2 + 1.5}, {w - 13, h / 2 - 1.5}};
    arrow.drawPolyline(points, 3);
}

}  // namespace zoravi::transfer

#include "moc_connection_combo.cpp"
