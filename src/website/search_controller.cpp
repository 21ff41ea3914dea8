/*
 * Runs one search at a time against the service, by image or by tags, from submission to final
 * result. An image is copied by startQueryCopy, submitted, and if the reply is lost, looked up
 * again by its client request id; a tag query is posted directly. Both then meet in
 * acceptSubmission, which starts a poll loop that applies snapshots until the search is no longer
 * running. Each new search begins with resetSearch, which raises m_generation and replaces
 * m_context, the object that pending work is tied to. State fields are set before setMessage,
 * because its changed signal is what listeners react to.
 */
#include "website/search_controller.h"

#include "account/session.h"
#include "website/query_copy.h"

#include <QFutureWatcher>
#include <QJsonDocument>
#include <QUuid>

namespace zoravi::website {

namespace {

const char* const PreparingText = "正在准备查询图片…";
const char* const SubmittingText = "正在提交搜索…";
const char* const SearchingText = "搜索中…";
const char* const ModeNotConfirmedText = "服务器未确认所选搜图模式，请检查更新；请勿连续重复提交";
const char* const BadSubmissionReplyText = "搜索返回异常，请重新选图";
const char* const RecoveringText = "正在找回已提交的搜索任务……";
const char* const RecoveryFailedText = "暂未能找回提交回执，任务可能已受理，请勿连续重复提交";
const char* const PollInterruptedText = "结果连接中断，正在重新读取搜索结果……";
const char* const BadPollReplyText = "搜索结果返回异常";
const char* const ModeEchoText = "搜索模式回显不一致，请检查Zoravi更新";
const char* const ReplyMismatchText = "搜索结果校验失败，请重新选图";
const char* const TagSearchingText = "正在搜索图片标记…";
const char* const IdleText = "选择或粘贴图片，即可搜索网站图库";
const char* const SignedOutText = "请先登录后使用以图搜图";
const char* const NoImageSearchText = "当前服务不提供以图搜图（服务端图库中没有可搜索的图片）";

// The service answers this status when it has nothing to search by image.
constexpr int NoImageSearchStatus = 501;

const QString Idle = QStringLiteral("idle");
const QString Running = QStringLiteral("running");
const QString Complete = QStringLiteral("complete");
const QString Partial = QStringLiteral("partial");
const QString UltraMode = QStringLiteral("ultra");

QString tr8(const char* text)
{
    return QString::fromUtf8(text);
}

// Text that is not a JSON object gives an empty object, so its fields read as empty strings and
// fail the id checks of the callers.
QJsonObject parseObject(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

}  // namespace

SearchController::SearchController(account::Session& session, QObject* parent, SearchTimings timings)
    : QObject(parent)
    , m_session(session)
    , m_timings(timings)
    , m_context(new QObject(this))
    , m_timing(nullptr, timings.tickMs)
    , m_lastUserId(session.userId())
    , m_sources(groupSources({}, {}))
{
    m_pollTimer.setSingleShot(true);
    // The stopwatch follows m_busy on each changed signal, so m_busy has to be set before the
    // signal is sent.
    connect(this, &SearchController::changed, this, [this] { m_timing.setRunning(m_busy); });
    connect(&m_timing, &SearchTiming::changed, this, &SearchController::timingChanged);
    connect(&m_pollTimer, &QTimer::timeout, this, &SearchController::poll);
    connect(&m_session, &account::Session::changed, this, &SearchController::onSessionChanged);
}

SearchController::~SearchController() = default;

void SearchController::select(const QString& path, const QImage& image, const QByteArray& bytes)
{
    if (m_busy || !m_session.isSignedIn())
        return;
    resetSearch();
    // These come after resetSearch, which clears them. The mode is copied so that replies are
    // compared with what was sent, and the Id128 form gives the 32 hex digits that
    // recoverSubmission requires.
    m_submittedMode = m_mode;
    m_clientRequestId = QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
    m_busy = true;
    setMessage(tr8(PreparingText));

    const qint64 generation = m_generation;
    auto* watcher = new QFutureWatcher<QueryCopy>(m_context);
    connect(watcher, &QFutureWatcher<QueryCopy>::finished, this, [this, watcher, generation] {
        const QueryCopy copy = watcher->result();
        watcher->deleteLater();
        // The copy belongs to a search that has been reset or signed out since, so it must not be
        // submitted.
        if (generation != m_generation)
            return;
        if (!copy.error.isEmpty()) {
            m_busy = false;
            setMessage(copy.error);
            return;
        }
        m_queryImage = copy.image;
        submit(copy);
    });
    watcher->setFuture(startQueryCopy(path, image, bytes));
}

// Sorts the outcomes by whether the service may have accepted the search. No status, a server
// error or a success without a usable id leads to recovery by request id, not to a second
// submission. Other refusals, such as 413, go to acceptSubmission, which reports their error text.
void SearchController::submit(const QueryCopy& copy)
{
    m_state = Running;
    setMessage(tr8(SubmittingText));

    account::WebsiteRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/api/material-library/searches");
    request.body = copy.bytes;
    request.contentType = copy.mimeType;
    request.multipart = true;
    request.searchMode = m_submittedMode;
    request.clientRequestId = m_clientRequestId;
    m_session.request(request, m_context, [this](const QByteArray& body, int status, const QString& error) {
        if (error.isEmpty()) {
            if (!isHexId(parseObject(body).value(QLatin1StringView("search_id")).toString(), 32)) {
                recoverSubmission();
                return;
            }
        } else if (status == NoImageSearchStatus) {
            fail(tr8(NoImageSearchText));
            return;
        } else if (status == 0 || status >= 500 || (status >= 200 && status <= 299)) {
            recoverSubmission();
            return;
        }
        acceptSubmission(body, status, error);
    });
}

// Shared by image submission, recovery and tag search; it either ends the search with an error or
// starts polling.
void SearchController::acceptSubmission(const QByteArray& body, int, const QString& error)
{
    const SubmissionReply reply = readSubmissionReply(body, error, m_submittedMode);
    m_searchId = reply.searchId;
    if (!reply.error.isEmpty()) {
        fail(reply.error);
        return;
    }
    setMessage(tr8(SearchingText));
    poll();
}

// The first failed check decides the message: request error, then mode, then id. A reply with a
// valid id but no search_mode is therefore refused for a search sent as "ultra". Tag searches have
// an empty submittedMode and skip the mode check.
SubmissionReply readSubmissionReply(const QByteArray& body, const QString& error, const QString& submittedMode)
{
    const QJsonObject reply = parseObject(body);
    SubmissionReply outcome;
    outcome.searchId = reply.value(QLatin1StringView("search_id")).toString();
    if (!error.isEmpty())
        outcome.error = error;
    else if (!submittedMode.isEmpty() && reply.value(QLatin1StringView("search_mode")).toString() != submittedMode)
        outcome.error = tr8(ModeNotConfirmedText);
    else if (!isHexId(outcome.searchId, 32))
        outcome.error = tr8(BadSubmissionReplyText);
    return outcome;
}

// Counts the attempt before sending, so m_recoveryAttempts includes the one under way. Both the
// first try and the retries of sendRecovery come through here.
void SearchController::recoverSubmission()
{
    if (!isHexId(m_clientRequestId, 32) || !m_session.isSignedIn())
        return;
    ++m_recoveryAttempts;
    setMessage(tr8(RecoveringText));
    sendRecovery();
}

void SearchController::sendRecovery()
{
    account::WebsiteRequest request;
    request.path = QStringLiteral("/api/material-library/search-requests/") + m_clientRequestId;
    m_session.request(request, m_context, [this](const QByteArray& body, int status, const QString& error) {
        if (error.isEmpty()) {
            acceptSubmission(body, status, QString());
            return;
        }
        // 404 is retried as well, so a request id that cannot be found yet is asked for again. The
        // wait grows by one step each time: one recoveryStepMs after the first failure, two after
        // the second.
        const bool retryable = status == 0 || status == 404 || status >= 500;
        if (m_recoveryAttempts >= MaxRecoveryAttempts || !retryable) {
            fail(tr8(RecoveryFailedText));
            return;
        }
        m_recoveryDelayMs = m_recoveryAttempts * m_timings.recoveryStepMs;
        // The timer is bound to m_context, so a reset cancels a waiting retry.
        QTimer::singleShot(m_recoveryDelayMs, m_context, [this] { recoverSubmission(); });
    });
}

// Asks for the current state of the search and, while it stays busy, starts the timer for the next
// round. The timer is single-shot and set only after a reply is handled, so polls do not overlap.
void SearchController::poll()
{
    if (!isHexId(m_searchId, 32))
        return;
    account::WebsiteRequest request;
    request.path = searchPath(m_searchId);
    // The first poll has no revision and asks for the result without conditions; later ones name
    // the last revision seen.
    if (isHexId(m_revision, 64))
        request.path += QStringLiteral("?after=") + m_revision + QStringLiteral("&wait=2");
    m_session.request(request, m_context, [this](const QByteArray& body, int status, const QString& error) {
        if (!error.isEmpty()) {
            pollFailed(status, error);
            return;
        }
        prepareSearchSnapshot(body, m_sources, m_context, [this, status](const SearchSnapshot& snapshot) {
            if (!snapshot.ok) {
                pollFailed(status, QString());
                return;
            }
            // Saved before applySnapshot overwrites it, because nextPollDelay takes both the old
            // and the new revision.
            const QString previousRevision = m_revision;
            m_pollFailures = 0;
            applySnapshot(snapshot.reply, snapshot.sources);
            if (m_busy)
                m_pollTimer.start(nextPollDelay(previousRevision, m_revision, m_timings.poll));
        });
    });
}

// Statuses 403, 404 and 410 end the search at once. Other failures are retried with a wait of one
// step after the first, two after the second and so on, until their number passes MaxPollFailures.
// A good snapshot sets the count back to zero, so only consecutive failures add up.
void SearchController::pollFailed(int status, const QString& error)
{
    ++m_pollFailures;
    if (m_pollFailures > MaxPollFailures || status == 403 || status == 404 || status == 410) {
        fail(error.isEmpty() ? tr8(BadPollReplyText) : error);
        return;
    }
    setMessage(tr8(PollInterruptedText));
    m_pollTimer.start(m_pollFailures * m_timings.pollRetryStepMs);
}

// Both checks come before any field is changed, so a reply that does not belong to this search
// leaves the earlier results in place.
void SearchController::applySnapshot(const QJsonObject& reply, const QList<Source>& sources)
{
    if (!m_submittedMode.isEmpty() && reply.value(QLatin1StringView("search_mode")).toString() != m_submittedMode) {
        fail(tr8(ModeEchoText));
        return;
    }
    if (reply.value(QLatin1StringView("search_id")).toString() != m_searchId
        || !reply.value(QLatin1StringView("results")).isArray()) {
        fail(tr8(ReplyMismatchText));
        return;
    }
    m_reply = reply;
    m_results = reply.value(QLatin1StringView("results")).toArray();
    m_sources = sources;
    m_revision = reply.value(QLatin1StringView("revision")).toString();
    if (!isHexId(m_revision, 64))
        m_revision.clear();
    const QString status = reply.value(QLatin1StringView("status")).toString();
    // A status of "running" with complete = true ends the polling and gives Partial, since only
    // "completed" gives Complete.
    m_busy = status == Running && !reply.value(QLatin1StringView("complete")).toBool(false);
    m_state = m_busy ? Running : (status == QLatin1StringView("completed") ? Complete : Partial);
    setMessage(QString());
}

// m_submittedMode stays empty after resetSearch, which turns off the mode checks. No client
// request id is set either, so a failed tag search ends with its error and is not recovered.
void SearchController::searchTags(const QString& query)
{
    const QString trimmed = query.trimmed();
    if (m_busy || !m_session.isSignedIn() || trimmed.isEmpty() || trimmed.size() > MaxTagQueryLength)
        return;
    resetSearch();
    m_busy = true;
    m_state = Running;
    m_tagQuery = trimmed;
    setMessage(tr8(TagSearchingText));
    sendTagSearch();
}

void SearchController::sendTagSearch()
{
    account::WebsiteRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/api/material-library/tag-searches");
    request.body = QJsonDocument(QJsonObject { { QStringLiteral("query"), m_tagQuery },
                                               { QStringLiteral("limit"), TagSearchLimit } })
                       .toJson(QJsonDocument::Compact);
    m_session.request(request, m_context, [this](const QByteArray& body, int status, const QString& error) {
        acceptSubmission(body, status, error);
    });
}

// Only "ultra" is accepted and other values are ignored. The new mode applies from the next
// select.
void SearchController::setSearchMode(const QString& mode)
{
    if (mode != UltraMode || m_busy || mode == m_mode)
        return;
    m_mode = mode;
    emit changed();
}

// Pending work is cut off first, then the fields are cleared, and the signals come last so that
// listeners see a complete idle state. The message is assigned directly because setMessage would
// send changed before reset. The chosen m_mode is kept.
void SearchController::resetSearch()
{
    ++m_generation;
    m_pollTimer.stop();
    renewContext();
    m_timing.reset();
    m_busy = false;
    m_pollFailures = 0;
    m_queryImage = QImage();
    m_results = QJsonArray();
    m_reply = QJsonObject();
    m_searchId.clear();
    m_revision.clear();
    m_state = Idle;
    m_submittedMode.clear();
    m_clientRequestId.clear();
    m_tagQuery.clear();
    m_recoveryAttempts = 0;
    m_recoveryDelayMs = 0;
    m_sources = groupSources({}, {});
    m_message = tr8(m_session.isSignedIn() ? IdleText : SignedOutText);
    emit reset();
    emit changed();
}

// Ends the search but keeps the results received so far, hence the Partial state.
void SearchController::fail(const QString& message)
{
    m_busy = false;
    m_state = Partial;
    setMessage(message);
}

void SearchController::onSessionChanged()
{
    // Signing out stops the work but leaves results in place; they are cleared below only if the
    // user id has changed too.
    if (!m_session.isSignedIn()) {
        ++m_generation;
        m_pollTimer.stop();
        m_busy = false;
        renewContext();
        emit changed();
    }
    if (m_session.userId() != m_lastUserId) {
        m_lastUserId = m_session.userId();
        m_mode = UltraMode;
        resetSearch();
        return;
    }
    // A request refused with 401 is sent again by the gateway once the session has renewed its token; a renewal
    // leaves every other request alone.
}

// Deleting the old object destroys the copy watcher it owns and cancels a recovery timer bound to
// it. A copy already running finishes without anyone receiving it.
void SearchController::renewContext()
{
    delete m_context;
    m_context = new QObject(this);
}

void SearchController::setMessage(const QString& message)
{
    m_message = message;
    emit changed();
}

}  // namespace zoravi::website

#include "moc_search_controller.cpp"
