// The window half of the details popup: widgets, placement beside the card, closing on outside presses, painting
// and the receive-folder buttons. What it shows is in transfer_details_content.cpp.
#include "transfer/panel/transfer_details.h"

#include "gallery/folder_opening.h"
#include "transfer/engine/controller.h"
#include "transfer/panel/completion_tab.h"
#include "transfer/panel/conversation.h"
#include "transfer/panel/peer_tabs.h"
#include "transfer/panel/upload_buttons.h"
#include "transfer/panel/viewed_store.h"
#include "ui_theme/controller.h"
#include "ui_theme/file_dialog.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/style_values.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zoravi::transfer {
namespace {

// The opening size and also the upper limit in reposition(), which shrinks the popup when the
// space is smaller.
constexpr int popupWidth = 660;
constexpr int popupHeight = 720;
constexpr int screenMargin = 8;
// From this much available height on, reposition() uses the wide margins and shows the progress
// text.
constexpr int roomyHeight = 590;
constexpr double cornerRadius = 22;

}  // namespace

// Builds the widgets from top to bottom and then fills them with refresh(). buildHeader() has to
// run before the later connects, because it creates the accept-all box.
TransferDetails::TransferDetails(Controller& controller, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint)
    , m_controller(controller)
    , m_viewed(std::make_unique<ViewedStore>())
{
    setObjectName(QStringLiteral("transferDetailsPopup"));
    setWindowTitle(QStringLiteral("文件传输详情"));
    ui_theme::roundPopup(this, cornerRadius);
    setAcceptDrops(true);
    resize(popupWidth, popupHeight);
    // Installed on the application, since presses outside the popup and moves of the main window
    // are delivered to other widgets. eventFilter() therefore sees the events of the whole program
    // and has to leave early.
    QCoreApplication::instance()->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(10);
    buildHeader(layout);

    m_conversation = new Conversation(m_controller, this);
    layout->addWidget(m_conversation, 1);
    connect(m_conversation, &Conversation::openRequested, this, [this](const QString& path) {
        // Hidden before the signal, so whoever opens the file runs with the popup already out of
        // the way.
        hide();
        emit openFileRequested(path);
    });

    m_uploadButtons = new UploadButtons(this);
    connect(m_uploadButtons, &UploadButtons::choosePaths, this, &TransferDetails::choosePaths);
    layout->addWidget(m_uploadButtons);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    m_openFolder = new QPushButton(QStringLiteral("打开接收位置"), this);
    m_openFolder->setObjectName(QStringLiteral("transferOpenReceiveFolder"));
    m_changeFolder = new QPushButton(QStringLiteral("更改接收位置"), this);
    m_changeFolder->setObjectName(QStringLiteral("transferChangeReceiveFolder"));
    m_cancelPreparation = new QPushButton(QStringLiteral("取消准备"), this);
    m_cancelPreparation->setObjectName(QStringLiteral("transferCancelPacking"));
    m_cancelPreparation->setEnabled(false);
    // The equal stretch gives the three buttons the same share of the row.
    for (QPushButton* button : {m_openFolder, m_changeFolder, m_cancelPreparation}) {
        button->setMinimumHeight(34);
        actions->addWidget(button, 1);
    }
    layout->addLayout(actions);
    connect(m_openFolder, &QPushButton::clicked, this, &TransferDetails::openReceiveFolder);
    connect(m_changeFolder, &QPushButton::clicked, this, &TransferDetails::changeReceiveFolder);
    connect(m_cancelPreparation, &QPushButton::clicked, this, &TransferDetails::cancelPacking);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("transferPanelStatus"));
    m_status->setWordWrap(true);
    // Plain text shows characters such as < as they are instead of reading them as markup.
    m_status->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status);

    connect(m_acceptAllBox, &QCheckBox::toggled, this, &TransferDetails::switchToggled);
    connect(&m_controller, &Controller::changed, this, &TransferDetails::refresh);

    ui_theme::installThemeHook(this, [this] {
        setPalette(ui_theme::palette());
        // The popup's own background is transparent because paintEvent() draws it with rounded
        // corners; an opaque one would fill the corners.
        setStyleSheet(ui_theme::styleSheet() + QStringLiteral("#transferDetailsPopup{background:transparent;}"));
        update();
    });
    ui_theme::website::refreshRoles(this);
    refresh();
}

// Defined here, where viewed_store.h is included, because deleting the ViewedStore needs its
// complete type.
TransferDetails::~TransferDetails() = default;

// Adds the title row, the progress display, the accept-all box and the three view tabs to the
// given layout. The widgets belong to the popup, and the layout just arranges them.
void TransferDetails::buildHeader(QVBoxLayout* layout)
{
    auto* header = new QHBoxLayout;
    m_title = new QLabel(QStringLiteral("请选择一台电脑"), this);
    m_title->setObjectName(QStringLiteral("transferDetailsTitle"));
    m_title->setStyleSheet(QStringLiteral("font-size:17px;font-weight:600;"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    header->addWidget(m_title, 1);
    m_peerTabs = new PeerTabs(this);
    // Title and peer tabs have the same stretch; while the tabs are hidden they take no space and
    // the title gets their share.
    m_peerTabs->hide();
    header->addWidget(m_peerTabs, 1);
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("transferCloseDetails"));
    close->setText(QStringLiteral("\u00d7"));
    close->setToolTip(QStringLiteral("关闭详情，传输继续"));
    close->setFixedSize(30, 30);
    close->setStyleSheet(QStringLiteral("QToolButton#transferCloseDetails{padding:0;font-size:20px;}"));
    header->addWidget(close, 0);
    connect(close, &QToolButton::clicked, this, &QWidget::close);
    layout->addLayout(header);

    m_progressText = new QLabel(this);
    m_progressText->setObjectName(QStringLiteral("transferDetailsProgressText"));
    m_progressText->setWordWrap(true);
    layout->addWidget(m_progressText);

    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("transferDetailsProgress"));
    m_progressBar->setRange(0, 100);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(6);
    // The colours are read inside the hook, so running it again picks up the theme current at that
    // time.
    ui_theme::installThemeHook(m_progressBar, [bar = m_progressBar] {
        const ui_theme::ThemeColors& colors = ui_theme::colors();
        bar->setStyleSheet(QStringLiteral("QProgressBar{background:%1;border:0;border-radius:3px;}"
                                          "QProgressBar::chunk{background:%2;border-radius:3px;}")
                               .arg(colors.control, colors.accent));
    });
    layout->addWidget(m_progressBar);

    m_acceptAllBox = new QCheckBox(QStringLiteral("全部接受此电脑的文件"), this);
    m_acceptAllBox->setObjectName(QStringLiteral("transferAcceptAll"));
    layout->addWidget(m_acceptAllBox, 0, Qt::AlignLeft);

    auto* tabs = new QHBoxLayout;
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    m_activeTab = new QPushButton(QStringLiteral("传输中"), this);
    m_activeTab->setObjectName(QStringLiteral("transferActiveTab"));
    m_receivedTab = new CompletionTab(QStringLiteral("已接收完成"), this);
    m_receivedTab->setObjectName(QStringLiteral("transferReceivedTab"));
    m_sentTab = new CompletionTab(QStringLiteral("已发送完成"), this);
    m_sentTab->setObjectName(QStringLiteral("transferSentTab"));
    // The casts give the braced list a single element type; without them the loop does not
    // compile.
    for (QPushButton* tab : {m_activeTab, static_cast<QPushButton*>(m_receivedTab), static_cast<QPushButton*>(m_sentTab)}) {
        tab->setCheckable(true);
        tab->setMinimumHeight(32);
        group->addButton(tab);
        tabs->addWidget(tab, 1);
    }
    layout->addLayout(tabs);
    // The tabs use clicked, which setChecked() does not emit, so checking a tab from code does not
    // call these handlers.
    connect(m_activeTab, &QPushButton::clicked, this, &TransferDetails::showActiveView);
    connect(m_receivedTab, &QPushButton::clicked, this, [this] { showView(1, true); });
    connect(m_sentTab, &QPushButton::clicked, this, [this] { showView(2, true); });
    connect(m_peerTabs, &QTabBar::currentChanged, this, [this](int index) {
        // Unlike clicked, currentChanged also fires when code adds, selects or removes tabs, and
        // it passes -1 once no tab is left.
        if (index >= 0)
            emit peerRequested(m_peerTabs->tabData(index).toString());
    });
}

// Finds the free rectangle from the screen, narrowed by the workspace card or main window, fits
// margins and size to it, then places the popup beside the anchor. Without an anchor or main
// window it does nothing.
void TransferDetails::reposition()
{
    if (m_placing || !m_anchor || !m_mainWindow)
        return;
    // Blocks a nested call while the layout changes, resize and move below send their events. Each
    // return after this point has to clear the flag again.
    m_placing = true;
    QRect bounds = m_mainWindow->screen()->availableGeometry().adjusted(screenMargin, screenMargin, -screenMargin,
                                                                         -screenMargin);
    // The card is preferred, then a main window at least 600 wide. With neither, the screen alone
    // sets the limits.
    QWidget* reference = m_card ? m_card.data() : (m_mainWindow->width() >= 600 ? m_mainWindow.data() : nullptr);
    // A card too narrow for the popup's minimum width plus both margins, or lower than 360, gives
    // way to the main window, here whatever that window's width.
    if (reference
        && (reference->width() < minimumSizeHint().width() + 2 * screenMargin || reference->height() < 360))
        reference = m_mainWindow;
    if (reference) {
        const QRect global(reference->mapToGlobal(QPoint(0, 0)), reference->size());
        // Intersecting with the screen leaves just the visible part of a window that hangs over
        // the edge. A reference 1000 wide at x = 100 leaves 984 pixels from x = 108.
        bounds &= global.adjusted(screenMargin, screenMargin, -screenMargin, -screenMargin);
    }
    // No usable overlap, for instance with the window dragged almost off the screen; the popup
    // keeps its present geometry.
    if (bounds.right() < bounds.left() || bounds.bottom() < bounds.top()) {
        m_placing = false;
        return;
    }

    const bool roomy = bounds.height() >= roomyHeight;
    auto* box = static_cast<QVBoxLayout*>(layout());
    box->setSpacing(roomy ? 10 : 5);
    if (roomy)
        box->setContentsMargins(18, 16, 18, 16);
    else
        box->setContentsMargins(12, 12, 12, 12);
    m_progressText->setVisible(roomy);
    // Applies the new margins and the label's visibility at once; otherwise the resize below could
    // still be held to the old minimum size.
    box->activate();

    resize(std::min(bounds.width(), popupWidth), std::min(bounds.height(), popupHeight));
    // The wish is 10 pixels to the right of the anchor, level with its top.
    const QPoint wanted = m_anchor->mapToGlobal(QPoint(m_anchor->width() + 10, 0));
    // Keeps the popup inside the span: low 108, span 984 and size 660 give high 432, so a wanted
    // 900 becomes 432. A popup as large as the span or larger sits at low, which also spares
    // std::clamp an upper bound below the lower one.
    auto place = [](int want, int low, int span, int size) {
        const int high = low + span - size;
        return high <= low ? low : std::clamp(want, low, high);
    };
    // Uses the actual width() and height(), since the minimum size can make the popup larger than
    // was asked for.
    move(place(wanted.x(), bounds.left(), bounds.width(), width()),
         place(wanted.y(), bounds.top(), bounds.height(), height()));
    m_placing = false;
}

void TransferDetails::showBeside(QWidget* anchor)
{
    m_anchor = anchor;
    m_mainWindow = anchor ? anchor->window() : nullptr;
    // May find nothing; reposition() then falls back to the main window or the screen.
    m_card = m_mainWindow ? m_mainWindow->findChild<QWidget*>(QStringLiteral("workspaceCard")) : nullptr;
    reposition();
    show();
    // The first call puts the popup in place before it appears. The second repeats the work after
    // showing, when styles and layout are settled and sizes may differ.
    reposition();
    raise();
    activateWindow();
}

// Watches and passes on: each path ends in the base class's result, so the press that closes the
// popup still reaches the widget under it.
bool TransferDetails::eventFilter(QObject* watched, QEvent* event)
{
    // The type check guards the cast below, as the application filter also receives events of
    // objects that are not widgets.
    if (!isVisible() || !watched->isWidgetType())
        return QDialog::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        // A press the anchor ignores reaches its ancestors as well; it is still a press on the anchor.
        const bool onAnchor = m_anchor
            && (widget == m_anchor || m_anchor->isAncestorOf(widget)
                || m_anchor->rect().contains(m_anchor->mapFromGlobal(global)));
        // Hides for presses in the main window alone, so other windows and the popup's own widgets
        // do not close it, nor does a press while a modal dialog is open. A press on the anchor is
        // left to the anchor.
        if (!onAnchor && m_mainWindow && widget->window() == m_mainWindow && !QApplication::activeModalWidget()
            && !frameGeometry().contains(global))
            hide();
        break;
    }
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowStateChange:
        if (widget == m_mainWindow || (m_card && widget == m_card)) {
            // The filter runs before the widget has handled the event, so its contents are not
            // laid out yet. The zero timer places the popup afterwards, by which time it may have
            // been hidden.
            QTimer::singleShot(0, this, [this] {
                if (isVisible())
                    reposition();
            });
        }
        break;
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}

void TransferDetails::setDropHighlighted(bool on)
{
    m_dropHighlighted = on;
    setProperty("dropHighlighted", on);
    // Schedules a repaint, because paintEvent() draws the highlight frame from the member set
    // above.
    update();
}

// Paints in layers: border with the theme background, the panel colour over it, and the drop frame
// on top.
void TransferDetails::paintEvent(QPaintEvent*)
{
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    painter.setPen(QPen(QColor::fromString(colors.border), 1.0));
    painter.setBrush(ui_theme::website::brush(ui_theme::website::token("--custom-bg-color"), size()));
    // The half-pixel inset centres the 1-pixel border line on the outermost pixels, so it is
    // neither clipped nor blurred along straight edges.
    painter.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromString(colors.panel));
    // Inset by the border's width so that the border stays visible; a translucent panel colour
    // lets the background show through.
    painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), cornerRadius, cornerRadius);
    if (m_dropHighlighted) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor::fromString(colors.accentBorder), 3.0));
        // A 3-pixel line centred 2 pixels in covers 0.5 to 3.5 pixels from the edge and so stays
        // inside the popup.
        painter.drawRoundedRect(area.adjusted(2, 2, -2, -2), cornerRadius - 1, cornerRadius - 1);
    }
}

void TransferDetails::openReceiveFolder()
{
    const QString folder = m_controller.receiveDirectory();
    // The receive folder may not exist yet, so it is created before opening; for an existing
    // folder this changes nothing.
    QDir().mkpath(folder);
    openFolderOrSay(this, folder);
}

void TransferDetails::changeReceiveFolder()
{
    const QString chosen = ui_theme::existingFolder(this, QStringLiteral("选择接收文件夹"),
                                                    m_controller.receiveDirectory());
    // An empty result means the dialog was cancelled, and the present receive folder stays.
    if (!chosen.isEmpty())
        m_controller.setReceiveDirectory(chosen);
}

}  // namespace zoravi::transfer

#include "moc_transfer_details.cpp"
