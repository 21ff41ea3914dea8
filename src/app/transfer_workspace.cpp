#include "app/transfer_workspace.h"

#include "account/session.h"
#include "app/main_window.h"
#include "app/transfer_path_chooser.h"
#include "app/workflow_categories.h"
#include "app/workflow_nav.h"
#include "transfer/engine/controller.h"
#include "transfer/panel/transfer_panel.h"
#include "ui_theme/controller.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QFontMetrics>
#include <QPainter>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

namespace zoravi::transfer {
namespace {

const char* const WorkspaceName = "fileTransferWorkspace";
// How long the notice on closing stays before it closes itself, so that no session end waits on it.
constexpr int closeNoticeMs = 5000;

// WCAG relative luminance of an opaque colour.
double luminance(const QColor& colour)
{
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Black or white, whichever stands out more on that colour.
QColor readableOn(const QColor& colour)
{
    return contrast(colour, Qt::white) >= contrast(colour, Qt::black) ? QColor(Qt::white) : QColor(Qt::black);
}

// Black or white, whichever stands out more on the weaker of two colours.
QColor readableOnBoth(const QColor& a, const QColor& b)
{
    const double white = std::min(contrast(a, Qt::white), contrast(b, Qt::white));
    const double black = std::min(contrast(a, Qt::black), contrast(b, Qt::black));
    return white >= black ? QColor(Qt::white) : QColor(Qt::black);
}

// A theme colour, which may be translucent, as it shows over an opaque one.
QColor shownOver(const QColor& top, const QColor& bottom)
{
    const double alpha = top.alphaF();
    const auto mix = [alpha](double t, double b) { return t * alpha + b * (1 - alpha); };
    return QColor::fromRgbF(float(mix(top.redF(), bottom.redF())), float(mix(top.greenF(), bottom.greenF())),
                            float(mix(top.blueF(), bottom.blueF())));
}

// The count of files waiting to be received, a pill over the top right corner of the category's rail button, in
// the theme's error colour with its number in black or white, whichever reads better on it, and a ring that sets it
// off from the button under it (checked or not) in every theme. It is the button's sibling, not its child: the
// button's own overlays (its border ring) stay above its children and would cross the pill. It stands out of the
// button's corner into the rail's margins so that it leaves the button's label whole.
class PendingBadge : public QWidget {
public:
    explicit PendingBadge(QAbstractButton* button)
        : QWidget(button->parentWidget())
        , m_button(button)
    {
        setObjectName(QStringLiteral("transferPendingBadge"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
        button->installEventFilter(this);
        ui_theme::installThemeHook(this, [this] { update(); });
    }

    void setCount(int count)
    {
        m_count = std::max(count, 0);
        m_text = m_count > 99 ? QStringLiteral("99+") : QString::number(m_count);
        setAccessibleName(m_text);
        place();
        update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_button) {
            switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
                place();
                break;
            default:
                break;
            }
        }
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent*) override
    {
        const ui_theme::ThemeColors& colors = ui_theme::colors();
        const QColor fill = QColor::fromString(colors.statusError);
        // The pill stands on the button and on the rail around it; the themes' rail and button colours may be
        // translucent over the window's.
        const QColor rail = shownOver(QColor::fromString(colors.rail), QColor::fromString(colors.window));
        const QColor button = shownOver(QColor::fromString(m_button->isChecked() ? colors.accent : colors.control), rail);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(readableOnBoth(button, rail), ringWidth));
        painter.setBrush(fill);
        const QRectF pill = QRectF(rect()).adjusted(ringWidth / 2, ringWidth / 2, -ringWidth / 2, -ringWidth / 2);
        painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        painter.setFont(badgeFont());
        painter.setPen(readableOn(fill));
        painter.drawText(rect(), Qt::AlignCenter, m_text);
    }

private:
    static constexpr double ringWidth = 2;
    static constexpr int badgeHeight = 18;
    // How far the pill reaches past the button's right and top edges, within the rail's margin and spacing.
    static constexpr int overhangRight = 3;
    static constexpr int overhangTop = 6;

    QFont badgeFont() const
    {
        QFont shown = font();
        shown.setPixelSize(11);
        shown.setBold(true);
        return shown;
    }

    void place()
    {
        const int width = std::max(badgeHeight, QFontMetrics(badgeFont()).horizontalAdvance(m_text) + 10);
        const QRect button = m_button->geometry();
        setGeometry(button.right() + 1 + overhangRight - width, std::max(0, button.top() - overhangTop), width,
                    badgeHeight);
        setVisible(m_count > 0 && m_button->isVisibleTo(parentWidget()));
        raise();
    }

    QAbstractButton* m_button;
    int m_count = 0;
    QString m_text;
};

class Workspace : public QObject {
public:
    Workspace(MainWindow* window, account::Session& session, PeerListener mode, bool offered)
        : QObject(window)
        , window(window)
    {
        setObjectName(QString::fromLatin1(WorkspaceName));
        // A category the rail does not offer gets no engine: nothing listens for peers, beats, or takes files into
        // the receive folder behind the user's back.
        if (!offered)
            return;
        controller.emplace(session, this, mode);
        // The other computers stop listing this one when the program closes, not a minute later. Said after the main
        // loop ends, not from a destructor: the farewell waits (a bounded time) for the service in a loop of its own.
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { controller->signOff(); },
                Qt::SingleShotConnection);
    }

    ~Workspace() override
    {
        if (filterInstalled)
            qApp->removeEventFilter(this);
        // The page and its popup hold the engine by reference: they go first when the window has not taken them yet.
        delete area;
    }

    void install();
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showRailCounts(QAbstractButton* button, PendingBadge* badge);
    void noticeClose();
    bool isDropPlace(QWidget* widget) const;
    bool filterDrag(QWidget* widget, QEvent* event);

    MainWindow* window = nullptr;
    std::optional<Controller> controller;
    QPointer<Panel> panel;
    QPointer<QWidget> workflowPanel;
    QPointer<QScrollArea> area;
    bool dropsEnabled = false;
    bool filterInstalled = false;
    // The drag entry refused at a drop place in the current dispatch: Qt offers a refused entry to every ancestor
    // that takes drops, and the window's own drop handling would otherwise take the file the page refused.
    const QEvent* refusedEntry = nullptr;
    int waitingCount = 0;
    int interruptedCount = 0;
    bool closeNoticed = false;
};

void Workspace::install()
{
    auto* nav = window->findChild<WorkflowNav*>();
    auto* categories = window->findChild<WorkflowCategories*>();
    auto* host = window->findChild<QWidget*>(QStringLiteral("workflowPanel"));
    if (!nav || !categories || !host)
        return;
    const auto addCategory = [categories](QWidget* page) {
        const int index = categories->addCategory(QStringLiteral("文件传输"), page, page != nullptr);
        QAbstractButton* button = categories->button(index);
        button->setObjectName(QStringLiteral("fileTransferCategory"));
        return index;
    };
    if (!controller) {
        addCategory(nullptr);
        return;
    }
    workflowPanel = host;
    host->setAcceptDrops(true);

    panel = new Panel(*controller, &choosePaths, host);
    panel->setAcceptDrops(true);
    connect(panel, &Panel::openFileRequested, window, &MainWindow::openFile);
    area = new QScrollArea(host);
    area->setWidgetResizable(true);
    area->setWidget(panel);
    area->viewport()->setAcceptDrops(true);
    area->viewport()->setAutoFillBackground(false);
    panel->setAutoFillBackground(false);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui_theme::installThemeHook(area, [scroll = area.data()] {
        scroll->setStyleSheet(
            QStringLiteral("QScrollArea{background:transparent;border:0;}QScrollBar:vertical{background:transparent;"
                           "width:8px;margin:0;}QScrollBar::handle:vertical{background:%1;border:0;border-radius:4px;"
                           "min-height:32px;}QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;"
                           "border:0;}QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:"
                           "transparent;}")
                .arg(ui_theme::colors(-1).scrollThumb));
    });
    if (auto* layout = qobject_cast<QBoxLayout*>(host->layout()))
        layout->insertWidget(0, area, 1);

    const int index = addCategory(area);
    QPointer<QAbstractButton> button = categories->button(index);
    ui_theme::website::refreshRoles(window);

    QPointer<QWidget> info = host->findChild<QWidget*>(QStringLiteral("workspaceInfoPanel"));
    connect(nav, &WorkflowNav::categoryChanged, this, [this, index, info](int current) {
        dropsEnabled = current == index;
        if (info)
            info->setVisible(current != index);
    });
    QPointer<PendingBadge> badge = new PendingBadge(button);
    connect(&*controller, &Controller::incoming, this, [this, button, badge](int count) {
        waitingCount = count;
        showRailCounts(button, badge);
        if (count != 0)
            QApplication::alert(window, 3000);
    });
    connect(&*controller, &Controller::interruptedDownloads, this, [this, button, badge](int count) {
        interruptedCount = count;
        showRailCounts(button, badge);
    });
    qApp->installEventFilter(this);
    filterInstalled = true;
}

// The badge counts every file still to come here: offers waiting for the user and downloads that stopped; the
// tooltip tells them apart.
void Workspace::showRailCounts(QAbstractButton* button, PendingBadge* badge)
{
    if (!button)
        return;
    QStringList parts;
    if (waitingCount != 0)
        parts.append(QStringLiteral("%1 个文件等待接收").arg(waitingCount));
    if (interruptedCount != 0)
        parts.append(QStringLiteral("%1 个文件接收中断，将自动继续").arg(interruptedCount));
    button->setToolTip(parts.isEmpty() ? QStringLiteral("文件传输") : parts.join(QStringLiteral("，")));
    button->setProperty("pendingTransfers", waitingCount);
    button->setProperty("interruptedTransfers", interruptedCount);
    button->setAccessibleDescription(button->toolTip());
    if (badge)
        badge->setCount(waitingCount + interruptedCount);
}

// Closing the window ends the program: said once, without asking, that what is under way goes on at the next start.
// The notice holds nothing up: the program ends when it closes, at the latest on its own after a few seconds.
void Workspace::noticeClose()
{
    if (closeNoticed || !controller || controller->transfersUnderWay() == 0)
        return;
    closeNoticed = true;
    auto* notice = new QMessageBox(QMessageBox::Information, QStringLiteral("文件传输"),
                                   QStringLiteral("传输将在下次启动后自动继续"), QMessageBox::Ok);
    notice->setObjectName(QStringLiteral("transferCloseNotice"));
    notice->setWindowModality(Qt::NonModal);
    notice->setAttribute(Qt::WA_DeleteOnClose);
    QTimer::singleShot(closeNoticeMs, notice, &QWidget::close);
    notice->show();
}

bool Workspace::isDropPlace(QWidget* widget) const
{
    if (widget->window() == window && (widget == workflowPanel || workflowPanel->isAncestorOf(widget)))
        return true;
    return panel->isInDetails(widget);
}

bool Workspace::filterDrag(QWidget* widget, QEvent* event)
{
    auto* drag = static_cast<QDropEvent*>(event);
    QList<QString> paths;
    if (const QMimeData* data = drag->mimeData()) {
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
        }
    }
    if (!paths.isEmpty() && panel->canDrop(widget) && drag->possibleActions().testFlag(Qt::CopyAction)) {
        panel->setDropHighlighted(event->type() != QEvent::Drop);
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        if (event->type() == QEvent::Drop)
            panel->dropPaths(paths, widget);
    } else {
        panel->setDropHighlighted(false);
        drag->ignore();
        if (event->type() == QEvent::DragEnter && refusedEntry != event) {
            // The mark lasts for this dispatch only: a later event may reuse the address.
            refusedEntry = event;
            QMetaObject::invokeMethod(this, [this] { refusedEntry = nullptr; }, Qt::QueuedConnection);
        }
    }
    // Nothing under the cursor sees drags of the transfer page: refused ones show the refusal cursor.
    return true;
}

bool Workspace::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window && event->type() == QEvent::Close && window->isVisible())
        noticeClose();
    if (!dropsEnabled || panel.isNull() || workflowPanel.isNull() || !watched || !watched->isWidgetType())
        return false;
    switch (event->type()) {
    case QEvent::DragLeave:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        break;
    default:
        return false;
    }
    auto* widget = static_cast<QWidget*>(watched);
    if (!isDropPlace(widget)) {
        if (event->type() != QEvent::DragEnter || event != refusedEntry)
            return false;
        static_cast<QDropEvent*>(event)->ignore();
        return true;
    }
    if (event->type() == QEvent::DragLeave) {
        panel->setDropHighlighted(false);
        return false;
    }
    return filterDrag(widget, event);
}

}  // namespace

void installWorkspace(MainWindow* window, account::Session& session, PeerListener mode, bool offered)
{
    if (!window || window->findChild<QObject*>(QString::fromLatin1(WorkspaceName)))
        return;
    auto* workspace = new Workspace(window, session, mode, offered);
    workspace->install();
}

}  // namespace zoravi::transfer
