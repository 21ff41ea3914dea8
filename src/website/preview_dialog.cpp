/*
 * Shows one search result at a time beside the query picture. Choosing a row displays whatever
 * picture the loader has cached and asks for the large one, which arrives through the loader's
 * signal and replaces it. m_fitMode records whether the picture should follow the window size, and
 * m_fitting marks view changes made by the dialog itself, so that only the user's own zooming or
 * dragging ends the fit. Work that depends on widget sizes is put off to the next turn of the
 * event loop, after the layout has settled.
 */
#include "website/preview_dialog.h"

#include "imaging/canvas.h"
#include "ui_theme/controller.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/theme.h"
#include "ui_theme/window_style.h"
#include "website/download_actions.h"
#include "website/result_records.h"
#include "website/thumbnail_decoder.h"
#include "website/thumbnail_loader.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

namespace zoravi::website {
namespace {

const QString ReadingText = QStringLiteral("正在读取大图…");
const QString UnavailableText = QStringLiteral("大图暂不可用，请关闭后重试");
const QString NoZoomText = QStringLiteral("—");
constexpr double CornerRadius = 32.0;

QToolButton* toolButton(const QString& name, const QString& text, const QString& toolTip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setText(text);
    button->setToolTip(toolTip);
    button->setFixedSize(32, 28);
    return button;
}

QPushButton* pushButton(const QString& name, const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    // Push buttons in a QDialog are auto-default otherwise, and the Enter key would press one of
    // them.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// Builds the widgets from top to bottom and selects the first row last, because showRow() touches
// nearly all of them. The loader and the download controller are held by reference and must
// outlive the dialog.
PreviewDialog::PreviewDialog(ThumbnailLoader& loader, DownloadController& downloads, const QString& search,
                             const QJsonArray& rows, int index, const QImage& queryImage, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_loader(loader)
    , m_downloads(downloads)
    , m_searchId(search)
    , m_rows(rows)
    , m_index(index)
    , m_queryImage(queryImage)
{
    ui_theme::roundPopup(this, CornerRadius);
    ui_theme::makeFrameless(this);
    setObjectName(QStringLiteral("websitePreviewDialog"));
    // The dialog deletes itself when closed, so it has to be created with new, and a caller that
    // keeps a pointer must expect it to vanish.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("以图搜图 · 图片预览"));
    setMinimumSize(500, 360);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);

    m_titleBar = new QWidget(this);
    m_titleBar->setObjectName(QStringLiteral("websitePreviewTitleBar"));
    auto* titleLayout = new QHBoxLayout(m_titleBar);
    titleLayout->setContentsMargins(4, 0, 0, 0);
    m_titleLabel = new QLabel(m_titleBar);
    m_titleLabel->setObjectName(QStringLiteral("websitePreviewTitle"));
    // File and library names come from the service; plain text keeps markup in them from being
    // rendered.
    m_titleLabel->setTextFormat(Qt::PlainText);
    // The title takes the width it is given rather than asking for its full length. Otherwise a
    // long name would widen the window, and the shortening in refreshHeader() would have no fixed
    // width to work with.
    m_titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleLayout->addWidget(m_titleLabel, 1);
    m_maximizeButton = toolButton(QStringLiteral("websitePreviewMaximize"), QString(), QString(), m_titleBar);
    titleLayout->addWidget(m_maximizeButton);
    auto* titleClose = toolButton(QStringLiteral("websitePreviewTitleClose"), QStringLiteral("×"),
                                  QStringLiteral("关闭"), m_titleBar);
    titleLayout->addWidget(titleClose);
    layout->addWidget(m_titleBar, 0);
    m_titleBar->installEventFilter(this);
    connect(m_maximizeButton, &QToolButton::clicked, this, [this] {
        if (isFullScreen())
            showNormal();
        else
            showFullScreen();
    });
    connect(titleClose, &QToolButton::clicked, this, &QWidget::close);
    updateWindowButtons();

    auto* imageRow = new QHBoxLayout;
    m_queryLabel = new QLabel(this);
    m_queryLabel->setObjectName(QStringLiteral("websitePreviewQuery"));
    m_queryLabel->setMinimumSize(1, 1);
    m_queryLabel->setAlignment(Qt::AlignCenter);
    // The label must not take its size from its picture: refreshHeader() scales the picture to the
    // label, so the two would otherwise drive each other.
    m_queryLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_queryLabel->setToolTip(QStringLiteral("查询图片"));
    imageRow->addWidget(m_queryLabel, 1);
    m_queryScaler = new ThumbnailScaler(this);
    m_canvas = new Canvas(this);
    m_canvas->setObjectName(QStringLiteral("websitePreviewCanvas"));
    m_canvas->setMinimumSize(1, 1);
    m_canvas->setToolTip(QStringLiteral("滚轮缩放；按住鼠标左键拖动图片；双击恢复适应窗口"));
    imageRow->addWidget(m_canvas, 3);
    layout->addLayout(imageRow, 1);
    // The filter sits on the viewport, because that is the widget of a scroll area that receives
    // the mouse events.
    m_canvas->viewport()->installEventFilter(this);
    // m_zoomLabel is created further down, so no picture may be put on the canvas before then; the
    // first one comes from showRow() at the end.
    connect(m_canvas, &Canvas::zoomChanged, this,
            [this](int percent) { m_zoomLabel->setText(QString::number(percent) + QLatin1Char('%')); });
    // A view change outside m_fitting is taken as the user's, and from then on a resize leaves the
    // chosen view alone.
    connect(m_canvas, &Canvas::synchronizedViewChanged, this, [this] {
        if (!m_fitting)
            m_fitMode = false;
    });

    auto* zoomRow = new QHBoxLayout;
    m_zoomOutButton = toolButton(QStringLiteral("websitePreviewZoomOut"), QStringLiteral("−"),
                                 QStringLiteral("缩小（-）"), this);
    m_zoomInButton = toolButton(QStringLiteral("websitePreviewZoomIn"), QStringLiteral("＋"),
                                QStringLiteral("放大（+）"), this);
    m_zoomLabel = new QLabel(NoZoomText, this);
    m_zoomLabel->setObjectName(QStringLiteral("websitePreviewZoom"));
    m_zoomLabel->setMinimumWidth(48);
    m_fitButton = pushButton(QStringLiteral("websitePreviewFit"), QStringLiteral("适应窗口"), this);
    m_pixelsButton = pushButton(QStringLiteral("websitePreviewPixels"), QStringLiteral("100%"), this);
    m_pixelsButton->setToolTip(QStringLiteral("按当前预览图像素显示（1），不代表原文件分辨率"));
    // There is nothing to zoom yet; setPreviewImage() enables these controls together with the
    // first picture.
    for (QWidget* control : { static_cast<QWidget*>(m_zoomOutButton), static_cast<QWidget*>(m_zoomInButton),
                              static_cast<QWidget*>(m_fitButton), static_cast<QWidget*>(m_pixelsButton) })
        control->setEnabled(false);
    auto* hint = new QLabel(QStringLiteral("滚轮缩放 · 拖动图片 · 双击适应"), this);
    hint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    hint->setToolTip(hint->text());
    zoomRow->addWidget(m_zoomOutButton);
    zoomRow->addWidget(m_zoomInButton);
    zoomRow->addWidget(m_zoomLabel);
    zoomRow->addWidget(m_fitButton);
    zoomRow->addWidget(m_pixelsButton);
    zoomRow->addWidget(hint, 1);
    layout->addLayout(zoomRow, 0);
    connect(m_zoomOutButton, &QToolButton::clicked, this, [this] { zoomBy(-1); });
    connect(m_zoomInButton, &QToolButton::clicked, this, [this] { zoomBy(1); });
    connect(m_fitButton, &QPushButton::clicked, this, &PreviewDialog::fit);
    // Needs no test for a missing picture, unlike actualPixels(), since the button is enabled only
    // while one is shown.
    connect(m_pixelsButton, &QPushButton::clicked, this, [this] {
        m_fitMode = false;
        m_canvas->showActualPixels();
    });

    auto* navigationRow = new QHBoxLayout;
    m_previousButton = pushButton(QStringLiteral("websitePreviewPrevious"), QStringLiteral("上一张"), this);
    m_nextButton = pushButton(QStringLiteral("websitePreviewNext"), QStringLiteral("下一张"), this);
    m_originalSiteButton = pushButton(QStringLiteral("websitePreviewOriginalSite"), QStringLiteral("打开原网站"), this);
    m_downloadActions = new DownloadActions(m_downloads, this);
    m_downloadActions->hide();
    auto* closeButton = pushButton(QStringLiteral("websitePreviewClose"), QStringLiteral("关闭"), this);
    m_previousButton->setEnabled(false);
    m_nextButton->setEnabled(false);
    navigationRow->addWidget(m_previousButton, 1);
    navigationRow->addWidget(m_nextButton, 1);
    navigationRow->addWidget(m_originalSiteButton, 0);
    navigationRow->addWidget(m_downloadActions, 0);
    navigationRow->addWidget(closeButton, 1);
    layout->addLayout(navigationRow, 0);
    connect(m_previousButton, &QPushButton::clicked, this, [this] { showRow(m_index - 1); });
    connect(m_nextButton, &QPushButton::clicked, this, [this] { showRow(m_index + 1); });
    connect(m_originalSiteButton, &QPushButton::clicked, this, &PreviewDialog::openOriginalSite);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

    // The window context makes a key work whichever child of the dialog has the focus.
    const auto shortcut = [this](const QKeySequence& keys, auto action) {
        auto* item = new QShortcut(keys, this);
        item->setContext(Qt::WindowShortcut);
        connect(item, &QShortcut::activated, this, action);
    };
    shortcut(QKeySequence(Qt::Key_Left), [this] { showRow(m_index - 1); });
    shortcut(QKeySequence(Qt::Key_Right), [this] { showRow(m_index + 1); });
    shortcut(QKeySequence(Qt::Key_Escape), [this] { close(); });
    // On many keyboards "+" needs Shift on the "=" key, so the unshifted key zooms in as well.
    for (const char* key : { "+", "=" })
        shortcut(QKeySequence(QLatin1String(key), QKeySequence::NativeText), [this] { zoomBy(1); });
    shortcut(QKeySequence(QStringLiteral("-"), QKeySequence::NativeText), [this] { zoomBy(-1); });
    for (const char* key : { "F", "0" })
        shortcut(QKeySequence(QLatin1String(key), QKeySequence::NativeText), [this] { fit(); });
    shortcut(QKeySequence(QStringLiteral("1"), QKeySequence::NativeText), [this] { actualPixels(); });

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("websitePreviewStatus"));
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setWordWrap(true);
    layout->addWidget(m_statusLabel, 0);

    // Connected before the first showRow(), because the loader may answer from memory while the
    // request call is still running.
    connect(&m_loader, &ThumbnailLoader::ready, this, &PreviewDialog::previewReady);
    ui_theme::installThemeHook(this, [this] { applyStyle(); });

    // An index outside the list is moved to the nearest row: with 5 rows, 9 becomes 4 and -2
    // becomes 0. An empty list selects nothing, and the range tests elsewhere cover that case.
    if (!m_rows.isEmpty())
        showRow(std::clamp(index, 0, int(m_rows.size()) - 1));
}

PreviewDialog::~PreviewDialog() = default;

// Empty when no row is selected. previewReady() compares against it to recognise pictures for the
// row on screen.
QString PreviewDialog::currentRef() const
{
    if (m_index < 0 || m_index >= m_rows.size())
        return QString();
    return m_rows.at(m_index).toObject().value(QLatin1StringView("ref")).toString();
}

// Ignores positions outside the list, so the arrow keys stop at both ends instead of wrapping
// round. The index is set first, since currentRef() and the answer to the request depend on it.
void PreviewDialog::showRow(int i)
{
    if (i < 0 || i >= m_rows.size())
        return;
    m_index = i;
    // Each newly chosen result starts fitted, whatever zoom the previous one had.
    m_fitMode = true;
    const QJsonObject row = m_rows.at(i).toObject();
    const QString ref = currentRef();

    m_originalSiteButton->setVisible(canOpenOriginalSite(row));
    // The first of 5 rows reads "1 / 5 · name · library". Name and library are filled in together
    // and last, so a "%4" inside a name is not replaced.
    m_caption = QStringLiteral("%1 / %2 · %3 · %4")
                    .arg(i + 1)
                    .arg(m_rows.size())
                    .arg(row.value(QLatin1StringView("name")).toString(),
                         row.value(QLatin1StringView("library_name")).toString());
    m_titleLabel->setToolTip(m_caption.toHtmlEscaped());
    m_previousButton->setEnabled(i > 0);
    m_nextButton->setEnabled(i + 1 < m_rows.size());
    m_downloadActions->setResult(m_searchId, row);

    // The large picture is preferred, and a small one bridges the wait. If neither is cached, the
    // null image clears the canvas, so the previous result does not stay under the new title.
    QImage image = m_loader.cached(ref, true);
    if (image.isNull())
        image = m_loader.cached(ref, false);
    setPreviewImage(image);
    // Must come before the request: an answer from memory clears this text within the call, and
    // setting it afterwards would leave "reading" on screen for good.
    m_statusLabel->setText(ReadingText);
    refreshHeader();
    // May answer before it returns, from memory.
    m_loader.request(m_searchId, row, true, false);
}

// The loader's signal also brings small pictures and other results, for example one the user has
// already left; those are ignored. When the large picture fails, the small one stays and only the
// status text changes.
void PreviewDialog::previewReady(const QString& ref, bool large, const QImage& image)
{
    if (!large || ref != currentRef())
        return;
    if (!image.isNull())
        setPreviewImage(image);
    m_statusLabel->setText(image.isNull() ? UnavailableText : QString());
}

// Replaces the picture and either fits it or keeps the part the user is looking at. Keeping
// matters when the large version arrives after the user has already zoomed into the small one.
void PreviewDialog::setPreviewImage(const QImage& image)
{
    // The old view has to be measured before setImage() replaces the picture it refers to.
    const QRectF extent = m_canvas->repeatExtent();
    const QWidget* view = m_canvas->viewport();
    const QPointF centre = m_canvas->mapToScene(QPoint((view->width() - 1) / 2, (view->height() - 1) / 2));
    const double zoom = m_canvas->relativeZoom();
    const bool keepView = !m_fitMode && extent.width() > 0 && extent.height() > 0 && !image.isNull();
    QPointF anchor;
    if (keepView)
        anchor = QPointF((centre.x() - extent.left()) / extent.width(), (centre.y() - extent.top()) / extent.height());

    const bool wasFitting = m_fitting;
    m_fitting = true;
    // Restores the earlier value rather than false, so a call nested in another fitting step does
    // not end that step's protection. It also runs on every way out of the function.
    const auto restore = qScopeGuard([this, wasFitting] { m_fitting = wasFitting; });

    m_previewImage = image;
    m_canvas->setImage(image, QImage(), nullptr);
    if (keepView)
        m_canvas->applySynchronizedView(extent.width() * zoom / image.width(), anchor, QPointF(0.5, 0.5));
    else if (!image.isNull())
        m_canvas->fitToWindow();

    const bool shown = !image.isNull();
    m_fitButton->setEnabled(shown);
    m_pixelsButton->setEnabled(shown);
    m_zoomInButton->setEnabled(shown);
    m_zoomOutButton->setEnabled(shown);
    if (!shown)
        m_zoomLabel->setText(NoZoomText);
}

// Turns the fit mode back on, so later resizes fit again through schedulePlacement(). m_fitting
// keeps the canvas signal caused by this call from switching it off at once.
void PreviewDialog::fit()
{
    m_fitMode = true;
    const bool wasFitting = m_fitting;
    m_fitting = true;
    const auto restore = qScopeGuard([this, wasFitting] { m_fitting = wasFitting; });
    m_canvas->fitToWindow();
}

// A direction of 1 zooms in and -1 zooms out. The keyboard shortcuts get here even while the
// buttons are disabled, hence the test for a picture.
void PreviewDialog::zoomBy(int direction)
{
    if (m_previewImage.isNull())
        return;
    m_fitMode = false;
    m_canvas->zoomStep(direction);
}

void PreviewDialog::actualPixels()
{
    if (m_previewImage.isNull())
        return;
    m_fitMode = false;
    m_canvas->showActualPixels();
}

void PreviewDialog::openOriginalSite()
{
    if (m_index < 0 || m_index >= m_rows.size())
        return;
    // The row is read and tested again at the click, and the button goes along as the widget
    // beside which the answer can be shown.
    const QJsonObject row = m_rows.at(m_index).toObject();
    if (canOpenOriginalSite(row))
        emit sourceRequested(m_searchId, row, m_originalSiteButton);
}

// Fits the query picture and the title to the current widths, so it has to run after the layout
// has placed the labels.
void PreviewDialog::refreshHeader()
{
    if (!m_canvas)
        return;
    if (m_queryImage.isNull()) {
        m_queryLabel->clear();
    } else {
        // The query picture may be large: it is scaled on the scaler's pool, never on the GUI thread, and only
        // when the label's device size changed.
        const double ratio = devicePixelRatioF();
        // Works in device pixels: a label of 300 by 400 at a ratio of 1.5 asks for 450 by 600.
        const QSize target(int(std::lround(m_queryLabel->width() * ratio)),
                           int(std::lround(m_queryLabel->height() * ratio)));
        if (target != m_queryTarget) {
            // Stored before the scaling is done, so further calls at the same size do not queue
            // the same work again.
            m_queryTarget = target;
            m_queryScaler->scale(m_queryImage, target, [this, ratio](QImage scaled) {
                QPixmap pixmap = QPixmap::fromImage(std::move(scaled));
                // Uses the ratio the picture was scaled for, which makes 450 device pixels occupy
                // 300 logical ones again.
                pixmap.setDevicePixelRatio(ratio);
                m_queryLabel->setPixmap(pixmap);
            });
        }
    }
    // Cutting in the middle keeps the position at the start and the library name at the end
    // readable.
    m_titleLabel->setText(
        QFontMetrics(m_titleLabel->font()).elidedText(m_caption, Qt::ElideMiddle, m_titleLabel->width()));
}

// The symbol follows both large states, but the tool tip follows full screen alone, because that
// is what the button switches. A window that is merely maximized therefore still offers full
// screen.
void PreviewDialog::updateWindowButtons()
{
    const bool full = isFullScreen();
    const bool large = full || isMaximized();
    m_maximizeButton->setText(large ? QStringLiteral("❐") : QStringLiteral("□"));
    m_maximizeButton->setToolTip(full ? QStringLiteral("还原") : QStringLiteral("全屏"));
    // A window that fills the screen has square corners, so the corner overlay is hidden;
    // paintEvent() drops its radius under the same condition.
    if (auto* corners = findChild<QWidget*>(QStringLiteral("roundedPopupCorners"), Qt::FindDirectChildrenOnly))
        corners->setVisible(!large);
    update();
}

void PreviewDialog::applyStyle()
{
    const ui_theme::ThemeColors& c = ui_theme::colors();
    setPalette(ui_theme::palette());
    // The dialog's own background stays transparent, because paintEvent() draws the rounded panel
    // and a style sheet fill would cover the corners.
    setStyleSheet(QStringLiteral("#websitePreviewDialog{background:transparent;border:0;}"
                                 "#websitePreviewDialog QLabel{color:%1;background:transparent;}"
                                 "#websitePreviewDialog QPushButton,#websitePreviewDialog QToolButton{color:%1;"
                                 "background:%2;border:1px solid %3;border-radius:10px;padding:7px;}"
                                 "#websitePreviewDialog QToolButton{padding:2px;font-size:16px;}"
                                 "#websitePreviewDialog QPushButton:hover,"
                                 "#websitePreviewDialog QToolButton:hover{background:%4;}")
                      .arg(c.text, c.control, c.border, c.hover));
    update();
}

void PreviewDialog::paintEvent(QPaintEvent*)
{
    const ui_theme::ThemeColors& c = ui_theme::colors();
    const double r = isMaximized() || isFullScreen() ? 0.0 : CornerRadius;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor window = QColor::fromString(c.window);
    // The theme colour may carry transparency; the base under the panel is made fully opaque.
    window.setAlpha(255);
    painter.setPen(QColor::fromString(c.border));
    painter.setBrush(window);
    // The inset of half a pixel puts the one pixel wide border in the middle of a pixel row, so it
    // is drawn sharp.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromString(c.panel));
    // Drawn one pixel further in than the edge, so the panel colour leaves the border line
    // visible.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1.0, 1.0, -1.0, -1.0), r, r);
}

// Waits for the event loop, since label and viewport sizes are not final during a show or resize
// event. The timer is bound to the dialog and does not fire once that is gone.
void PreviewDialog::schedulePlacement()
{
    QTimer::singleShot(0, this, [this] {
        updateWindowButtons();
        refreshHeader();
        if (m_fitMode)
            fit();
    });
}

void PreviewDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Size and position are set on the first showing only, so showing the dialog again keeps what
    // the user has arranged.
    if (!m_placed) {
        m_placed = true;
        // The parent's window decides the screen, so the preview opens where the user is working.
        const QWidget* anchor = parentWidget() ? parentWidget()->window() : this;
        if (const QScreen* screen = anchor->screen()) {
            const QRect area = screen->availableGeometry();
            // Takes 80 percent of the width and 90 percent of the height, at least the minimum
            // size, but 32 pixels less than the free area at most. An area of 1920 by 1040 gives
            // 1536 by 936, placed 192 from its left and 52 from its top.
            const int w = std::min(std::max(int(std::lround(0.8 * area.width())), minimumWidth()), area.width() - 32);
            const int h =
                std::min(std::max(int(std::lround(0.9 * area.height())), minimumHeight()), area.height() - 32);
            resize(w, h);
            move(area.topLeft() + QPoint((area.width() - w) / 2, (area.height() - h) / 2));
        }
    }
    // The native frame colours are a Windows frame attribute; this platform draws no native frame here.
    schedulePlacement();
}

void PreviewDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // The test covers a resize that arrives before the constructor has created the canvas.
    if (m_canvas)
        schedulePlacement();
}

void PreviewDialog::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // State changes can also come from the window system rather than the button, so the symbol and
    // corners are refreshed here for both.
    if (event->type() == QEvent::WindowStateChange && m_maximizeButton)
        updateWindowButtons();
}

bool PreviewDialog::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
    // The frameless hit tests are answered by the title bar's press handling (eventFilter) on this platform.
    return QWidget::nativeEvent(eventType, message, result);
}

// Handles a double click on the canvas and a press on the title bar; everything else goes on to
// QDialog.
bool PreviewDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (m_canvas && watched == m_canvas->viewport() && event->type() == QEvent::MouseButtonDblClick
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        fit();
        // Swallows the double click, so the canvas does not react to it as well.
        return true;
    }
    // A full-screen window is not dragged. If the window system declines the move, the press
    // continues on its normal way.
    if (watched == m_titleBar && event->type() == QEvent::MouseButtonPress
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !isFullScreen()) {
        // The title bar moves the window: the frameless window has no caption of the window system.
        if (QWindow* handle = windowHandle(); handle && handle->startSystemMove())
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace zoravi::website

#include "moc_preview_dialog.cpp"
