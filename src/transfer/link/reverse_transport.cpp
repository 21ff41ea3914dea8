/*
 * Manages both directions of reverse links: slots in which receive runs wait for a sender, and
 * pooled runs that dial out to a receiver. expect() registers a slot and accept() routes an
 * incoming connection to it by task id, with m_mutex guarding the slot table. sync() starts a
 * sending run, whose progress, diagnostics and result come back to this object's thread as queued
 * calls or through a watcher. The run tables and the generation are used without the mutex, so
 * sync(), cancel() and cancelAll() belong on that thread. Late events are dropped by comparing the
 * generation and the run's cancel flag.
 */
#include "transfer/link/reverse_transport.h"

#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/reverse_sender.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QtConcurrent>

namespace zoravi::transfer {
namespace {

// Past this many tasks, the hello ledgers of tasks without a slot are forgotten (a ledger outlives its slots so that
// a hello recorded for an earlier run of the task is still refused).
constexpr qsizetype maxLedgers = 64;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

ReverseTransport::ReverseTransport(QObject* parent, ReverseLimits limits)
    : QObject(parent)
    , m_limits(limits)
{
    m_pool.setMaxThreadCount(maxRuns);
}

ReverseTransport::~ReverseTransport()
{
    cancelAll();
    // Every run has its flag set and ends within one poll or one socket wait.
    m_pool.waitForDone(-1);
}

std::shared_ptr<ReverseSlot> ReverseTransport::expect(const File& file, const CancelFlag& cancel)
{
    QMutexLocker locker(&m_mutex);
    // Stopped slots and the task's own earlier slot leave the table first, so neither counts
    // against maxSlots. The earlier slot is closed even when the new one is then refused.
    m_reverseSlots.removeIf([](const auto& entry) { return entry.value()->stopped(); });
    if (const std::shared_ptr<ReverseSlot> earlier = m_reverseSlots.take(file.id))
        earlier->close();
    if (!isValidId(file.id) || file.secret.size() != 32 || m_reverseSlots.size() >= maxSlots)
        return nullptr;

    std::shared_ptr<NonceLedger>& nonces = m_helloNonces[file.id];
    if (!nonces)
        nonces = std::make_shared<NonceLedger>();
    if (m_helloNonces.size() > maxLedgers) {
        m_helloNonces.removeIf([this, &file](const auto& entry) {
            return entry.key() != file.id && !m_reverseSlots.contains(entry.key());
        });
    }
    auto slot = std::make_shared<ReverseSlot>(file, cancel, nonces);
    m_reverseSlots.insert(file.id, slot);
    return slot;
}

bool ReverseTransport::accept(std::unique_ptr<QTcpSocket>& socket, const QByteArray& opening)
{
    // The opening may be shorter than an id; min() keeps first() within it, and a partial id finds
    // no slot.
    const QString id = QString::fromLatin1(opening.first(std::min<qsizetype>(32, opening.size())));
    std::shared_ptr<ReverseSlot> slot;
    {
        QMutexLocker locker(&m_mutex);
        slot = m_reverseSlots.value(id);
    }
    // False means that no slot exists for this id. True does not mean the connection was parked:
    // the caller can tell by whether its socket pointer has become empty.
    if (!slot)
        return false;
    // Called after the mutex is released, so opening the seal does not hold up other tasks; the
    // shared pointer keeps the slot alive meanwhile.
    slot->offerHello(socket, opening);
    return true;
}

void ReverseTransport::sync(const File& file, const QJsonArray& endpoints, bool reverse, bool localOnly)
{
    const QString id = file.id;
    if (!reverse) {
        cancel(id);
        return;
    }
    // One run per task and maxRuns in total. A task without a retry time reads as 0 and starts at
    // once; one whose run ended at 10000 with a 2000 ms interval is refused until 12000.
    if (m_running.contains(id) || m_running.size() >= maxRuns
        || now() < m_retryAfter.value(id, 0))
        return;

    // A new flag for every run also serves as its identity: runEnded compares the pointer, not the
    // value.
    const CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    m_running.insert(id, flag);
    const qint64 generation = m_generation;
    auto* watcher = new QFutureWatcher<Result>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, id, flag, generation] {
        const Result result = watcher->result();
        watcher->deleteLater();
        // Worked out before runEnded changes the tables. A cancelled or outdated run still gets
        // its cleanup, but does not report the task as finished for good.
        const bool current = generation == m_generation && !flag->load();
        runEnded(id, generation, flag);
        if (current && !result.ok && result.kind == FailureKind::Final)
            emit servedForGood(id);
    });
    // The run calls this on a pool thread. The queued call moves it to this object's thread, where
    // forwardProgress checks again, as a cancel may have come while it was waiting.
    const LinkProgress progress = [this, id, generation, flag](long long bytes, const QString&) {
        QMetaObject::invokeMethod(
            this, [this, id, generation, flag, bytes] { forwardProgress(id, generation, flag, bytes); },
            Qt::QueuedConnection);
    };
    const DiagnosticSink sink = [this, id, generation, flag](QJsonObject event) {
        QMetaObject::invokeMethod(
            this, [this, id, generation, flag, event] { forwardDiagnostic(id, generation, flag, event); },
            Qt::QueuedConnection);
    };
    const int window = m_limits.dialWindowMs;
    // Everything the run needs is captured by value, so it does not depend on the caller's
    // arguments after sync() returns.
    watcher->setFuture(QtConcurrent::run(&m_pool, [file, endpoints, flag, progress, sink, localOnly, window] {
        const DiagnosticScope scope(sink);
        return sendReverse(file, endpoints, flag, progress, localOnly, window);
    }));
}

void ReverseTransport::cancel(const QString& id)
{
    // Only the flag is set. The entry stays until the run has really ended, so sync() does not
    // start a second run for the task beside it.
    if (const CancelFlag flag = m_running.value(id))
        flag->exchange(true);
    m_retryAfter.remove(id);
    QMutexLocker locker(&m_mutex);
    if (const std::shared_ptr<ReverseSlot> slot = m_reverseSlots.take(id))
        slot->close();
}

void ReverseTransport::cancelAll()
{
    // Runs started under the old number no longer match: one from generation 3 that ends in
    // generation 4 leaves the tables untouched, even if the same task has been started again.
    ++m_generation;
    for (const CancelFlag& flag : std::as_const(m_running))
        flag->exchange(true);
    m_running.clear();
    m_retryAfter.clear();
    QMutexLocker locker(&m_mutex);
    for (const std::shared_ptr<ReverseSlot>& slot : std::as_const(m_reverseSlots))
        slot->close();
    m_reverseSlots.clear();
}

void ReverseTransport::forwardProgress(const QString& id, qint64 generation, const CancelFlag& flag, qint64 bytes)
{
    if (generation == m_generation && !cancelled(flag))
        emit progress(id, bytes);
}

void ReverseTransport::forwardDiagnostic(const QString& id, qint64 generation, const CancelFlag& flag,
                                         const QJsonObject& event)
{
    if (generation == m_generation && !cancelled(flag))
        emit diagnostic(id, event);
}

void ReverseTransport::runEnded(const QString& id, qint64 generation, const CancelFlag& flag)
{
    if (generation != m_generation)
        return;
    // Only this run's own entry: after a cancel and a new run the entry belongs to someone else.
    const auto found = m_running.constFind(id);
    if (found == m_running.cend() || found.value() != flag)
        return;
    m_running.erase(found);
    // Delivered or not, the task is dialled again only while the service still lists it accepted: a receiver that
    // failed to save or was stopped before it confirmed waits for the payload again.
    m_retryAfter.insert(id, now() + m_limits.retryIntervalMs);
}

}  // namespace zoravi::transfer

#include "moc_reverse_transport.cpp"
