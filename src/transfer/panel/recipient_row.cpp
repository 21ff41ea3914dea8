/*
 * Draws one computer's line and runs its in-place remark editor. setPeer takes in new data, and
 * updateLayout turns it and m_editing into texts and geometry. An edit starts with beginEdit or
 * showSaveFailed and ends with commitEdit, cancelEdit or Escape; m_editing tells which state holds
 * and also mutes the selected signal. Clicks beside the tick indicator come from two sources, the
 * text part of the box and the row itself, and both end in that signal.
 */
#include "transfer/panel/recipient_row.h"

#include "ui_theme/controller.h"
#include "ui_theme/theme.h"
#include "ui_theme/plain_tool_tip.h"

#include <QCheckBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolButton>

#include <functional>

namespace zoravi::transfer {
namespace {

constexpr int editorHeight = 28;
// The editor starts right of the tick box's indicator, which stays visible while editing.
constexpr int indicatorWidth = 23;

// A tick box whose indicator (with a small margin) toggles and whose text part chooses the computer instead.
class RecipientCheck : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

    // May be empty, so it is tested before the call.
    std::function<void()> onTextClicked;

protected:
    // A left press beside the indicator is kept from QCheckBox, which therefore never goes down
    // and cannot toggle on release. m_pressedOutside carries that decision over to the release.
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && !indicatorRect().contains(event->position().toPoint())) {
            m_pressedOutside = true;
            event->accept();
            return;
        }
        m_pressedOutside = false;
        QCheckBox::mousePressEvent(event);
    }

    // The text counts as clicked only when press and release both fall inside the box and beside
    // the indicator; dragging from the text onto the indicator does nothing.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (m_pressedOutside && event->button() == Qt::LeftButton) {
            m_pressedOutside = false;
            event->accept();
            const QPoint pos = event->position().toPoint();
            if (rect().contains(pos) && !indicatorRect().contains(pos) && onTextClicked)
                onTextClicked();
            return;
        }
        QCheckBox::mouseReleaseEvent(event);
    }

    // Accepts the whole widget, because the margin that indicatorRect adds can lie outside the
    // area QCheckBox itself treats as clickable.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    QRect indicatorRect() const
    {
        QStyleOptionButton option;
        option.initFrom(this);
        return style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this).adjusted(-3, -3, 3, 3);
    }

    bool m_pressedOutside = false;
};

// Button texts treat "&" as a mnemonic marker; a computer's name is shown as it is.
QString literalButtonText(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

RecipientRow::RecipientRow(const QJsonObject& peer, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("transferRecipientRow"));
    const QString id = peer.value(QStringLiteral("id")).toString();
    setProperty("peerId", id);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(6);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("transferRecipientStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_status);

    auto* check = new RecipientCheck(this);
    check->setObjectName(QStringLiteral("transferRecipientCheck"));
    check->onTextClicked = [this] {
        if (!m_editing)
            emit selected();
    };
    // The picker reads this property to match each box with its ticked ids.
    check->setProperty("peerId", id);
    // The name's length must not widen the row: the box takes whatever width is left, and
    // updateLayout shortens the text to fit.
    check->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    check->setMinimumWidth(0);
    m_check = check;
    layout->addWidget(m_check, 1);

    m_remarkButton = new QToolButton(this);
    m_remarkButton->setObjectName(QStringLiteral("transferRemarkPeer"));
    m_remarkButton->setFixedSize(44, 28);
    m_remarkButton->setProperty("peerId", id);
    m_remarkButton->setStyleSheet(QStringLiteral("QToolButton{padding:0;font-size:12px;}"));
    layout->addWidget(m_remarkButton);

    m_deleteButton = new QToolButton(this);
    m_deleteButton->setObjectName(QStringLiteral("transferDeleteSavedPeer"));
    m_deleteButton->setText(QStringLiteral("×"));
    m_deleteButton->setFixedSize(26, 28);
    m_deleteButton->setToolTip(QStringLiteral("删除此连接"));
    m_deleteButton->setProperty("peerId", id);
    m_deleteButton->setStyleSheet(QStringLiteral("QToolButton{padding:0;font-size:17px;}"));
    layout->addWidget(m_deleteButton);

    // Stays out of the layout, since it lies on top of the box's text; updateLayout positions it
    // by hand.
    m_editor = new QLineEdit(this);
    m_editor->setObjectName(QStringLiteral("transferRemarkEditor"));
    m_editor->setMaxLength(80);
    m_editor->setAccessibleName(QStringLiteral("电脑备注"));
    m_editor->setFixedHeight(editorHeight);
    m_editor->hide();
    m_editor->installEventFilter(this);
    m_editor->setStyleSheet(QStringLiteral("QLineEdit{padding:2px 5px;min-height:0;border-radius:6px;}"));

    // One button serves both states. Outside an edit it only asks, so that the picker can commit
    // other rows before it calls beginEdit.
    connect(m_remarkButton, &QToolButton::clicked, this, [this] {
        if (m_editing)
            commitEdit();
        else
            emit editRequested();
    });
    connect(m_editor, &QLineEdit::returnPressed, this, [this] {
        if (m_editing)
            commitEdit();
    });

    // Has to follow the creation of all child widgets, because setPeer and updateLayout use them
    // without null checks.
    setPeer(peer);
    ui_theme::installThemeHook(m_status, [this] { applyStatusStyle(); });
}

// May arrive during an edit. It replaces m_remark but leaves the editor's text alone, so a refresh
// does not overwrite what the user is typing.
void RecipientRow::setPeer(const QJsonObject& peer)
{
    m_displayName = peer.value(QStringLiteral("display_name")).toString();
    m_remark = peer.value(QStringLiteral("label")).toString();
    const QString tip = ui_theme::plainToolTip(peer.value(QStringLiteral("name")).toString());
    setToolTip(tip);
    m_check->setToolTip(tip);
    m_online = peer.value(QStringLiteral("online")).toBool();
    // Offline, a computer with files under way can still be ticked, to see and cancel them.
    const bool tickable = m_online || peer.value(QStringLiteral("unfinished")).toBool();
    m_check->setEnabled(tickable);
    // A box that cannot be ticked lets clicks through to the row, which answers with the offline hint.
    m_check->setAttribute(Qt::WA_TransparentForMouseEvents, !tickable);
    m_status->setText(m_online ? QStringLiteral("在线") : QStringLiteral("离线"));
    applyStatusStyle();
    updateLayout();
}

void RecipientRow::applyStatusStyle()
{
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    m_status->setStyleSheet(QStringLiteral("color:%1;font-size:12px;background:transparent;")
                                .arg(m_online ? colors.statusSuccess : colors.muted));
}

// Must run after each change of m_editing, name or width. With a box 200 wide at x 40, the name
// gets 175 pixels and the editor lies at x 63 with width 177; in a row 36 high its y is 4. The
// lower bounds keep the sizes positive while the row is still very narrow.
void RecipientRow::updateLayout()
{
    if (m_editing) {
        m_check->setText(QString());
    } else {
        const int width = std::max(16, m_check->width() - 25);
        // The name is shortened before its "&" signs are doubled, so the width is measured on the
        // visible text and no pair is cut apart.
        m_check->setText(literalButtonText(m_check->fontMetrics().elidedText(m_displayName, Qt::ElideRight, width)));
    }
    m_editor->setGeometry(m_check->x() + indicatorWidth, (height() - editorHeight) / 2,
                          std::max(1, m_check->width() - indicatorWidth), editorHeight);
    m_remarkButton->setText(m_editing ? QStringLiteral("保存") : QStringLiteral("备注"));
}

void RecipientRow::beginEdit()
{
    if (!m_editing) {
        m_editing = true;
        m_editor->setText(m_remark);
        m_editor->setToolTip(QStringLiteral("回车保存，Esc取消"));
    }
    updateLayout();
    m_editor->show();
    m_editor->raise();
    m_editor->setFocus(Qt::OtherFocusReason);
    m_editor->selectAll();
}

// An empty remark keeps the editor open and yields false. Otherwise m_editing is cleared before
// the signal, so that a showSaveFailed during delivery can set it again and turn the result into
// false. m_remark is not touched here; the new value arrives through setPeer.
bool RecipientRow::commitEdit()
{
    if (!m_editing)
        return true;
    const QString text = m_editor->text().trimmed();
    if (text.isEmpty()) {
        m_editor->setToolTip(QStringLiteral("备注不能为空；按Esc取消修改"));
        m_editor->setFocus(Qt::OtherFocusReason);
        m_editor->selectAll();
        return false;
    }
    m_editing = false;
    m_editor->hide();
    updateLayout();
    emit remarkEdited(text);
    // The picker reopens the editor while the signal is delivered when the remark could not be stored.
    return !m_editing;
}

// Harmless on a row without an editor. The discarded text stays in the hidden field until
// beginEdit overwrites it with m_remark.
void RecipientRow::cancelEdit()
{
    m_editing = false;
    m_editor->hide();
    updateLayout();
}

void RecipientRow::showSaveFailed()
{
    m_editing = true;
    updateLayout();
    m_editor->show();
    m_editor->setFocus(Qt::OtherFocusReason);
    m_editor->setToolTip(QStringLiteral("备注保存失败，请重试或按Esc取消"));
}

bool RecipientRow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_editor) {
        // Qt offers a key to the focused widget before it looks for shortcuts; accepting it here
        // makes Escape arrive as the key press handled below instead of triggering a shortcut.
        if (event->type() == QEvent::ShortcutOverride
            && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            event->accept();
            return true;
        }
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            m_editing = false;
            m_editor->hide();
            updateLayout();
            // Keeps the focus inside the picker, whose own filter can then take the next Escape.
            m_remarkButton->setFocus(Qt::OtherFocusReason);
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RecipientRow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        event->accept();
        return;
    }
    m_pressed = false;
    QWidget::mousePressEvent(event);
}

// Covers presses that no child takes, among them those on a box made transparent because its
// computer cannot be ticked. Releasing outside the row cancels the click.
void RecipientRow::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_pressed && rect().contains(event->position().toPoint())) {
        m_pressed = false;
        event->accept();
        if (!m_editing)
            emit selected();
        return;
    }
    m_pressed = false;
    QWidget::mouseReleaseEvent(event);
}

void RecipientRow::enterEvent(QEnterEvent* event)
{
    setProperty("hovered", true);
    update();
    QWidget::enterEvent(event);
}

void RecipientRow::leaveEvent(QEvent* event)
{
    setProperty("hovered", false);
    update();
    QWidget::leaveEvent(event);
}

void RecipientRow::paintEvent(QPaintEvent*)
{
    if (!property("hovered").toBool())
        return;
    const QColor border = QColor::fromString(ui_theme::colors().accentBorder);
    QColor fill = border;
    fill.setAlpha(45);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 7, 7);
}

void RecipientRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateLayout();
}

void RecipientRow::hideEvent(QHideEvent* event)
{
    // A row hidden under the pointer might otherwise still be drawn as hovered when it is shown
    // again.
    setProperty("hovered", false);
    QWidget::hideEvent(event);
}

}  // namespace zoravi::transfer

#include "moc_recipient_row.cpp"
