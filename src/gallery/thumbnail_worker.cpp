/*
 * Makes the pictures for a fixed list of files on its own thread, each file named by its index in
 * the list. Callers sort indexes into the visible and background queues under the mutex and wake
 * run(), which takes one index under the lock, decodes it unlocked and emits thumbnailReady(). The
 * known set admits an index once and is not cleared, so a later request can only move waiting
 * work, not repeat finished work. Quick decodes without a result pass through retryQueue, full
 * ones that time out through slowQueue.
 */
#include "gallery/thumbnail_worker.h"

#include "diagnostics/diagnostics.h"
#include "folders/image_file.h"
#include "gallery/thumbnail_cache.h"
#include "platform/large_allocations.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>

#include <algorithm>

namespace zoravi {

namespace {

constexpr int quickDecodesBeforeFull = 31;  // a full decode waits for more than this many quick ones

QJsonObject decodeData(int index, bool priority, const QString& path)
{
    return QJsonObject { { QStringLiteral("index"), index },
                         { QStringLiteral("priority"), priority },
                         { QStringLiteral("suffix"), QFileInfo(path).suffix().toLower() } };
}

}  // namespace

ThumbnailWorker::ThumbnailWorker(QStringList files, QObject* parent) : QThread(parent), files(std::move(files)) {}

ThumbnailWorker::~ThumbnailWorker() = default;

// The caller holds the mutex, as for the three helpers below. A fresh ticket makes older queue
// entries of the same index stale: queued as {5, 1}, dropped and pushed again as {5, 2}, index 5
// is served at the second entry and the first is skipped.
void ThumbnailWorker::pushBackground(int index)
{
    const quint64 ticket = ++nextTicket;
    backgroundPending.insert(index, ticket);
    backgroundQueue.push_back({ index, ticket });
}

void ThumbnailWorker::dropBackground(int index)
{
    backgroundPending.remove(index);
}

// Discards stale entries on the way to the first live one; false means that no live entry was
// left.
bool ThumbnailWorker::popBackground(int* index)
{
    while (!backgroundQueue.empty()) {
        const Ticket front = backgroundQueue.front();
        backgroundQueue.pop_front();
        const auto it = backgroundPending.constFind(front.index);
        if (it != backgroundPending.constEnd() && *it == front.ticket) {
            backgroundPending.erase(it);
            *index = front.index;
            return true;
        }
    }
    return false;
}

void ThumbnailWorker::makeVisible(int index)
{
    if (!visiblePending.contains(index)) {
        visiblePending.insert(index);
        visibleQueue.push_back(index);
    }
}

void ThumbnailWorker::enqueue(int index)
{
    QMutexLocker lock(&mutex);
    if (!inRange(index) || known.contains(index))
        return;
    known.insert(index);
    pushBackground(index);
    wakeUp.wakeOne();
}

// Works in two passes: queued visible work that is no longer wanted returns to the end of the
// background queue, then the wanted indexes are taken in order. With 3 and 4 queued as visible,
// asking for 4 and a new 9 leaves 4, 9 and sends 3 back.
void ThumbnailWorker::setVisibleIndexes(const QList<int>& indexes)
{
    QMutexLocker lock(&mutex);
    QSet<int> wanted;
    for (int index : indexes) {
        if (inRange(index))
            wanted.insert(index);
    }
    std::deque<int> stillVisible;
    for (int index : visibleQueue) {
        if (wanted.contains(index)) {
            stillVisible.push_back(index);
        } else {
            visiblePending.remove(index);
            pushBackground(index);
        }
    }
    visibleQueue.swap(stillVisible);

    for (int index : indexes) {
        if (!inRange(index))
            continue;
        if (backgroundPending.contains(index)) {
            dropBackground(index);
            makeVisible(index);
        } else if (known.contains(index)) {
            // Done, being decoded, visible already, or waiting for its full decode: a waiting retry moves up.
            const auto it = std::find(retryQueue.begin(), retryQueue.end(), index);
            if (it != retryQueue.end()) {
                retryQueue.erase(it);
                retryQueue.push_front(index);
            }
        } else {
            known.insert(index);
            makeVisible(index);
        }
    }
    wakeUp.wakeOne();
}

// Moves background or new work to the end of the visible queue. An index already visible, being
// decoded, waiting for its full decode or done is left as it is.
void ThumbnailWorker::prioritize(int index)
{
    QMutexLocker lock(&mutex);
    if (!inRange(index))
        return;
    if (backgroundPending.contains(index))
        dropBackground(index);
    else if (known.contains(index))
        return;
    else
        known.insert(index);
    makeVisible(index);
    wakeUp.wakeOne();
}

void ThumbnailWorker::stop()
{
    // The flag is set before the lock is taken: run() tests it under the mutex and gives the mutex
    // up only inside wait(), so it either sees the flag or is already waiting when the wake-up
    // comes.
    requestInterruption();
    QMutexLocker lock(&mutex);
    wakeUp.wakeOne();
}

void ThumbnailWorker::run()
{
    int quickSinceFull = 0;
    while (!isInterruptionRequested()) {
        int index = -1;
        bool full = false;
        bool slow = false;
        bool priority = false;
        {
            QMutexLocker lock(&mutex);
            // Background work is judged by its live tickets, because backgroundQueue may hold
            // nothing but stale entries.
            const auto idle = [this] {
                return visibleQueue.empty() && backgroundPending.isEmpty() && retryQueue.empty() && slowQueue.empty();
            };
            while (idle() && !isInterruptionRequested())
                wakeUp.wait(&mutex, QDeadlineTimer(QDeadlineTimer::Forever));
            if (isInterruptionRequested())
                return;
            if (!visibleQueue.empty()) {
                index = visibleQueue.front();
                visibleQueue.pop_front();
                visiblePending.remove(index);
                priority = true;
            } else if (!retryQueue.empty()
                       && (backgroundPending.isEmpty() || quickSinceFull > quickDecodesBeforeFull)) {
                // With background work still waiting, this is reached once quickSinceFull is 32;
                // visible indexes go first even then.
                index = retryQueue.front();
                retryQueue.pop_front();
                full = true;
            } else if (!popBackground(&index)) {
                if (slowQueue.empty())
                    continue;
                index = slowQueue.front();
                slowQueue.pop_front();
                full = true;
                slow = true;
            }
        }

        const QString& path = files.at(index);
        const bool folder = isDirectory(path);
        if (!folder && !isImageFile(path)) {
            const QImage icon = systemFileIcon(path);
            if (!isInterruptionRequested())
                emit thumbnailReady(index, icon, QString());
            continue;
        }

        // A picture is large work up to its delivery: what one decode freed is reused by the next instead of being
        // given back between pictures, and goes back once the pictures stop coming.
        const platform::LargeWork work;
        QElapsedTimer clock;
        clock.start();
        QJsonObject data = decodeData(index, priority, path);
        debugProbe(QStringLiteral("D"), QStringLiteral("ThumbnailWorker::run"),
                   QStringLiteral("thumbnail decode started"), data);
        QImage picture;
        QString refusal;
        bool timedOut = false;
        // Folders pass no timedOut, so only a file's full decode can be put off. The slow pass
        // hands over a budget of zero, for which decodeFullThumbnail() sets no deadline.
        if (folder)
            picture = folderThumbnail(path, full, decodeBudget);
        else if (!full)
            picture = fileThumbnailQuick(path, &refusal);
        else
            picture = fileThumbnail(path, slow ? std::chrono::milliseconds(0) : decodeBudget, &timedOut, &refusal);
        if (timedOut && !isInterruptionRequested()) {
            data.insert(QStringLiteral("timedOut"), true);
            debugProbe(QStringLiteral("C"), QStringLiteral("ThumbnailWorker::run"),
                       QStringLiteral("thumbnail decode put off"), data);
            QMutexLocker lock(&mutex);
            slowQueue.push_back(index);
            quickSinceFull = 0;
            continue;
        }
        if (full) {
            quickSinceFull = 0;
        } else {
            ++quickSinceFull;
            // Without a refusal, a null picture may only mean that the quick way does not suit the
            // file, so nothing is emitted yet. A refusal is final and is delivered at once.
            if (picture.isNull() && refusal.isEmpty() && !isInterruptionRequested()) {
                QMutexLocker lock(&mutex);
                retryQueue.push_back(index);
                continue;
            }
        }
        data.insert(QStringLiteral("elapsedMs"), qint64(clock.elapsed()));
        data.insert(QStringLiteral("success"), !picture.isNull());
        debugProbe(QStringLiteral("C"), QStringLiteral("ThumbnailWorker::run"),
                   QStringLiteral("thumbnail decode finished"), data);
        // An interrupted decode can give a null picture too, which must not be delivered as a
        // failure.
        if (isInterruptionRequested())
            return;
        emit thumbnailReady(index, picture, refusal);
    }
}

}  // namespace zoravi

#include "moc_thumbnail_worker.cpp"
