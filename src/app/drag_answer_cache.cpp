/*
 * Keeps one yes-or-no answer per drag, recomputed when the data changes or a new drag enters, and
 * dropped by a posted expiry.
 */
#include "app/drag_answer_cache.h"

#include <QObject>
#include <QTimer>

namespace zoravi {

DragAnswerCache::DragAnswerCache(QObject* owner)
    : owner(owner)
{
}

bool DragAnswerCache::answer(const QMimeData* current, bool entering, const std::function<bool()>& compute)
{
    // A leave in this turn means the same drag went on to another widget.
    const bool movedOn = leavePending;
    leavePending = false;
    ++generation;
    if (!data || current != data || (entering && !movedOn)) {
        data = current;
        value = compute();
    }
    return value;
}

void DragAnswerCache::left()
{
    leavePending = true;
    // Any later call raises the number and so cancels this expiry: left stores 5, an enter makes
    // it 6.
    const quint64 leftAt = ++generation;
    QTimer::singleShot(0, owner, [this, leftAt] {
        if (generation != leftAt)
            return;
        leavePending = false;
        data = nullptr;
    });
}

void DragAnswerCache::forget()
{
    ++generation;
    leavePending = false;
    data = nullptr;
}

}  // namespace zoravi
