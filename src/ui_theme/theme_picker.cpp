#include "ui_theme/theme_picker.h"

#include "ui_theme/controller.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/style_values.h"
#include "ui_theme/theme.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QList>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace zoravi::ui_theme {
namespace {

constexpr double pickerRadius = 20;
constexpr int pickerWidth = 246;

const char* const pickerSheet =
    "#desktopThemePicker{background:transparent;}"
    "#desktopThemePicker QLabel{color:@text;font-weight:600;background:transparent;}"
    "#desktopThemePicker QPushButton{text-align:left;background:transparent;border:1px solid transparent;"
    "border-radius:12px;color:@text;padding:4px 12px;outline:none;}"
    "#desktopThemePicker QPushButton:hover{background:@hover;}"
    "#desktopThemePicker QPushButton:checked{background:@selection;border-color:@accentBorder;}";

// One entry is highlighted at a time, as in a menu: the current theme's at first, then the one the pointer or the
// keyboard moves to. The pointer takes the keyboard along, and the entry with the keyboard is the checked one. When
// the keyboard moves on while the pointer rests on an entry, that entry drops its hover look (background and frame)
// until the pointer moves again. A picker that opens under a resting pointer marks nothing for it until it moves.
class HighlightFollowsFocus : public QObject {
public:
    explicit HighlightFollowsFocus(QObject* parent)
        : QObject(parent)
        , m_restingAt(QCursor::pos())
    {
    }

    // Not a button group: an exclusive group would let the arrow keys click, and so switch, themes.
    void add(QPushButton* option)
    {
        m_options.append(option);
        option->setMouseTracking(true);
        option->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* entry = static_cast<QPushButton*>(watched);
        switch (event->type()) {
        case QEvent::Enter:
            if (m_pointerMoved)
                entry->setFocus(Qt::MouseFocusReason);
            else
                dropHover(entry);
            break;
        case QEvent::MouseMove:
            if (!m_pointerMoved
                && static_cast<QMouseEvent*>(event)->globalPosition().toPoint() == m_restingAt)
                break;
            m_pointerMoved = true;
            if (!entry->hasFocus() || !entry->underMouse()) {
                entry->setAttribute(Qt::WA_UnderMouse, true);
                QEvent enter(QEvent::Enter);
                QCoreApplication::sendEvent(entry, &enter);
            }
            break;
        case QEvent::FocusIn:
            for (QPushButton* option : std::as_const(m_options)) {
                option->setChecked(option == entry);
                if (option != entry && option->underMouse())
                    dropHover(option);
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    // What Qt does when the pointer leaves, so that the style sheet's :hover and the role's frame both let go.
    static void dropHover(QPushButton* option)
    {
        option->setAttribute(Qt::WA_UnderMouse, false);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(option, &leave);
        option->update();
    }

    QList<QPushButton*> m_options;
    // Where the pointer was when the picker opened, and whether it has left that point since.
    QPoint m_restingAt;
    bool m_pointerMoved = false;
};

class ThemePicker : public QDialog {
public:
    using QDialog::QDialog;
    ~ThemePicker() override = default;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ThemeColors& current = colors();
        painter.setBrush(website::brush(website::token("--custom-bg-color"), size()));
        painter.setPen(QPen(QColor::fromString(current.border), 1));
        painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), pickerRadius, pickerRadius);
        painter.setBrush(QColor::fromString(current.panel));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), pickerRadius, pickerRadius);
    }
};

// The theme's page colour in a circle ringed with its accent.
QIcon swatch(int theme)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(website::brush(website::token("--custom-bg-color", theme), pixmap.size()));
    painter.setPen(QPen(QColor::fromString(colors(theme).accent), 3));
    painter.drawEllipse(QRectF(3, 3, 18, 18));
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

QPoint themePickerPosition(const QPoint& anchorPoint, const QSize& size, const QRect& available)
{
    int x = anchorPoint.x() - size.width();
    const int lastX = available.right() - size.width() + 1;
    x = lastX > available.left() ? std::clamp(x, available.left(), lastX) : available.left();
    int y = anchorPoint.y();
    const int lastY = available.bottom() - size.height() + 1;
    y = lastY > available.top() ? std::clamp(y, available.top(), lastY) : available.top();
    return QPoint(x, y);
}

void showThemePicker(QWidget* anchor)
{
    auto* picker = new ThemePicker(anchor->window(), Qt::Popup | Qt::FramelessWindowHint);
    picker->setObjectName(QStringLiteral("desktopThemePicker"));
    picker->setWindowTitle(QStringLiteral("选择主题"));
    roundPopup(picker, pickerRadius);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setFixedWidth(pickerWidth);

    auto* layout = new QVBoxLayout(picker);
    layout->setContentsMargins(14, 16, 14, 14);
    layout->setSpacing(6);
    auto* heading = new QLabel(QStringLiteral("选择你的主题"), picker);
    heading->setContentsMargins(10, 0, 0, 10);
    layout->addWidget(heading);
    const int current = currentTheme();
    auto* highlight = new HighlightFollowsFocus(picker);
    for (int theme : { Light, Dark, Girl, Cyber, Fantasy, Lime }) {
        auto* option = new QPushButton(themeDisplayName(theme), picker);
        option->setObjectName(QStringLiteral("themeOption_%1").arg(themeName(theme)));
        option->setFixedHeight(42);
        option->setCheckable(true);
        option->setChecked(theme == current);
        // Neither a default-button frame nor the focus on the first entry may mark a theme that is not current.
        option->setAutoDefault(false);
        if (theme == current)
            option->setFocus();
        option->setIcon(swatch(theme));
        option->setIconSize(QSize(24, 24));
        highlight->add(option);
        QObject::connect(option, &QPushButton::clicked, picker, [picker, theme] {
            controller()->setTheme(theme);
            picker->close();
        });
        layout->addWidget(option);
    }

    picker->setStyleSheet(applyThemeTokens(QString::fromLatin1(pickerSheet), colors()));
    website::refreshRoles(picker);
    // The popup takes the look of the account popups it opens from.
    picker->setObjectName(QStringLiteral("accountSettingsPopup"));
    picker->setWindowTitle(QStringLiteral("切换主题"));
    picker->setStyleSheet(picker->styleSheet().replace(QLatin1String("#desktopThemePicker"),
                                                       QLatin1String("#accountSettingsPopup")));
    picker->adjustSize();

    const QPoint anchorPoint = anchor->mapToGlobal(QPoint(anchor->width(), anchor->height() + 8));
    QScreen* screen = QGuiApplication::screenAt(anchorPoint);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(anchorPoint, picker->size());
    picker->move(themePickerPosition(anchorPoint, picker->size(), available));
    picker->show();
}

}  // namespace zoravi::ui_theme
