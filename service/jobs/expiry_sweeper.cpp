#include "service/jobs/expiry_sweeper.h"

#include "service/base/service_config.h"
#include "service/store/store.h"

#include <QTimer>

#include <algorithm>
#include <array>
#include <limits>

namespace zoravi::service {
namespace {

// A session is removed once no token names it; one younger than this may still be getting its first tokens on
// another service machine that shares the store.
constexpr qint64 SessionGraceSeconds = 3600;
// A search has a dozen result rows or so; a batch of them is about as many rows as a batch of tokens.
constexpr int SearchesPerBatch = ExpirySweeper::BatchRows / 20;

// What a step compares its rows' time with: the pass's time, or that less a grace or a keeping time. A finished
// transfer's step binds two times: the end of its longest keeping, then the end of its keeping once heard of.
enum class Cutoff { Now, SessionGrace, RotationGrace, FailureMemory, FinishedTransfer };

// A finished task is kept while a computer of it may not have heard of its end: that computer's source of the
// task would else be offered again as a new transfer. Once both sent a heartbeat after the last change (which
// lists the task with its final state), it goes after its keeping time; an unheard one after the longest.
#define ZORAVI_FINISHED_TRANSFER_DUE                                                                                  \
    "t.state IN ('completed', 'cancelled', 'declined', 'expired') AND (t.updated < ? OR (t.updated < ? "              \
    "AND EXISTS (SELECT 1 FROM transfer_devices s WHERE s.id = t.sender AND s.user_id = t.sender_user "              \
    "AND s.last_seen > t.updated) AND EXISTS (SELECT 1 FROM transfer_devices r WHERE r.id = t.recipient "            \
    "AND r.user_id = t.recipient_user AND r.last_seen > t.updated)))"

struct SweepStep {
    const char* sql;  // nullptr: searches and their results
    Cutoff cutoff;
};

// Each statement picks at most one batch by its primary key, which every store's SQL can delete by. Bound
// values: the time before which rows are expired, the batch size. A rotated token's sealed successor is only
// needed while the rotation's grace lasts; it is cleared after that, although the token's row stays until it
// expires.
const std::array<SweepStep, 14> SweepSteps { {
    { "DELETE FROM access_tokens WHERE token_hash IN "
      "(SELECT token_hash FROM access_tokens WHERE expires_at <= ? LIMIT ?)",
      Cutoff::Now },
    { "DELETE FROM refresh_tokens WHERE token_hash IN "
      "(SELECT token_hash FROM refresh_tokens WHERE expires_at <= ? LIMIT ?)",
      Cutoff::Now },
    { "DELETE FROM desktop_sessions WHERE id IN (SELECT s.id FROM desktop_sessions s WHERE s.created_at <= ? "
      "AND NOT EXISTS (SELECT 1 FROM refresh_tokens r WHERE r.session_id = s.id) "
      "AND NOT EXISTS (SELECT 1 FROM access_tokens a WHERE a.session_id = s.id) LIMIT ?)",
      Cutoff::SessionGrace },
    { "UPDATE access_tokens SET successor = NULL WHERE token_hash IN "
      "(SELECT token_hash FROM access_tokens WHERE successor IS NOT NULL AND revoked_at < ? LIMIT ?)",
      Cutoff::RotationGrace },
    { "UPDATE refresh_tokens SET successor = NULL WHERE token_hash IN "
      "(SELECT token_hash FROM refresh_tokens WHERE successor IS NOT NULL AND used_at < ? LIMIT ?)",
      Cutoff::RotationGrace },
    { "DELETE FROM wechat_states WHERE state IN (SELECT state FROM wechat_states WHERE expires_at <= ? LIMIT ?)",
      Cutoff::Now },
    { "DELETE FROM relay_tickets WHERE token_hash IN "
      "(SELECT token_hash FROM relay_tickets WHERE expires_at <= ? LIMIT ?)",
      Cutoff::Now },
    { "DELETE FROM cloud_tickets WHERE token_hash IN "
      "(SELECT token_hash FROM cloud_tickets WHERE expires_at <= ? LIMIT ?)",
      Cutoff::Now },
    { "DELETE FROM original_download_grants WHERE download_id IN "
      "(SELECT download_id FROM original_download_grants WHERE expires <= ? LIMIT ?)",
      Cutoff::Now },
    { "DELETE FROM original_download_sessions WHERE session_id IN "
      "(SELECT session_id FROM original_download_sessions WHERE expires <= ? LIMIT ?)",
      Cutoff::Now },
    // Failed sign-ins whose count is forgotten (no failure since its wait ended plus the memory time).
    { "DELETE FROM login_failures WHERE subject IN "
      "(SELECT subject FROM login_failures WHERE locked_until <= ? LIMIT ?)",
      Cutoff::FailureMemory },
    // A finished transfer's diagnostics first, then the task once none is left (a report may still arrive).
    { "DELETE FROM transfer_diagnostics WHERE id IN (SELECT d.id FROM transfer_diagnostics d "
      "JOIN transfer_tasks t ON t.id = d.task_id WHERE " ZORAVI_FINISHED_TRANSFER_DUE " LIMIT ?)",
      Cutoff::FinishedTransfer },
    { "DELETE FROM transfer_tasks WHERE id IN (SELECT t.id FROM transfer_tasks t WHERE " ZORAVI_FINISHED_TRANSFER_DUE
      " AND NOT EXISTS (SELECT 1 FROM transfer_diagnostics d WHERE d.task_id = t.id) LIMIT ?)",
      Cutoff::FinishedTransfer },
    { nullptr, Cutoff::Now },
} };

#undef ZORAVI_FINISHED_TRANSFER_DUE

}  // namespace

ExpirySweeper::ExpirySweeper(Store& store, const ServiceConfig& config, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_config(config)
{
}

void ExpirySweeper::start()
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setInterval(int(std::min<qint64>(m_config.expirySweepMs, std::numeric_limits<int>::max())));
        connect(m_timer, &QTimer::timeout, this, &ExpirySweeper::runPass);
        m_timer->start();
    }
    runPass();
}

void ExpirySweeper::runPass()
{
    if (running())
        return;
    m_step = 0;
    m_passTime = m_config.currentTime();
    QTimer::singleShot(0, this, &ExpirySweeper::nextBatch);
}

void ExpirySweeper::nextBatch()
{
    if (!running())
        return;
    // A full batch may have left more of the same; otherwise (or on failure) the next step.
    if (!runStep(m_step))
        ++m_step;
    if (m_step >= int(SweepSteps.size())) {
        m_step = -1;
        emit passFinished();
        return;
    }
    QTimer::singleShot(0, this, &ExpirySweeper::nextBatch);
}

bool ExpirySweeper::runStep(int step)
{
    const SweepStep& current = SweepSteps[size_t(step)];
    if (!current.sql)
        return removeSearches(m_passTime - m_config.searchSeconds);
    qint64 before = m_passTime;
    if (current.cutoff == Cutoff::SessionGrace)
        before -= SessionGraceSeconds;
    else if (current.cutoff == Cutoff::RotationGrace)
        before -= m_config.rotationGraceSeconds;
    else if (current.cutoff == Cutoff::FailureMemory)
        before -= m_config.failureMemorySeconds;
    QSqlQuery query = current.cutoff == Cutoff::FinishedTransfer
        ? m_store.prepare(QString::fromLatin1(current.sql),
                          { double(m_passTime - m_config.finishedTransferMaxSeconds),
                            double(m_passTime - m_config.finishedTransferSeconds), BatchRows })
        : m_store.prepare(QString::fromLatin1(current.sql), { before, BatchRows });
    if (!m_store.exec(query))
        return false;
    m_removed += std::max(0, query.numRowsAffected());
    return query.numRowsAffected() >= BatchRows;
}

bool ExpirySweeper::removeSearches(qint64 before)
{
    // A batch is whole searches: their result rows first (they name the search), then the searches.
    QSqlQuery pick = m_store.prepare("SELECT id FROM material_searches WHERE created_at <= ? LIMIT ?",
                                     { before, SearchesPerBatch });
    if (!m_store.exec(pick))
        return false;
    QStringList ids;
    while (pick.next())
        ids.append(pick.value(0).toString());
    if (ids.isEmpty() || !m_store.transaction())
        return false;
    int removed = 0;
    for (const QString& id : std::as_const(ids)) {
        QSqlQuery results = m_store.prepare("DELETE FROM material_search_results WHERE search_id = ?", { id });
        QSqlQuery search = m_store.prepare("DELETE FROM material_searches WHERE id = ?", { id });
        if (!m_store.exec(results) || !m_store.exec(search)) {
            m_store.rollback();
            return false;
        }
        removed += std::max(0, results.numRowsAffected()) + std::max(0, search.numRowsAffected());
    }
    if (!m_store.commit()) {
        m_store.rollback();
        return false;
    }
    m_removed += removed;
    return ids.size() == SearchesPerBatch;
}

}  // namespace zoravi::service
