/*
 * Drives a vertical rail of exclusive buttons, one per category, and swaps the page that belongs
 * to each. A click only emits selected(index); the receiver is expected to call select(), which
 * checks the button and shows the page without emitting again. An event filter on the whole
 * application watches drags: a move over a button goes through hoverStep() and the timer to
 * hoverCheck(), which clicks the button once the cursor rests, while a drop clicks it at once and
 * forwardDrop() replays the drop on the page. m_switched remembers that this drag has already
 * switched once, so further buttons switch without waiting.
 */
#include "app/workflow_categories.h"

#include "imaging/preview.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

namespace zoravi {

namespace {

constexpr int railWidth = 78;
constexpr int buttonHeight = 42;

bool isSupportedImage(const QFileInfo& file, const QStringList& filters)
{
    return filters.contains(QStringLiteral("*.") + file.suffix().toLower(), Qt::CaseInsensitive);
}

// Decides for the drag as a whole: one folder, remote link or unsupported file among the URLs
// refuses all of it. Raw image data counts only when there are no URLs.
bool carriesImages(const QMimeData* mime)
{
    if (!mime->hasUrls())
        return mime->hasImage();
    const QList<QUrl> urls = mime->urls();
    if (urls.isEmpty())
        return false;
    const QStringList filters = supportedImageFilters();
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            return false;
        const QFileInfo file(url.toLocalFile());
        if (!file.isFile() || !isSupportedImage(file, filters))
            return false;
    }
    return true;
}

bool applicationModalActive()
{
    const QWidget* modal = QApplication::activeModalWidget();
    return modal && modal->windowModality() == Qt::ApplicationModal;
}

// Lives for one forwarded drop: lets the page take drops meanwhile and keeps the synthetic events from reaching
// anything but the page (Qt hands unaccepted drag events on to the parents, and the window's own drop handling
// would see them there).
class DropRelay : public QObject {
public:
    explicit DropRelay(QWidget* page)
        : m_page(page)
        , m_acceptedDrops(page->acceptDrops())
    {
        page->setAcceptDrops(true);
        qApp->installEventFilter(this);
    }

    ~DropRelay() override
    {
        qApp->removeEventFilter(this);
        if (m_page)
            m_page->setAcceptDrops(m_acceptedDrops);
    }

    // True when the page itself accepted the event.
    bool send(QDropEvent* event)
    {
        // The filter recognises the forwarded event by its address, so unrelated events pass
        // untouched while it is being delivered.
        m_current = event;
        m_intercepted = false;
        QCoreApplication::sendEvent(m_page, event);
        m_current = nullptr;
        // An event caught on its way to a parent is marked accepted by the filter, so isAccepted()
        // alone would report a drop the page had refused.
        return !m_intercepted && m_page && event->isAccepted();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event != m_current || watched == m_page.data())
            return false;
        // Reached when Qt offers the event to another object after the page; accepting it ends the
        // walk up the parents.
        m_intercepted = true;
        event->accept();
        return true;
    }

private:
    QPointer<QWidget> m_page;
    QEvent* m_current = nullptr;
    bool m_acceptedDrops = false;
    bool m_intercepted = false;
};

}  // namespace

WorkflowCategories::WorkflowCategories(QWidget* railParent, QObject* parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("workflowCategories"));
    m_hoverTimer = new QTimer(this);
    m_hoverTimer->setSingleShot(true);
    m_hoverTimer->setInterval(hoverDelayMs);
    m_hoverTimer->setTimerType(Qt::PreciseTimer);
    connect(m_hoverTimer, &QTimer::timeout, this, &WorkflowCategories::hoverCheck);
    m_window = railParent->window();

    m_rail = new QWidget(railParent);
    m_rail->setObjectName(QStringLiteral("workflowRail"));
    m_rail->setFixedWidth(railWidth);
    m_railLayout = new QVBoxLayout(m_rail);
    m_railLayout->setContentsMargins(6, 9, 6, 9);
    m_railLayout->setSpacing(12);
    m_railLayout->addStretch(0);

    m_group = new QButtonGroup(this);
    m_group->setExclusive(true);

    for (const char* label : { "图片预览", "回位检查", "格式转换", "米样打板" })
        addCategory(QString::fromUtf8(label), nullptr, false);
    // The order of these calls fixes the indexes 0 to 5: this unlabelled one is the fifth and so
    // gets 4, which must equal reservedCategory.
    addCategory(QString(), nullptr, false);
    addCategory(QStringLiteral("多图对比"), nullptr, false);
    m_buttons.first()->setChecked(true);

    m_scrollArea = new QScrollArea(railParent);
    m_scrollArea->setFixedWidth(railWidth);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setWidget(m_rail);

    qApp->installEventFilter(this);
}

WorkflowCategories::~WorkflowCategories()
{
    qApp->removeEventFilter(this);
}

int WorkflowCategories::addCategory(const QString& label, QWidget* page, bool visible)
{
    // The count before appending serves as list position, group id and signal argument alike, so
    // buttons must never be removed or reordered.
    const int index = count();
    auto* button = new QPushButton(label, m_rail);
    button->setObjectName(QStringLiteral("categoryButton%1").arg(index));
    button->setCheckable(true);
    button->setFixedHeight(buttonHeight);
    button->setFocusPolicy(Qt::NoFocus);
    m_buttons.append(button);
    button->setProperty("workflowCategoryDrop", true);
    button->setAcceptDrops(true);
    m_group->addButton(button, index);
    m_railLayout->insertWidget(m_railLayout->count() - 1, button);
    if (index != 0 && !visible)
        setOffered(button, false);
    connect(button, &QPushButton::clicked, this, [this, index] {
        cancelHover();
        // A click by the user ends the quick switching of a drag; one made by clickForDrag() must
        // keep it.
        if (!m_dragClick)
            m_switched = false;
        emit selected(index);
    });
    if (page) {
        setPage(index, page);
        page->hide();
    }
    return index;
}

void WorkflowCategories::offer(int index)
{
    if (index > 0 && index < count() && index != reservedCategory)
        setOffered(m_buttons.at(index), true);
}

void WorkflowCategories::setOffered(QPushButton* button, bool offered)
{
    button->setHidden(!offered);
    button->setEnabled(offered);
    button->setAcceptDrops(offered);
    button->setProperty("workflowCategoryDrop", offered);
}

QAbstractButton* WorkflowCategories::button(int index) const
{
    return index >= 0 && index < count() ? m_buttons.at(index) : nullptr;
}

void WorkflowCategories::select(int index)
{
    QAbstractButton* target = button(index);
    if (!target || !target->isEnabled())
        return;
    cancelHover();
    if (!m_dragClick)
        m_switched = false;
    target->setChecked(true);
    // A category without a page leaves every registered page hidden; a page deleted meanwhile
    // reads as null and is skipped.
    for (auto it = m_pages.cbegin(); it != m_pages.cend(); ++it) {
        if (QWidget* page = it.value().data())
            page->setVisible(it.key() == index);
    }
}

void WorkflowCategories::setPage(int index, QWidget* page)
{
    m_pages.insert(index, page);
}

void WorkflowCategories::cancelHover()
{
    m_hoverTimer->stop();
    m_hovered = nullptr;
}

// Uses a real click so that a drag takes the same path as the mouse. Clicking a checked button
// would emit selected again, hence the early return. The old flag value is put back in case calls
// nest.
void WorkflowCategories::clickForDrag(QPushButton* button)
{
    if (button->isChecked())
        return;
    const bool previous = m_dragClick;
    m_dragClick = true;
    button->click();
    m_dragClick = previous;
}

bool WorkflowCategories::acceptsDrag(QPushButton* button, const QDropEvent* event) const
{
    return button->isEnabled() && button->isVisible() && !applicationModalActive()
        && (event->possibleActions() & Qt::CopyAction) && event->mimeData()
        && m_dragAnswers.answer(event->mimeData(), event->type() == QEvent::DragEnter,
                                [event] { return carriesImages(event->mimeData()); });
}

void WorkflowCategories::hoverStep(QPushButton* button)
{
    if (m_switched) {
        cancelHover();
        clickForDrag(button);
        return;
    }
    const QPoint position = QCursor::pos();
    // A repeated drag move at the same point must not restart the timer: with a rest from 0 ms and
    // another event at 20 ms, the check still comes at 40 ms.
    if (m_hovered == button && m_hoverTimer->isActive() && position == m_hoverPosition)
        return;
    m_hoverTimer->stop();
    m_hovered = button;
    m_hoverPosition = position;
    m_hoverTimer->start();
}

void WorkflowCategories::hoverCheck()
{
    QPushButton* button = m_hovered.data();
    const QPoint position = QCursor::pos();
    if (!button || !button->isEnabled() || !button->isVisible() || applicationModalActive()
        || !button->rect().contains(button->mapFromGlobal(position))) {
        cancelHover();
        return;
    }
    if (position != m_hoverPosition) {
        // Still moving inside the button: wait for the cursor to rest.
        m_hoverPosition = position;
        m_hoverTimer->start();
        return;
    }
    cancelHover();
    // Set before the click; clickForDrag() raises m_dragClick so that the click handler and
    // select() leave it set.
    m_switched = true;
    clickForDrag(button);
}

bool WorkflowCategories::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (m_window) {
        const QObject* handle = m_window->windowHandle();
        const bool windowLevel = watched == m_window.data() || (handle && watched == handle);
        // Qt hands a drag to the native window first and then to widgets. On the window handle,
        // enter and leave mean the whole drag; on widgets they also occur between children, so
        // those are not taken as a new drag.
        if ((windowLevel && (type == QEvent::Drop || type == QEvent::Hide))
            || (handle && watched == handle && (type == QEvent::DragEnter || type == QEvent::DragLeave))) {
            cancelHover();
            m_switched = false;
        }
    }
    if (type == QEvent::ApplicationDeactivate || type == QEvent::MouseButtonRelease
        || (type == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)) {
        cancelHover();
        m_switched = false;
    }

    const bool dragType = type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop;
    if (!dragType && type != QEvent::DragLeave && type != QEvent::Hide && type != QEvent::EnabledChange)
        return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    const int index = button ? int(m_buttons.indexOf(button)) : -1;
    if (index < 0)
        return false;
    if (type == QEvent::DragLeave)
        m_dragAnswers.left();
    if (!dragType) {
        // m_switched is kept, so moving on to the next button switches at once.
        if (button == m_hovered)
            cancelHover();
        return false;
    }

    auto* drop = static_cast<QDropEvent*>(event);
    const bool accepted = acceptsDrag(button, drop);
    if (type == QEvent::Drop)
        m_dragAnswers.forget();
    if (!accepted) {
        cancelHover();
        m_switched = false;
        drop->ignore();
        return true;
    }
    if (type == QEvent::Drop) {
        cancelHover();
        m_switched = false;
        // The switch has to come first: forwardDrop() refuses a page that is not visible, and the
        // page shows only once a receiver of selected has called select().
        if (!button->isChecked())
            button->click();
        forwardDrop(index, drop);
        return true;
    }
    hoverStep(button);
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    return true;
}

void WorkflowCategories::forwardDrop(int index, QDropEvent* event)
{
    QWidget* page = m_pages.value(index).data();
    if (!page || !page->isVisible() || !page->isEnabled()) {
        event->setAccepted(false);
        return;
    }
    // The original position is relative to the button, so the page gets its own centre instead; a
    // 280 by 400 page gives (139, 199).
    const QPoint centre = QRect(0, 0, page->width(), page->height()).center();
    DropRelay relay(page);
    QDragEnterEvent enter(centre, Qt::CopyAction, event->mimeData(), event->buttons(), event->modifiers());
    // The page must accept the enter before it gets the drop, as in a real drag; a refusal at
    // either step makes the original drop count as refused.
    if (!relay.send(&enter)) {
        event->setAccepted(false);
        return;
    }
    QDropEvent drop(QPointF(centre), Qt::CopyAction, event->mimeData(), event->buttons(), event->modifiers(),
                    QEvent::Drop);
    if (!relay.send(&drop)) {
        event->setAccepted(false);
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

}  // namespace zoravi

#include "moc_workflow_categories.cpp"
