/*
 * Turns one BatchStats snapshot into the text, colours and tool tip of a clickable card.
 * setSummary stores the snapshot and derives the idle and done flags, then applyState sets
 * visibility, style sheet and tool tip and calls refreshInfo for the sizes, remaining time and
 * reason lines. A one-second timer repeats just refreshInfo, so the remaining time moves on
 * between snapshots. A status text from setStatusText outranks the completed look and lasts until
 * the next setSummary. Mouse and keyboard both end in clicked(), and paintEvent draws the frame,
 * hover tint and drop ring itself.
 */
#include "transfer/panel/connection_card.h"

#include "ui_theme/controller.h"
#include "ui_theme/plain_tool_tip.h"
#include "ui_theme/theme.h"

#include <QColor>
#include <QEvent>
#include <QFontMetrics>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace zoravi::transfer {
namespace {

const QString idleText = QStringLiteral("拖动文件即发送");
const QString completedText = QStringLiteral("已传输完成！");
const QString detailsTip = QStringLiteral("点击查看详情");
// The place markers are filled in reasonText: the reason alone, or the file name first and then
// the reason.
const QString interruptedText = QStringLiteral("已中断：%1");
const QString interruptedFileText = QStringLiteral("“%1”已中断：%2");
// refreshInfo joins the sizes and the right part with this, and TransferInfo splits at the same
// string. It is never painted in the two-part layout, where a gap of 10 pixels stands in its
// place.
const QString infoSeparator = QStringLiteral(" ｜ ");
constexpr int tickMs = 1000;
constexpr int smallestInfoPixels = 10;

// The sizes at the left, shortened in their middle when space is short, and the remaining time whole at the right.
class TransferInfo : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The completion text, sizes alone or an empty line have no separator; they give one part
        // and take QLabel's own centred painting.
        const QStringList parts = text().split(infoSeparator);
        if (parts.size() != 2) {
            QLabel::paintEvent(event);
            return;
        }
        const QString& left = parts.at(0);
        const QString& right = parts.at(1);
        const QRect area = contentsRect();

        QFont shown = font();
        // pixelSize() is -1 for a font set in points, so the count then starts from 12.
        int pixels = shown.pixelSize() > 0 ? shown.pixelSize() : 12;
        // Shrinks one pixel at a time until both parts and the 10 pixel gap fit. In an area 200
        // wide the loop stops once the parts measure 190 or less together, or at 10 pixels, where
        // eliding takes over.
        while (pixels > smallestInfoPixels
               && QFontMetrics(shown).horizontalAdvance(left + right) + 9 > area.width() - 1) {
            --pixels;
            shown.setPixelSize(pixels);
        }
        const QFontMetrics metrics(shown);
        // Only where even the short right part has no room is it cut, and the sizes keep a third of the line.
        const int rightRoom = left.isEmpty() ? area.width() : area.width() * 2 / 3;
        // With an area of 300 the right part may take 200, which leaves the sizes 300 - 200 - 10 =
        // 90.
        const QString shownRight = metrics.elidedText(right, Qt::ElideRight, rightRoom);
        const int rightWidth = qMin(metrics.horizontalAdvance(shownRight), area.width());

        QPainter painter(this);
        painter.setFont(shown);
        painter.setPen(QPen(palette().brush(QPalette::Current, foregroundRole()), 1));
        painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, shownRight);
        // Measured after the right part, so the sizes get just what that part left over; qMax
        // keeps the width from going negative on a very narrow card.
        const QString elided = metrics.elidedText(left, Qt::ElideMiddle, qMax(0, area.width() - rightWidth - 10));
        painter.drawText(area.adjusted(0, 0, -(rightWidth + 10), 0), Qt::AlignLeft | Qt::AlignVCenter, elided);
    }
};

// One line of text cut at its right end to the label's width, so that a long status never widens the card.
class ElidedLine : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Just the painting is cut: text() keeps the whole line.
        QPainter painter(this);
        painter.setPen(QPen(palette().brush(QPalette::Current, foregroundRole()), 1));
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, qMax(0, area.width())));
    }
};

}  // namespace

// Both patterns start with the dot, so zeros of a whole number stay: "100 B" becomes "100B", while
// "2.00 GB" becomes "2GB". "1.50 MB" matches neither and loses just its space.
QString compactBytes(qint64 bytes)
{
    QString text = formatBytes(bytes);
    text.remove(QStringLiteral(".00 "));
    text.remove(QStringLiteral(".0 "));
    text.remove(QLatin1Char(' '));
    return text;
}

// Builds the children between two stretches, which keeps whichever of them are visible centred
// vertically. The clock, theme hook and first empty summary come last because applyState touches
// the child widgets.
ConnectionCard::ConnectionCard(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("transferConnectionCard"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // At least this high; a reason that needs a second line makes the card grow rather than be cut.
    setMinimumHeight(112);
    // The height follows the size hint, never below the minimum, and extra vertical space in the
    // page is not taken.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addStretch();

    m_progressText = new QLabel(this);
    m_progressText->setObjectName(QStringLiteral("transferCardProgressText"));
    m_progressText->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_progressText);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("transferCardProgress"));
    m_progress->setRange(0, 100);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    layout->addWidget(m_progress);

    m_info = new TransferInfo(this);
    m_info->setObjectName(QStringLiteral("transferCardInfo"));
    m_info->setAlignment(Qt::AlignCenter);
    // Ignored drops the text's width hint, so a long line is shortened by paintEvent and does not
    // push the card wider.
    m_info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_info->setMinimumWidth(0);
    layout->addWidget(m_info);

    // Why the batch stopped or a file of it ended, whole: wrapped, never cut to fit the sizes' line.
    m_reason = new QLabel(this);
    m_reason->setObjectName(QStringLiteral("transferCardReason"));
    m_reason->setAlignment(Qt::AlignCenter);
    m_reason->setWordWrap(true);
    m_reason->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_reason->setMinimumWidth(0);
    m_reason->hide();
    layout->addWidget(m_reason);

    m_idlePrompt = new QLabel(idleText, this);
    m_idlePrompt->setObjectName(QStringLiteral("transferCardIdlePrompt"));
    m_idlePrompt->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_idlePrompt);

    // What the panel has to say about the ticked computers (a refused file, a folder being read), in sight.
    m_status = new ElidedLine(this);
    m_status->setObjectName(QStringLiteral("transferCardStatus"));
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_status->setMinimumWidth(0);
    m_status->hide();
    layout->addWidget(m_status);
    layout->addStretch();

    // Every click lands on the card itself.
    for (QLabel* label : { m_progressText, m_info, m_reason, m_idlePrompt, m_status }) {
        label->setTextFormat(Qt::PlainText);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    m_progress->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Must run before the first setSummary below, which reads the clock through refreshInfo;
    // elapsed() is undefined on a timer that was not started.
    m_clock.start();
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("transferCardRefresh"));
    m_timer->setInterval(tickMs);
    connect(m_timer, &QTimer::timeout, this, &ConnectionCard::tick);
    m_timer->start();

    ui_theme::installThemeHook(this, [this] { applyState(); });
    // No title and an empty batch give the idle prompt until the panel supplies a summary.
    setSummary(QString(), false, BatchStats {}, QString());
}

void ConnectionCard::setClockForTesting(std::function<qint64()> nowMs)
{
    m_testClock = std::move(nowMs);
}

// The card's own clock counts from the constructor, so the value is no time of day and does not
// jump when the system time is changed.
qint64 ConnectionCard::nowMs() const
{
    return m_testClock ? m_testClock() : m_clock.elapsed();
}

// Decides first whether the speed samples still belong to this batch, then replaces the snapshot
// and everything derived from it.
void ConnectionCard::setSummary(const QString& title, bool online, const BatchStats& progress, const QString& key)
{
    // A reference, not a copy: once m_progressData is assigned below it shows the new values, so
    // the comparisons have to stay above that assignment.
    const BatchStats& old = m_progressData;
    // Active tasks after a spell with none: samples from before the pause would distort the speed.
    const bool runsAgain = old.total != 0 && old.active == 0 && progress.active != 0;
    // Samples are comparable just within one fixed amount of work. If the done bytes fall from 500
    // to 200 under the same key, a restart has happened and the old samples go.
    if (key != m_key || progress.total != old.total || progress.bytesTotal != old.bytesTotal
        || progress.bytesDone < old.bytesDone || runsAgain)
        m_rateHistory.clear();

    m_key = key;
    m_progressData = progress;
    // An ended file keeps the card from being idle even when no task is left, because its reason
    // still has to be shown.
    m_idle = progress.total == 0 && progress.ending.isEmpty();

    const int percent = progress.percent();
    m_progress->setValue(percent);
    m_progressText->setText(QStringLiteral("%1%").arg(percent));
    // arg() applies to the last literal alone, so a percent sign in the title is not taken for a
    // place marker. The three texts go in with one call for the same reason.
    m_summary = title + QStringLiteral(" · ") + (online ? QStringLiteral("在线") : QStringLiteral("离线"))
        + QStringLiteral(" · 总进度 %1%   %2 / %3 · %4")
              .arg(percent)
              .arg(formatBytes(progress.shownDone()), formatBytes(progress.shownTotal()), batchSummaryText(progress));
    // The check for at least one task matters: an empty batch has 0 of 0 completed and would
    // otherwise count as done.
    m_allDone = !title.isEmpty() && progress.total >= 1 && progress.completed == progress.total
        && progress.ending.isEmpty();
    // Must precede applyState, which reads it.
    m_statusText.clear();
    applyState();
}

void ConnectionCard::setStatusText(const QString& text)
{
    m_statusText = text;
    applyState();
}

// Drag events may repeat the same value; returning early saves a repaint for each of them.
void ConnectionCard::setDropHighlighted(bool on)
{
    if (on == m_dropHighlighted)
        return;
    m_dropHighlighted = on;
    setProperty("dropHighlighted", on);
    update();
}

// Brings every child in line with the stored snapshot and status text. It can be called at any
// time after construction and is also what the theme hook runs.
void ConnectionCard::applyState()
{
    // A finished batch with a status text loses the success look, so the status is not overlooked.
    // The two dynamic properties merely publish the state: the sheet has no selector on them and
    // gets its colours as arguments.
    const bool completedShown = m_allDone && m_statusText.isEmpty();
    setProperty("allCompleted", completedShown);
    const bool idleShown = m_idle;
    setProperty("idlePrompt", idleShown);

    m_idlePrompt->setVisible(idleShown);
    // A batch left with only an ended file has no figure, only its reason.
    const bool figures = !idleShown && m_progressData.total > 0;
    m_progressText->setVisible(figures);
    m_progress->setVisible(figures);
    // Several computers' lines stand in one line; the tool tip has them one below the other.
    m_status->setText(QString(m_statusText).replace(QLatin1Char('\n'), QStringLiteral("；")));
    m_status->setVisible(!m_statusText.isEmpty());

    const ui_theme::ThemeColors& colors = ui_theme::colors();
    // The rules for the small lines name the card as well as the label, since a lone id would lose
    // to "#transferConnectionCard QLabel" and its colour would be ignored.
    const QString sheet =
        QStringLiteral("#transferConnectionCard{background:transparent;border:0;text-align:left;}"
                       "#transferConnectionCard QLabel{background:transparent;border:0;color:%1;}"
                       "#transferCardIdlePrompt,#transferCardProgressText{font-size:13px;}"
                       "#transferConnectionCard #transferCardInfo,#transferConnectionCard #transferCardStatus,"
                       "#transferConnectionCard #transferCardReason{font-size:12px;color:%2;}"
                       "#transferConnectionCard #transferCardProgressText{color:%2;}"
                       "#transferCardProgress{background:%3;border:0;border-radius:3px;}"
                       "#transferCardProgress::chunk{background:%4;border-radius:3px;}")
            .arg(colors.text, completedShown ? colors.statusSuccess : colors.text, colors.control,
                 completedShown ? colors.statusSuccess : colors.accent);
    // Setting an unchanged sheet would re-polish the whole card on every refresh.
    if (sheet != styleSheet())
        setStyleSheet(sheet);

    // Comes before the accessible name, which may read the reason label that refreshInfo fills.
    refreshInfo();
    setAccessibleName(idleShown ? m_idlePrompt->text() : figures ? m_progressText->text() : m_reason->text());
    // The status lines name peers and the reasons come from the other computer: shown as sent, never as markup.
    const QString reason = reasonText();
    if (m_statusText.isEmpty() && reason.isEmpty()) {
        setToolTip(detailsTip);
    } else {
        // The reason stands above the status lines, or above the click hint when there is no
        // status.
        QString tip = m_statusText.isEmpty() ? detailsTip : m_statusText;
        if (!reason.isEmpty())
            tip = reason + QLatin1Char('\n') + tip;
        setToolTip(ui_theme::plainToolTip(tip));
    }
    update();
}

// Rewrites the lines that depend on time and leaves the style sheet and tool tip alone, which
// keeps it cheap enough for every tick.
void ConnectionCard::refreshInfo()
{
    if (m_allDone && m_statusText.isEmpty()) {
        m_info->setText(completedText);
    } else {
        const BatchStats& p = m_progressData;
        // One waiting, stopped or offline task is enough to make the batch count as waiting: with
        // 3 active and 1 pending no rate is asked for.
        const bool accepted =
            p.active >= 1 && p.pending == 0 && p.interrupted == 0 && p.cancelled == 0 && p.offline == 0;
        // The whole batch as one task: it has a rate only while nothing in it waits or stopped.
        const QJsonObject batch { { "id", m_key },
                                  { "state", accepted ? QStringLiteral("accepted") : QStringLiteral("waiting") },
                                  { "bytes", p.bytesDone },
                                  { "size", p.bytesTotal } };
        // Called before the text is chosen, so the history is handed the current state and bytes
        // also when another message takes the place of the remaining time.
        const QString remaining = remainingText(m_rateHistory, batch, nowMs());
        // While something waits or stopped there is no remaining time to tell, only what the batch waits for: this
        // user first, then why it stopped (on its own line below), then the other computer.
        const int waitingHere = p.pending - p.awaitingPeer;
        QString right;
        if (waitingHere > 0)
            right = QStringLiteral("%1 个待接受，点击查看").arg(waitingHere);
        else if (!reasonText().isEmpty())
            right.clear();
        else if (p.offline > 0)
            right = QStringLiteral("对方离线");
        else if (p.awaitingPeer > 0)
            right = QStringLiteral("等待对方接受");
        else
            right = QStringLiteral("剩余 ") + remaining;
        const QString sizes = QStringLiteral("%1 / %2").arg(compactBytes(p.shownDone()), compactBytes(p.shownTotal()));
        // A batch left with only an ended file has no sizes to tell.
        if (p.total == 0)
            m_info->setText(right);
        else
            m_info->setText(right.isEmpty() ? sizes : sizes + infoSeparator + right);
    }
    // Same condition as the completion text above, so a reason does not stand beside it.
    const QString reason = m_idle || (m_allDone && m_statusText.isEmpty()) ? QString() : reasonText();
    m_reason->setText(reason);
    m_reason->setVisible(!reason.isEmpty());
    // An empty sizes line would leave a gap above the reason, so it gives way to it.
    m_info->setVisible(!m_idle && !(m_info->text().isEmpty() && !reason.isEmpty()));
    // Screen readers get the uncut texts here, whatever the painting has shortened.
    QString description = m_summary + QStringLiteral(" · ") + m_info->text();
    if (!m_reason->text().isEmpty())
        description += QStringLiteral(" · ") + m_reason->text();
    if (!m_statusText.isEmpty())
        description += QStringLiteral(" · ") + m_statusText;
    setAccessibleDescription(description);
}

// An interruption outranks an ended file. Name and reason go in with one arg() call, so a file
// name containing "%2" is not filled in.
QString ConnectionCard::reasonText() const
{
    const BatchStats& p = m_progressData;
    if (p.interrupted > 0 && !p.interruption.isEmpty())
        return p.interruptedName.isEmpty() ? interruptedText.arg(p.interruption)
                                           : interruptedFileText.arg(p.interruptedName, p.interruption);
    return p.ending;
}

void ConnectionCard::tick()
{
    // Hidden cards and finished or empty batches have nothing that changes with time.
    if (isVisible() && !m_idle && !m_allDone)
        refreshInfo();
}

// The frame depends on focus and hover. update() merely schedules the paint, so it sees the state
// left after QWidget has handled the event.
bool ConnectionCard::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::Enter:
    case QEvent::Leave:
        update();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

// Accepting the press makes the card receive the release, where the click is decided; it also
// keeps the press from the parent.
void ConnectionCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::OtherFocusReason);
    event->accept();
}

void ConnectionCard::mouseReleaseEvent(QMouseEvent* event)
{
    // A press dragged off the card and released outside is no click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        emit clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void ConnectionCard::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // Accepted also for auto-repeat, so holding Enter emits clicked once and the repeats do
        // not travel on to the parent.
        event->accept();
        if (!event->isAutoRepeat())
            emit clicked();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void ConnectionCard::paintEvent(QPaintEvent*)
{
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    const QColor accentBorder = QColor::fromString(colors.accentBorder);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(hasFocus() ? accentBorder : QColor::fromString(colors.border), 1));
    painter.setBrush(tintColor(testAttribute(Qt::WA_UnderMouse)));
    // Half a pixel in, the 1 pixel pen covers exactly the outermost pixel row: at width 300 the
    // outline runs from 0.5 to 299.5.
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 12, 12);

    if (m_dropHighlighted) {
        // Without this the ring's rectangles would be filled with the tint a second time.
        painter.setBrush(Qt::NoBrush);
        QColor ring = accentBorder;
        ring.setAlpha(65);
        // A translucent band 6 wide at inset 3 covers pixels 0 to 6, and the solid line drawn
        // afterwards lies on its outer part.
        painter.setPen(QPen(ring, 6));
        painter.drawRoundedRect(QRectF(3, 3, width() - 6, height() - 6), 14, 14);
        painter.setPen(QPen(accentBorder, 2));
        painter.drawRoundedRect(QRectF(1.5, 1.5, width() - 3, height() - 3), 15, 15);
    }
}

}  // namespace zoravi::transfer

#include "moc_connection_card.cpp"
