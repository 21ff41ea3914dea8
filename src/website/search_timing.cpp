/*
 * Drives an elapsed-time label from one clock and a repeating tick. The clock starts once and runs
 * on through a stop, so time spent stopped counts when the search resumes; only reset() makes the
 * next start begin at zero.
 */
#include "website/search_timing.h"

namespace zoravi::website {

SearchTiming::SearchTiming(QObject* parent, int tickMs)
    : QObject(parent)
{
    m_tick.setInterval(tickMs);
    connect(&m_tick, &QTimer::timeout, this, [this] { emit changed(text()); });
}

void SearchTiming::setRunning(bool running)
{
    if (running) {
        if (m_tick.isActive())
            return;
        if (!m_elapsed.isValid())
            m_elapsed.start();
        m_frozenMs = -1;
        m_tick.start();
        emit changed(text());
        return;
    }
    // Ignores a stop before the first start and a repeated stop, so the frozen figure stays that
    // of the first one.
    if (!m_elapsed.isValid() || m_frozenMs >= 0)
        return;
    m_frozenMs = m_elapsed.elapsed();
    m_tick.stop();
    emit changed(text());
}

void SearchTiming::reset()
{
    m_tick.stop();
    m_elapsed.invalidate();
    m_frozenMs = -1;
    emit changed(QString());
}

QString SearchTiming::text() const
{
    if (!m_elapsed.isValid())
        return {};
    if (m_frozenMs < 0)
        return QStringLiteral("搜索中 %1 秒").arg(m_elapsed.elapsed() / 1000.0, 0, 'f', 2);
    return QStringLiteral("搜索耗时 %1 秒").arg(m_frozenMs / 1000.0, 0, 'f', 2);
}

}  // namespace zoravi::website

#include "moc_search_timing.cpp"
