/*
 * Turns what the download controller knows about one result into two icon buttons, keeping no
 * download state of its own. setResult picks the result; after that each matching signal from the
 * controller leads to refresh, which asks again for the saved path and percentage and redraws
 * icon, tooltip and accessible name. A click asks the controller once more and then cancels,
 * copies or starts. The icons are painted here at run time, in the theme's text colour.
 */
#include "website/download_actions.h"

#include "gallery/file_actions.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"
#include "website/download_controller.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>

namespace zoravi::website {
namespace {

QColor themeColor(const QString& text)
{
    return QColor::fromString(text);
}

// Leaves the line open; a caller that wants it closed, as the folder icon does, closes the subpath
// itself.
QPainterPath openPath(std::initializer_list<QPointF> points)
{
    QPainterPath path;
    bool first = true;
    for (const QPointF& point : points) {
        if (first)
            path.moveTo(point);
        else
            path.lineTo(point);
        first = false;
    }
    return path;
}

// The ring's span in sixteenths of a degree, clockwise: an open 270° arc before the first percentage, a small
// visible arc for 0 to 3 %.
int ringSpan(int percent)
{
    if (percent < 0)
        return -4320;
    // 3 % gives 1080 and takes the fixed 12° (192 / 16); 4 % gives 1440 and so 14°. The arc
    // therefore does not shrink as the percentage grows.
    if (percent * 360 <= 1299)
        return -192;
    // Divides before scaling, so the ring moves in whole degrees: 99 % is 35640 / 100 = 356°, a
    // span of -5696, which still leaves a small gap.
    return -16 * (percent * 360 / 100);
}

}  // namespace

// Both button pointers start out unset, and applyTheme and refresh use them unchecked, so the
// buttons are made before the theme hook goes in.
DownloadActions::DownloadActions(DownloadController& controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
{
    setObjectName(QStringLiteral("websiteDownloadActions"));
    // 24 + 4 + 24 is 52: the control keeps its width while the folder button is hidden.
    setFixedSize(52, 25);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->setAlignment(Qt::AlignRight);

    m_primary = new QToolButton(this);
    m_primary->setObjectName(QStringLiteral("websiteDownloadPrimary"));
    m_folder = new QToolButton(this);
    m_folder->setObjectName(QStringLiteral("websiteDownloadFolder"));
    for (QToolButton* button : { m_primary, m_folder }) {
        button->setFixedSize(24, 24);
        button->setIconSize(QSize(16, 16));
        layout->addWidget(button);
    }
    const QString folderText = QStringLiteral("打开下载文件夹");
    m_folder->setToolTip(folderText);
    m_folder->setAccessibleName(folderText);

    connect(m_primary, &QToolButton::clicked, this, &DownloadActions::activate);
    connect(m_folder, &QToolButton::clicked, this, &DownloadActions::openFolder);
    connect(&m_controller, &DownloadController::changed, this,
            [this](const QString& ref, bool pending, const QString& message) {
                // The signal carries whatever ref the controller is handling; without this test
                // another result's progress would show here.
                if (ref == m_ref)
                    refresh(pending, message);
            });
    ui_theme::installThemeHook(this, [this] { applyTheme(); });
    refresh(false, QString());
}

DownloadActions::~DownloadActions() = default;

// Can be called again to show another result. m_ref must be set before the controller is asked,
// and the empty message drops a text that belonged to the former result. A row without
// can_download hides the whole control.
void DownloadActions::setResult(const QString& searchId, const QJsonObject& row)
{
    m_searchId = searchId;
    m_row = row;
    m_ref = row.value(QLatin1String("ref")).toString();
    setVisible(row.value(QLatin1String("can_download")).toBool(false));
    refresh(m_controller.isActive(m_ref), QString());
}

void DownloadActions::refresh(bool pending, const QString& message)
{
    // savedPath looks at the disk, so a file deleted since the last refresh puts the button back
    // to its download state.
    const QString saved = m_controller.savedPath(m_ref);
    m_primary->setEnabled(true);
    m_folder->setVisible(!saved.isEmpty());
    m_folder->setEnabled(!saved.isEmpty());
    const int p = m_controller.percent(m_ref);
    // A running download wins over a saved file, here and in the texts below.
    const int kind = pending ? 3 : !saved.isEmpty() ? 1 : 0;
    m_primary->setIcon(actionIcon(kind, themeColor(ui_theme::colors().text), devicePixelRatioF(), p));

    QString tip;
    QString name;
    if (pending) {
        const QString status = !message.isEmpty() ? message
            : p < 0                               ? QStringLiteral("准备下载中…")
                                                  : QStringLiteral("正在下载 %1%").arg(p);
        tip = status + QStringLiteral("（点击取消下载）");
        name = QStringLiteral("取消下载");
    } else if (!saved.isEmpty()) {
        tip = name = QStringLiteral("复制已下载的原文件");
    } else {
        tip = message.isEmpty() ? QStringLiteral("下载原文件") : message;
        name = QStringLiteral("下载原文件");
    }
    // The message may carry the service's error text or a saved file's name: never rendered as markup.
    m_primary->setToolTip(tip.toHtmlEscaped());
    m_primary->setAccessibleName(name);
}

// Decides by the controller's state at the moment of the click, not by the icon shown. If the
// saved file was deleted while the copy icon was up, savedPath comes back empty and the click
// starts a new download.
void DownloadActions::activate()
{
    if (m_controller.isActive(m_ref)) {
        m_controller.cancel(m_ref);
        return;
    }
    const QString saved = m_controller.savedPath(m_ref);
    if (!saved.isEmpty()) {
        copyFilesToClipboard({ saved }, false);
        QToolTip::showText(m_primary->mapToGlobal(QPoint(0, height())), QStringLiteral("文件已复制，可粘贴"), m_primary,
                           QRect(), 1500);
        return;
    }
    m_controller.start(m_searchId, m_row);
}

void DownloadActions::openFolder()
{
    const QString saved = m_controller.savedPath(m_ref);
    if (saved.isEmpty()) {
        // The file went away after the last refresh. This call hides the folder button, so the
        // explanation goes to the primary button's tooltip.
        refresh(m_controller.isActive(m_ref), QStringLiteral("文件已移动或删除，可重新下载"));
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(saved).absolutePath())))
        m_folder->setToolTip(QStringLiteral("无法打开下载文件夹，请重试"));
}

void DownloadActions::applyTheme()
{
    const ui_theme::ThemeColors& c = ui_theme::colors();
    setStyleSheet(QStringLiteral("#websiteDownloadActions QToolButton{background:%1;border:1px solid %2;border-radius:6px;"
                                 "padding:0;}#websiteDownloadActions QToolButton:hover{background:%3;}")
                      .arg(c.control, c.border, c.hover));
    // This icon depends on the theme alone and is set only here; the primary one also depends on
    // the state, so refresh redraws it.
    m_folder->setIcon(actionIcon(2, themeColor(c.text), devicePixelRatioF(), -1));
    refresh(m_controller.isActive(m_ref), QString());
}

QIcon actionIcon(int kind, const QColor& color, double devicePixelRatio, int percent)
{
    QPixmap pixmap(qRound(16 * devicePixelRatio), qRound(16 * devicePixelRatio));
    // The drawing below uses a 16 × 16 grid at any scale: at a ratio of 1.5 the pixmap has 24 × 24
    // pixels, and the ratio, set before the painter opens, scales the coordinates.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QBrush(color), kind == 4 ? 1.2 : 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (kind) {
    case 0:
        painter.drawLine(QPointF(8, 2), QPointF(8, 10));
        painter.drawLine(QPointF(4.5, 7), QPointF(8, 10.5));
        painter.drawLine(QPointF(8, 10.5), QPointF(11.5, 7));
        painter.drawPath(openPath({ { 2, 11 }, { 2, 14 }, { 14, 14 }, { 14, 11 } }));
        break;
    case 1:
        painter.drawRoundedRect(QRectF(5.5, 5.5, 8, 8), 1, 1);
        painter.drawPath(openPath({ { 10.5, 3 }, { 10.5, 2 }, { 2, 2 }, { 2, 10.5 }, { 3, 10.5 } }));
        break;
    case 2: {
        QPainterPath folder = openPath({ { 1.5, 13.5 }, { 1.5, 3 }, { 6, 3 }, { 7.5, 5 }, { 14.5, 5 }, { 14.5, 13.5 } });
        folder.closeSubpath();
        painter.drawPath(folder);
        painter.drawLine(QPointF(2, 7), QPointF(14, 7));
        break;
    }
    case 3:
        // 1440 is 90 × 16, the top of the circle; ringSpan's negative values run clockwise from
        // there.
        painter.drawArc(QRectF(1, 1, 14, 14), 1440, ringSpan(percent));
        painter.setBrush(QBrush(color));
        painter.drawRoundedRect(QRectF(5.5, 5.5, 5, 5), 0.5, 0.5);
        break;
    case 4:
        painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        painter.drawEllipse(QRectF(5, 1.5, 6, 13));
        painter.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
        break;
    default: break;
    }
    // The painter has to let go of the pixmap before the icon takes it.
    painter.end();
    return QIcon(pixmap);
}

QIcon originalSiteIcon(double devicePixelRatio)
{
    return actionIcon(4, themeColor(ui_theme::colors().text), devicePixelRatio, -1);
}

}  // namespace zoravi::website

#include "moc_download_actions.cpp"
