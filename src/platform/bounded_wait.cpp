#include "platform/bounded_wait.h"

#include <QList>
#include <QMutex>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <memory>

namespace zoravi::platform {
namespace {

std::atomic<int> leftBehind { 0 };

QMutex poolsMutex;

QList<QThreadPool*>& readerPools()
{
    static QList<QThreadPool*> pools;
    return pools;
}

}  // namespace

bool waitOrLeaveBehind(QThread* thread, int timeoutMs)
{
    if (!thread || thread->wait(QDeadlineTimer(timeoutMs)))
        return true;
    // Counted before it can end. The finished signal comes from the thread itself, so the count drops even when
    // no event loop runs any more; the flag makes sure it drops once, whoever sees the end first.
    auto counted = std::make_shared<std::atomic<bool>>(true);
    ++leftBehind;
    QObject::connect(
        thread, &QThread::finished, thread,
        [counted] {
            if (counted->exchange(false))
                --leftBehind;
        },
        Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->setParent(nullptr);
    if (thread->isFinished()) {
        // It ended while the connections were made, perhaps before them.
        if (counted->exchange(false))
            --leftBehind;
        thread->deleteLater();
        return true;
    }
    return false;
}

int threadsLeftBehind()
{
    return leftBehind.load();
}

void registerReaderPool(QThreadPool* pool)
{
    const QMutexLocker lock(&poolsMutex);
    if (!readerPools().contains(pool))
        readerPools().append(pool);
}

bool waitForReaders(QDeadlineTimer deadline)
{
    QList<QThreadPool*> pools;
    {
        const QMutexLocker lock(&poolsMutex);
        pools = readerPools();
    }
    pools.append(QThreadPool::globalInstance());
    bool settled = true;
    for (QThreadPool* pool : pools) {
        const int remaining = deadline.isForever() ? -1 : int(std::max<qint64>(0, deadline.remainingTime()));
        settled = pool->waitForDone(remaining) && settled;
    }
    return settled && threadsLeftBehind() == 0;
}

}  // namespace zoravi::platform
