/*
 * Builds a frameless dialog that draws its own body. The constructor rounds the still hidden
 * window, stacks a heading above an empty content widget and registers a theme hook that renews
 * the sheet and repaints. The sheet keeps the dialog's background transparent, so the visible body
 * is the one paintEvent draws, with the same radius that roundPopup gets.
 */
#include "ui_theme/rounded_dialog.h"

#include "ui_theme/controller.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace zoravi::ui_theme {
namespace {

constexpr double dialogRadius = 24;

const char* const dialogSheet =
    "QDialog[roundedDialogFrame=\"true\"]{background:transparent;border:0;}"
    "#roundedDialogTitle{font-size:15px;font-weight:600;}"
    "#roundedDialogClose{padding:0;font-size:20px;border-radius:10px;}";

// The title bar: a left press moves the window through the window system.
class Heading : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            QWindow* handle = window()->windowHandle();
            // startSystemMove hands the drag to the window system and returns false where that is
            // unsupported; the press then takes the default path, as it does when there is no
            // native window.
            if (handle && handle->startSystemMove()) {
                event->accept();
                return;
            }
        }
        QWidget::mousePressEvent(event);
    }
};

}  // namespace

RoundedDialog::RoundedDialog(QWidget* parent)
    : QDialog(parent)
{
    // Set before the sheet is applied: the sheet selects on this property, and Qt does not match
    // such selectors again when a property changes later.
    setProperty("roundedDialogFrame", true);
    roundPopup(this, dialogRadius);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 12, 18, 18);
    layout->setSpacing(12);

    auto* heading = new Heading(this);
    heading->setObjectName(QStringLiteral("roundedDialogTitleBar"));
    auto* headingLayout = new QHBoxLayout(heading);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(windowTitle(), heading);
    title->setObjectName(QStringLiteral("roundedDialogTitle"));
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    headingLayout->addWidget(title, 1);
    auto* close = new QToolButton(heading);
    close->setObjectName(QStringLiteral("roundedDialogClose"));
    close->setText(QStringLiteral("×"));
    close->setToolTip(QStringLiteral("关闭"));
    close->setAccessibleName(QStringLiteral("关闭"));
    close->setFixedSize(30, 30);
    headingLayout->addWidget(close, 0);
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    // Later setWindowTitle calls, such as those in a derived constructor, reach the label through
    // this signal.
    connect(this, &QWidget::windowTitleChanged, title, &QLabel::setText);
    layout->addWidget(heading, 0);

    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("roundedDialogContent"));
    layout->addWidget(m_content, 1);

    installThemeHook(this, [this] {
        setStyleSheet(QString::fromLatin1(dialogSheet));
        update();
    });
}

RoundedDialog::~RoundedDialog() = default;

void RoundedDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromString(colors().border), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(ui_theme::palette(currentThemeId).color(QPalette::Window));
    // A 1px pen is centred on its path, so the half-pixel inset keeps the border inside: at width
    // 400 the path runs from 0.5 to 399.5 and the pen covers 0 to 400.
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), dialogRadius, dialogRadius);
}

}  // namespace zoravi::ui_theme

#include "moc_rounded_dialog.cpp"
