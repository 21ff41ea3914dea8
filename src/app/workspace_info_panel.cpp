/*
 * Builds a column of labels that are kept current from two directions. Canvas signals and status
 * bar messages reach the panel's show methods, wired by installWorkspaceInfoPanel, while the file
 * name and source details are written through the WorkspaceInfoLabels it returns. The zoom label
 * is in both sets: showZoom writes it, and the returned struct also points to it. That struct
 * holds bare pointers, which are good only as long as the panel lives.
 */
#include "app/workspace_info_panel.h"

#include "imaging/canvas.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QVBoxLayout>

#include <cmath>

namespace zoravi {

namespace {

constexpr int fileNameWidth = 300;
constexpr int statusMessageMaxHeight = 48;

QLabel* infoLabel(const char* name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    // File names and messages may contain characters such as <; plain text shows them as they are
    // instead of as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // A long text must not widen the panel.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

}  // namespace

void WorkspaceInfoLabels::setFileName(const QString& text) const
{
    if (!fileLabel)
        return;
    fileLabel->setText(QFontMetrics(fileLabel->font()).elidedText(text, Qt::ElideMiddle, fileNameWidth));
    fileLabel->setMaximumWidth(fileNameWidth);
}

void WorkspaceInfoLabels::setSourceInfo(QSize pixelSize, double exactDpi) const
{
    if (!sourceInfoLabel)
        return;
    // A default QSize is -1 × -1 and clears the label, while 0 × 0 still counts as a size and is
    // shown.
    if (pixelSize.width() < 0 || pixelSize.height() < 0) {
        sourceInfoLabel->clear();
        return;
    }
    QString text = QStringLiteral("原图：%1 × %2").arg(pixelSize.width()).arg(pixelSize.height());
    const long dpi = std::lround(exactDpi);
    if (dpi < 1) {
        text += QStringLiteral("　分辨率：未标记");
    } else {
        // Sizes from the exact resolution: 10 px/cm is 25.4 dpi, shown as 25.
        const double millimetresPerPixel = 25.4 / exactDpi;
        // At 25.4 dpi, 1000 px come out as 1000 mm; dividing by the rounded 25 would give 1016.
        text += QStringLiteral("　尺寸：%1 × %2 mm")
                    .arg(std::lround(pixelSize.width() * millimetresPerPixel))
                    .arg(std::lround(pixelSize.height() * millimetresPerPixel));
        text += QStringLiteral("　分辨率：%1 DPI").arg(dpi);
    }
    // Each ideographic space (U+3000) put in above as a separator becomes a line break: three
    // lines with a resolution, two without.
    sourceInfoLabel->setText(text.replace(QChar(0x3000), QLatin1Char('\n')));
}

WorkspaceInfoPanel::WorkspaceInfoPanel(QLabel* heading, QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("workspaceInfoPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(4);
    if (heading) {
        heading->setStyleSheet(QStringLiteral("font-size:15px;"));
        heading->setWordWrap(true);
        layout->addWidget(heading);
    }
    m_file = infoLabel("fileLabel", this);
    m_sourceInfo = infoLabel("sourceInfoLabel", this);
    m_fullImageStatus = infoLabel("fullImageStatusLabel", this);
    // Undoes infoLabel's wrapping and free shrinking: this short text shares a row with the zoom
    // label, which takes the rest of the width.
    m_fullImageStatus->setWordWrap(false);
    m_fullImageStatus->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    m_fullImageStatus->hide();
    m_zoom = infoLabel("zoomLabel", this);
    m_statusMessage = infoLabel("workspaceStatusMessage", this);
    m_statusMessage->setMaximumHeight(statusMessageMaxHeight);
    m_statusMessage->hide();

    layout->addWidget(m_file);
    layout->addWidget(m_sourceInfo);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_fullImageStatus);
    row->addWidget(m_zoom, 1);
    layout->addLayout(row);
    layout->addWidget(m_statusMessage);
}

WorkspaceInfoLabels WorkspaceInfoPanel::labels() const
{
    // The order must match the fields of WorkspaceInfoLabels; all three are QLabel pointers, so a
    // swap would still compile.
    return { m_file, m_sourceInfo, m_zoom };
}

// percent is used only in state 1. State 3 and the default show the same text and differ only in
// the tooltip.
void WorkspaceInfoPanel::showFullImageStatus(int state, int percent)
{
    if (state == 0) {
        m_fullImageStatus->hide();
        return;
    }
    switch (state) {
    case 1:
        m_fullImageStatus->setText(QStringLiteral("高清 %1%").arg(percent));
        m_fullImageStatus->setToolTip(QStringLiteral("正在后台加载全部原像素，当前区域优先读取"));
        break;
    case 2:
        m_fullImageStatus->setText(QStringLiteral("全图高清"));
        m_fullImageStatus->setToolTip(QStringLiteral("全部原像素已就绪"));
        break;
    case 3:
        m_fullImageStatus->setText(QStringLiteral("分块高清"));
        m_fullImageStatus->setToolTip(QStringLiteral("当前内存预算不足，仍可按需查看原像素"));
        break;
    default:
        m_fullImageStatus->setText(QStringLiteral("分块高清"));
        m_fullImageStatus->setToolTip(QStringLiteral("全图加载未完成，已保留按需读取；原文件未改动"));
        break;
    }
    m_fullImageStatus->show();
}

void WorkspaceInfoPanel::showZoom(int percent)
{
    m_zoom->setText(QStringLiteral("预览缩放：%1%").arg(percent));
}

void WorkspaceInfoPanel::showStatusMessage(const QString& message)
{
    m_statusMessage->setText(message);
    m_statusMessage->setToolTip(message);
    m_statusMessage->setVisible(!message.isEmpty());
}

WorkspaceInfoLabels installWorkspaceInfoPanel(QMainWindow* window, QWidget* host, Canvas* canvas, QLabel* heading)
{
    auto* panel = new WorkspaceInfoPanel(heading, host);
    if (auto* layout = qobject_cast<QBoxLayout*>(host->layout()))
        layout->addWidget(panel);
    // The panel is the context object, so the connection ends with it and the lambda can't run on
    // a deleted panel.
    QObject::connect(canvas, &Canvas::fullImageStatusChanged, panel,
                     [panel](ResidentState state, int percent) { panel->showFullImageStatus(int(state), percent); });
    QObject::connect(canvas, &Canvas::zoomChanged, panel, &WorkspaceInfoPanel::showZoom);
    panel->mirrorStatusBar(window->statusBar());
    return panel->labels();
}

void WorkspaceInfoPanel::mirrorStatusBar(QStatusBar* bar)
{
    connect(bar, &QStatusBar::messageChanged, this, &WorkspaceInfoPanel::showStatusMessage);
    // messageChanged reports only later changes, so a message already on the bar has to be fetched
    // by hand.
    showStatusMessage(bar->currentMessage());
    bar->setSizeGripEnabled(false);
    bar->hide();
}

}  // namespace zoravi

#include "moc_workspace_info_panel.cpp"
