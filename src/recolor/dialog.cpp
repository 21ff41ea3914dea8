/*
 * Connects the parameter panel, the image view and the Session that is asked for the results. A
 * changed setting starts a short timer, whose timeout requests a preview with the settings of that
 * moment; the session's signals bring the image to the view and the state to the status row. A new
 * source image passes through onSourceChanged, which proposes a background colour and starts the
 * same timer. Loading or exporting stops the timer first, so no outdated request follows.
 * m_exporting tells an export, which locks the controls, from a preview, which does not.
 */
#include "recolor/dialog.h"

#include "recolor/comparison.h"
#include "recolor/controls.h"
#include "recolor/sample_pattern.h"
#include "recolor/session.h"
#include "ui_theme/controller.h"
#include "ui_theme/file_dialog.h"
#include "ui_theme/theme.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace zoravi::recolor {
namespace {

// Each further change within this time restarts the wait, so a quick series of changes gives one
// preview.
constexpr int debounceMs = 120;

// The words beginning with @ are placeholders that dialogStyleSheet replaces with palette colours.
// No placeholder is the beginning of another, so the order of replacement does not matter; a new
// one must keep to this.
const QString styleTemplate = QStringLiteral(
    "QDialog#recolorDialog { background: @window; color: @text; }"
    "#recolorDialog QLabel, #recolorDialog QCheckBox { color: @text; }"
    "#recolorControls { background: @panel; border-radius: 22px; }"
    "#recolorDialog QPushButton, #recolorDialog QToolButton { background: @button; color: @text; border: 1px solid "
    "@border; border-radius: 12px; padding: 6px 9px; min-height: 22px; }"
    "#recolorDialog QPushButton:hover, #recolorDialog QToolButton:hover { border-color: @accent; }"
    "#recolorDialog QPushButton:disabled { color: @muted; }"
    "#recolorDialog QPushButton#recolorExport { background: @accent; color: @highlightText; border-color: @accent; }"
    "#recolorDialog QPushButton#recolorExport:disabled { background: @button; color: @muted; border-color: @border; }"
    "#recolorDialog QToolButton { padding: 3px; }"
    "#recolorDialog QSpinBox, #recolorDialog QComboBox { background: @button; color: @text; border: 1px solid "
    "@border; border-radius: 10px; padding: 4px; min-height: 22px; }"
    "#recolorDialog QSpinBox QLineEdit { color: @text; background: @button; }"
    "#recolorDialog QComboBox QAbstractItemView { background: @panel; color: @text; selection-background-color: "
    "@accent; }"
    "#recolorDialog QSlider::groove:horizontal { background: @border; height: 4px; }"
    "#recolorDialog QSlider::handle:horizontal { background: @accent; border-radius: 6px; width: 12px; margin: -5px "
    "0; }"
    "#recolorDialog QProgressBar { background: @button; border: 0; max-height: 6px; }"
    "#recolorDialog QProgressBar::chunk { background: @accent; }"
    "#recolorSourceInfo, #recolorStatus { color: @muted; }");

QPushButton* button(const QString& text, const QString& name, QWidget* parent)
{
    auto* created = new QPushButton(text, parent);
    created->setObjectName(name);
    return created;
}

QLabel* wrappedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

QString dialogStyleSheet(const QPalette& palette)
{
    // Written as #AARRGGBB, so a translucent palette colour keeps its alpha in the sheet.
    const auto color = [&](QPalette::ColorRole role) { return palette.color(role).name(QColor::HexArgb); };
    QString sheet = styleTemplate;
    const std::pair<const char*, QPalette::ColorRole> tokens[] = {
        { "@window", QPalette::Window },     { "@panel", QPalette::Base },
        { "@button", QPalette::Button },     { "@border", QPalette::Mid },
        { "@text", QPalette::Text },         { "@muted", QPalette::PlaceholderText },
        { "@accent", QPalette::Highlight },  { "@highlightText", QPalette::HighlightedText },
    };
    for (const auto& [token, role] : tokens)
        sheet.replace(QLatin1String(token), color(role), Qt::CaseSensitive);
    // Hides the arrow buttons of spin boxes by setting their Qt property from the sheet.
    return sheet + QStringLiteral("QAbstractSpinBox { qproperty-buttonSymbols: NoButtons; }");
}

Dialog::Dialog(QWidget* parent)
    : QDialog(parent, Qt::Window)
    , m_session(new Session(this))
    , m_debounce(new QTimer(this))
{
    setObjectName(QStringLiteral("recolorDialog"));
    setWindowTitle(QStringLiteral("换底色 · Zoravi（边缘优化版 v2）"));
    // The dialog deletes itself when closed, so it has to be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(900, 560);
    resize(1220, 800);
    if (parent)
        setPalette(parent->palette());
    // The sheet holds its colours as plain text, so a new palette needs a newly built sheet as
    // well.
    ui_theme::installThemeHook(this, [this] {
        const QPalette themed = ui_theme::palette();
        setPalette(themed);
        setStyleSheet(dialogStyleSheet(themed));
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(12);

    auto* toolbar = new QHBoxLayout;
    m_open = button(QStringLiteral("打开花型图片"), QStringLiteral("recolorOpen"), this);
    m_sample = button(QStringLiteral("载入示例花型"), QStringLiteral("recolorSample"), this);
    m_export = button(QStringLiteral("导出原尺寸 PNG"), QStringLiteral("recolorExport"), this);
    // Stays off until onBusyChanged finds a working image and no running job.
    m_export->setEnabled(false);
    toolbar->addWidget(m_open);
    toolbar->addWidget(m_sample);
    toolbar->addStretch();
    toolbar->addWidget(m_export);
    layout->addLayout(toolbar);

    m_sourceInfo = wrappedLabel(QString(), this);
    m_sourceInfo->setObjectName(QStringLiteral("recolorSourceInfo"));
    // It shows a file name.
    m_sourceInfo->setTextFormat(Qt::PlainText);
    layout->addWidget(m_sourceInfo);
    auto* body = new QHBoxLayout;
    m_controls = new Controls(this);
    m_comparison = new Comparison(this);
    body->addWidget(m_controls, 0);
    body->addWidget(m_comparison, 1);
    layout->addLayout(body, 1);
    layout->addWidget(wrappedLabel(
        QStringLiteral("预览用于选色，导出重新处理原始像素。输出：8 位 sRGB PNG，保留像素尺寸、透明度与 DPI；原文件不改动。"),
        this));

    auto* statusRow = new QHBoxLayout;
    m_status = wrappedLabel(QStringLiteral("准备示例花型..."), this);
    m_status->setObjectName(QStringLiteral("recolorStatus"));
    m_status->setTextFormat(Qt::PlainText);
    statusRow->addWidget(m_status, 1);
    m_busyIndicator = new QProgressBar(this);
    // A range of 0 to 0 makes the bar show activity without a percentage.
    m_busyIndicator->setRange(0, 0);
    m_busyIndicator->setFixedWidth(110);
    m_busyIndicator->hide();
    statusRow->addWidget(m_busyIndicator);
    m_cancel = button(QStringLiteral("取消处理"), QStringLiteral("recolorCancel"), this);
    m_cancel->hide();
    statusRow->addWidget(m_cancel);
    layout->addLayout(statusRow);

    m_debounce->setSingleShot(true);
    m_debounce->setInterval(debounceMs);
    // start() on a running timer begins the interval again; the overload without arguments keeps
    // the 120 ms.
    connect(m_controls, &Controls::settingsChanged, m_debounce, qOverload<>(&QTimer::start));
    connect(m_debounce, &QTimer::timeout, this, [this] { m_session->requestPreview(m_controls->settings()); });
    connect(m_session, &Session::sourceChanged, this, &Dialog::onSourceChanged);
    connect(m_session, &Session::previewReady, m_comparison, [this](const QImage& image) {
        m_comparison->setPreview(image);
    });
    connect(m_session, &Session::statusChanged, m_status, &QLabel::setText);
    connect(m_session, &Session::busyChanged, this, &Dialog::onBusyChanged);
    connect(m_comparison, &Comparison::sourcePointPicked, this, &Dialog::onSourcePointPicked);
    connect(m_open, &QPushButton::clicked, this, &Dialog::openImage);
    connect(m_sample, &QPushButton::clicked, this, &Dialog::loadSample);
    connect(m_export, &QPushButton::clicked, this, &Dialog::exportImage);
    // The timer is stopped first, or a change still waiting would start a new preview right after
    // the cancel.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        m_debounce->stop();
        m_session->cancel();
    });

    // Runs from the event loop, after the constructor has returned, so creating the dialog does
    // not wait for the sample.
    QTimer::singleShot(0, this, &Dialog::loadSample);
}

void Dialog::openImage()
{
    const QString path = ui_theme::openFileName(this, QStringLiteral("打开换底色素材"),
                                                QStringLiteral("图片 (*.tif *.tiff *.png *.jpg *.jpeg *.bmp *.webp)"));
    if (path.isEmpty())
        return;
    // A waiting preview was meant for the old image. It is stopped only here, so leaving the file
    // dialog without a choice does not drop it.
    m_debounce->stop();
    m_session->openFile(path);
}

void Dialog::loadSample()
{
    m_debounce->stop();
    m_session->setSourceImage(samplePattern(), QStringLiteral("示例 · 蔓生花枝"));
}

void Dialog::exportImage()
{
    // A preview still waiting would only be abandoned by the export.
    m_debounce->stop();
    // completeBaseName drops only the last suffix: flower.v2.tif is offered as flower.v2_换底色.png.
    const QString proposed = QFileInfo(m_session->name()).completeBaseName() + QStringLiteral("_换底色.png");
    // exportPng refuses a name that is taken, so a question about overwriting would be misleading.
    QString path = ui_theme::saveFileName(this, QStringLiteral("另存原尺寸 8 位 sRGB PNG（保留 DPI）"), proposed,
                                          QStringLiteral("PNG 图片 (*.png)"), QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty())
        return;
    // flower becomes flower.png; another suffix is kept, and exportPng refuses it if it is not
    // png.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".png");
    // Set before the request, so that a busyChanged raised by it already locks the controls.
    m_exporting = true;
    m_session->requestExport(path, m_controls->settings());
}

void Dialog::onSourceChanged()
{
    m_comparison->setImages(m_session->display());
    const QImage& working = m_session->workingImage();
    {
        // A proposed colour is not a change of the user's settings; the preview follows through the timer below.
        const QSignalBlocker blocker(m_controls);
        m_controls->setSourceColor(defaultSourceColor(working));
    }
    // One arg call with all four texts fills the places in a single pass, so a file name
    // containing %2 is not taken for a place.
    m_sourceInfo->setText(QStringLiteral("%1　%2 × %3 像素　|　%4")
                              .arg(m_session->name(), QString::number(working.width()),
                                   QString::number(working.height()), m_session->colorNote()));
    // Needed because the blocked panel did not start the timer.
    m_debounce->start();
}

void Dialog::onBusyChanged(bool busy)
{
    // Cleared before the lines below read it, so the end of an export unlocks the controls.
    if (!busy)
        m_exporting = false;
    m_busyIndicator->setVisible(busy);
    m_cancel->setVisible(busy);
    // Previews leave the controls usable; an export locks them until it ends.
    m_controls->setEnabled(!m_exporting);
    m_open->setEnabled(!m_exporting);
    m_sample->setEnabled(!m_exporting);
    m_export->setEnabled(!busy && !m_session->workingImage().isNull());
}

void Dialog::onSourcePointPicked(const QPointF& point)
{
    if (m_exporting)
        return;
    const QImage& working = m_session->workingImage();
    if (working.isNull())
        return;
    // Maps 0 to 1 onto pixel indices: with 4 pixels, 0.5 gives 2, and 1.0, a click on the far
    // edge, is held at 3.
    const auto pixelOf = [](double normalized, int size) {
        return int(std::clamp(size * normalized, 0.0, double(size - 1)));
    };
    const int x = pixelOf(point.x(), working.width());
    const int y = pixelOf(point.y(), working.height());
    const QColor color = working.pixelColor(x, y);
    // A fully transparent pixel shows no colour to pick, and recolorImage leaves such pixels
    // alone.
    if (color.alpha() != 0)
        m_controls->setSourceColor(color);
}

}  // namespace zoravi::recolor

#include "moc_dialog.cpp"
