// Whether the drag under way carries what a drop target takes, worked out once per drag. Qt hands every enter and
// move event of one drag the same data object, and a drag of many files would otherwise be examined again on every
// mouse move. Moving from one widget onto another brings a leave and an enter in the same turn of the event loop;
// any other enter starts a new drag (the window system may hand it the data object of the last one), and a leave
// that no enter follows in that turn (the drag left the window, or was cancelled) ends the drag.
#pragma once

#include <QtGlobal>

#include <functional>

class QMimeData;
class QObject;

namespace zoravi {

class DragAnswerCache {
public:
    // owner: the object whose life bounds the deferred forgetting.
    explicit DragAnswerCache(QObject* owner);

    // The answer given for this data during the drag under way, else compute()'s, kept for it. entering: the event
    // is a drag enter.
    bool answer(const QMimeData* data, bool entering, const std::function<bool()>& compute);
    // A widget saw the drag leave: forget the answer unless the drag enters again before the event loop turns.
    void left();
    // The drag ended (dropped): the next drag is examined afresh, even with the same data object.
    void forget();

private:
    QObject* owner;
    const QMimeData* data = nullptr;
    bool value = false;
    bool leavePending = false;
    quint64 generation = 0;
};

}  // namespace zoravi
