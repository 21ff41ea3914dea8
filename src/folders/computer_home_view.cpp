/*
 * Shows one card per place at once and fills in label and capacity as the reads return. Each
 * showing asks for a refresh; refreshCapacities queues one read per entry on a small pool, and
 * each result comes back through the guard to applyEntryInfo. The set of pending paths links these
 * steps: it holds back a new round while reads are open and tells markUnresponsive which cards
 * still wait. The delegate paints whatever the item roles hold.
 */
#include "folders/computer_home_view.h"

#include "folders/computer_home_delegate.h"
#include "folders/receiver_guard.h"
#include "platform/bounded_wait.h"
#include "ui_theme/controller.h"

#include <QDateTime>
#include <QResizeEvent>
#include <QThreadPool>
#include <QTimer>

namespace zoravi {

namespace {

const QString readingText = QStringLiteral("正在读取容量…");
const QString unresponsiveText = QStringLiteral("磁盘暂未响应");
const QString unreadableText = QStringLiteral("暂时无法读取容量");

}  // namespace

// One pool serves all the views. Its two threads let one blocked device leave the other thread
// free, and keep such reads off Qt's global pool. It is not deleted here; a QThreadPool's
// destructor waits for its running tasks.
QThreadPool* computerInfoPool()
{
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(2);
        platform::registerReaderPool(created);
        return created;
    }();
    return pool;
}

ComputerHomeView::ComputerHomeView(QWidget* parent)
    : ComputerHomeView(parent, computerEntries(), readComputerEntryInfo)
{
}

ComputerHomeView::ComputerHomeView(QWidget* parent, QList<ComputerEntry> entries, InfoReader reader)
    : QListWidget(parent), entries(std::move(entries)), reader(std::move(reader)), guard(ReceiverGuard::create(this))
{
    setObjectName(QStringLiteral("computerHomeView"));
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setSpacing(12);
    setGridSize(QSize(310, 92));
    setUniformItemSizes(true);
    setMouseTracking(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setItemDelegate(new ComputerHomeDelegate(this));
    viewport()->setAutoFillBackground(false);

    // Rows follow the order of the entries, and results are later applied by that index. Sorting,
    // inserting or removing items would put a capacity on the wrong card.
    for (const ComputerEntry& entry : std::as_const(this->entries)) {
        auto* item = new QListWidgetItem(entry.label, this);
        item->setData(Qt::UserRole, entry.path);
        item->setData(DesktopRole, entry.desktop);
        item->setData(StatusTextRole, readingText);
        item->setData(Qt::DecorationRole,
                      style()->standardIcon(entry.desktop ? QStyle::SP_DesktopIcon : QStyle::SP_DriveHDIcon));
        item->setData(Qt::ToolTipRole, entry.path);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }
    connect(this, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { emit directoryRequested(item->data(Qt::UserRole).toString()); });

    ui_theme::installThemeHook(this, [this] {
        setStyleSheet(QStringLiteral(
            "QListWidget#computerHomeView { background: transparent; border: none; padding:12px; }"));
        viewport()->setAutoFillBackground(false);
        viewport()->update();
    });
}

ComputerHomeView::~ComputerHomeView()
{
    // Reads still on the pool finish there and find the guard closed.
    guard->close();
}

void ComputerHomeView::setFilterText(const QString& text)
{
    filterText = text.trimmed();
    // An empty filter is contained in every label, so clearing it shows all the cards again.
    for (int row = 0; row < count(); ++row)
        item(row)->setHidden(!item(row)->text().contains(filterText, Qt::CaseInsensitive));
}

void ComputerHomeView::refreshCapacities()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Never stack reads on a slow device, and touch the devices at most every 30 s.
    if (!pending.isEmpty())
        return;
    // Zero means no refresh has run yet, so the first one passes.
    if (lastRefreshMs != 0 && now - lastRefreshMs <= 29999)
        return;
    lastRefreshMs = now;
    for (int i = 0; i < entries.size(); ++i) {
        const ComputerEntry entry = entries.at(i);
        pending.insert(entry.path);
        // The worker uses only its captured copies. The view pointer is used solely inside the
        // function given to the guard, because the view may be destroyed during the read.
        computerInfoPool()->start(
            [guard = guard, self = this, entry, i, reader = reader] {
                if (!guard->isOpen())
                    return;
                const ComputerEntryInfo info = reader(entry);
                guard->post([self, entry, i, info] { self->applyEntryInfo(entry, i, info); });
            },
            0);
    }
    QTimer::singleShot(5000, Qt::CoarseTimer, this, &ComputerHomeView::markUnresponsive);
}

void ComputerHomeView::applyEntryInfo(const ComputerEntry& entry, int row, const ComputerEntryInfo& info)
{
    // Removed before the row is checked: a path left in the set would block every later refresh.
    pending.remove(entry.path);
    QListWidgetItem* card = item(row);
    if (!card)
        return;
    card->setData(Qt::DisplayRole, info.label);
    card->setData(CapacityKnownRole, info.capacityKnown);
    // The read label may match the filter where the placeholder did not, or the other way round.
    card->setHidden(!info.label.contains(filterText, Qt::CaseInsensitive));
    card->setData(FreeBytesRole, QVariant::fromValue<quint64>(info.freeBytes));
    card->setData(TotalBytesRole, QVariant::fromValue<quint64>(info.totalBytes));
    // Set even after a successful read, since the delegate shows this text only while the capacity
    // is unknown. It also replaces the waiting texts.
    card->setData(StatusTextRole, unreadableText);
    if (!info.icon.isNull())
        card->setData(Qt::DecorationRole, QIcon(QPixmap::fromImage(info.icon)));
}

// Runs five seconds after a refresh began. A late answer still updates its card, and a card with
// figures from an earlier round goes on showing them, because its capacity flag is unchanged.
void ComputerHomeView::markUnresponsive()
{
    for (int row = 0; row < count(); ++row) {
        if (pending.contains(item(row)->data(Qt::UserRole).toString()))
            item(row)->setData(StatusTextRole, unresponsiveText);
    }
}

void ComputerHomeView::showEvent(QShowEvent* event)
{
    QListWidget::showEvent(event);
    refreshCapacities();
}

void ComputerHomeView::resizeEvent(QResizeEvent* event)
{
    // The 24 pixels match the 12 pixels of style sheet padding on each side. A viewport 300 wide
    // gives cards of 276, and from 334 on they stay at 310. The lower bound keeps the width
    // positive in a tiny window.
    setGridSize(QSize(std::clamp(viewport()->width() - 24, 1, 310), 92));
    QListWidget::resizeEvent(event);
}

}  // namespace zoravi

#include "moc_computer_home_view.cpp"
