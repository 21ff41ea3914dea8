/*
 * Keeps one merged list of cloud jobs for the signed-in account and carries out the operations on
 * it. A timer starts polling cycles: the job list comes first, then the correction tables, and
 * m_refreshing stays set until the cycle ends. Local submissions send their requests through the
 * same gateway call, report back through a callback that rebuilds the merged list, and move
 * forward in a deferred scheduling pass. Two generation counters and a replaceable context object
 * keep late replies from overwriting newer state.
 */
#include "cloud/controller.h"

#include "account/session.h"
#include "account/website_service.h"
#include "cloud/job_records.h"

#include <QJsonDocument>
#include <QPointer>
#include <QSet>

#include <algorithm>

namespace zoravi::cloud {

namespace {

const QString ApiPrefix = QStringLiteral("/api/desktop-images/");

// handleJobs() clears a status line by comparing it with this text, so no other status may use the
// same wording.
const QString ReadingText = QStringLiteral("正在读取任务记录");
const QString SignInText = QStringLiteral("请先登录");
// The 16 in the wording repeats MaxActiveRecords; the two have to change together.
const QString TooManyPathsText = QStringLiteral("每次最多提交16张图片，请减少选择后重试");
const QString AllQueuedText = QStringLiteral("所选图片已在提交队列中，请查看原任务");
const QString AddedText = QStringLiteral("已加入 %1 张图片，可以继续选择其他图片");
const QString RoomLeftText = QStringLiteral("本次可再提交 %1 张，请减少选择后重试");
const QString CancelRefusedText = QStringLiteral("提交结果待核对，请先继续原任务，确认登记后再取消");
const QString CancelSentText = QStringLiteral("已请求取消，正在核对处理状态");
const QString SavingText = QStringLiteral("正在后台保存和校验全部结果…");
const QString SavedText = QStringLiteral("结果已保存，大小和 SHA256 校验通过");
const QString OfflineText = QStringLiteral("网络中断，请重新连接后重试");
const QString ProfileRemovedText = QStringLiteral("校正表已删除");
const QString RemarkSavedText = QStringLiteral("校正表备注已保存");

// The two stages of a save, as values of m_busyAction. They must differ, because abandonInFlight()
// drops a save that waits for its ticket but leaves a running download alone.
const QString DownloadTicket = QStringLiteral("download-ticket");
const QString Download = QStringLiteral("download");

// The enum value is the bit position and also the index into m_statusTexts: Colors gives 1,
// Separation 2 and Profiles 4, so AllAreas is 7 and ProfileAreas is 5.
constexpr unsigned bit(StatusArea area)
{
    return 1u << unsigned(area);
}

constexpr unsigned AllAreas = bit(StatusArea::Colors) | bit(StatusArea::Separation) | bit(StatusArea::Profiles);
// Correction tables are made and kept from the colour panel: their texts show in its list and in the data dialog.
constexpr unsigned ProfileAreas = bit(StatusArea::Colors) | bit(StatusArea::Profiles);

unsigned actionAreas(const QString& action)
{
    if (action == QLatin1String("separation"))
        return bit(StatusArea::Separation);
    if (action == QLatin1String("colors-profile"))
        return ProfileAreas;
    // Any other action, an empty one included, counts as a colour task.
    return bit(StatusArea::Colors);
}

// Identifies what is done to an image, apart from the image itself. QJsonObject compares by
// content, so equal parameters give equal keys whatever the order in which they were inserted.
QJsonObject submissionKey(const QString& action, const QJsonObject& params)
{
    return { { QStringLiteral("action"), action }, { QStringLiteral("params"), params } };
}

}  // namespace

Controller::Controller(account::Session& session, QObject* parent, int pollIntervalMs)
    : QObject(parent)
    , m_session(session)
    , m_files(this)
{
    m_requestContext = new QObject(this);
    connect(&m_session, &account::Session::changed, this, &Controller::handleSessionChanged);
    connect(&m_files, &Files::finished, this, &Controller::finishSave);
    connect(&m_pollTimer, &QTimer::timeout, this, &Controller::refresh);
    m_pollTimer.setInterval(pollIntervalMs);
    m_pollTimer.start();
    // Picks up a session that was signed in before the connections above were made. The request
    // context has to exist by then.
    handleSessionChanged();
}

Controller::~Controller()
{
    // Submissions call back into the controller; they go while its members are still whole.
    clearSubmissions();
}

void Controller::clearSubmissions()
{
    // The list is emptied before the objects are deleted, so code that runs during a deletion
    // finds no dying submission in it.
    const QList<Submission*> submissions = std::exchange(m_submissions, {});
    qDeleteAll(submissions);
}

// Turns the gateway's answer into one of three calls of reply: on an error, an object holding just
// _http_status and the error text; for a readable body, its object and an empty error; for an
// unreadable one, an empty object and a fixed text. Callers therefore test error first.
void Controller::request(const QByteArray& method, const QString& path, const QJsonObject& body, ReplyFunction reply)
{
    account::WebsiteRequest request;
    request.method = method;
    request.path = ApiPrefix + path;
    if (method == "POST")
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    request.contentType = QStringLiteral("application/json");
    m_session.request(request, m_requestContext,
                      [reply = std::move(reply)](const QByteArray& replyBody, int status, const QString& error) {
                          if (!error.isEmpty()) {
                              reply(QJsonObject { { QStringLiteral("_http_status"), status } }, error);
                              return;
                          }
                          const std::optional<QJsonObject> object = replyObject(replyBody);
                          if (object)
                              reply(*object, QString());
                          else
                              reply(QJsonObject(), unreadableReplyText());
                      });
}

void Controller::refresh()
{
    if (!m_session.isSignedIn() || m_refreshing)
        return;
    // Released by handleJobs() on an error and otherwise by handleProfiles(), so a timer tick
    // during a slow cycle starts no second one.
    m_refreshing = true;
    const qint64 generation = m_pollGeneration;
    request("GET", QStringLiteral("jobs"), {}, [this, generation](const QJsonObject& reply, const QString& error) {
        // A reply from a cycle given up by an account change must not clear m_refreshing, which
        // may by now belong to the new account's cycle.
        if (generation == m_pollGeneration)
            handleJobs(reply, error);
    });
}

void Controller::handleJobs(const QJsonObject& reply, const QString& error)
{
    // After a failed poll the last job list stays in place, and the cycle ends without asking for
    // the tables.
    if (!error.isEmpty()) {
        m_refreshing = false;
        setStatusTextEverywhere(error);
        emit changed();
        return;
    }
    m_jobs = jobList(reply);
    // The records have been read; other texts stay until something replaces them.
    for (QString& text : m_statusTexts) {
        if (text == ReadingText)
            text.clear();
    }
    if (m_latestStatusText == ReadingText)
        m_latestStatusText.clear();
    for (Submission* submission : std::as_const(m_submissions))
        submission->merge(m_jobs);
    // A submission gives way to the service's own record once it is neither open nor busy and its
    // id is in the fresh list. Until the id appears it has to stay, or its entry could vanish from
    // the merged list.
    QSet<QJsonValue> listedIds;
    for (const QJsonValue& job : std::as_const(m_jobs))
        listedIds.insert(job.toObject().value(QLatin1String("id")));
    for (qsizetype i = m_submissions.size() - 1; i >= 0; --i) {
        Submission* submission = m_submissions.at(i);
        if (submission->isOpen() || submission->isBusy() || !listedIds.contains(QJsonValue(submission->jobId())))
            continue;
        m_submissions.removeAt(i);
        delete submission;
    }
    rebuildRecords();
    schedule();
    emit changed();

    // Read after changed(), whose listeners may start a table change; the list requested next must
    // carry the numbers current at sending.
    const qint64 profileGeneration = m_profileGeneration;
    const qint64 pollGeneration = m_pollGeneration;
    request("GET", QStringLiteral("profiles"), {},
            [this, profileGeneration, pollGeneration](const QJsonObject& profilesReply, const QString& profilesError) {
                if (pollGeneration == m_pollGeneration)
                    handleProfiles(profileGeneration, profilesReply, profilesError);
            });
}

// Ends the polling cycle. A table change raises m_profileGeneration when it is sent and again when
// it is answered: with 4 before, 5 during and 6 after, a list requested at 4 or 5 that arrives at
// 6 is dropped and fetched again. m_refreshing has to be cleared first, or that refresh() would do
// nothing.
void Controller::handleProfiles(qint64 generation, const QJsonObject& reply, const QString& error)
{
    m_refreshing = false;
    if (generation != m_profileGeneration) {
        // A correction table changed while this list was on its way; only a list fetched afterwards counts.
        if (!m_profileChangePending)
            refresh();
        return;
    }
    // The numbers match but the change is unanswered, so this list may show the table as it was
    // before or after it. The answer to the change starts a new refresh.
    if (m_profileChangePending)
        return;
    if (error.isEmpty())
        m_profiles = reply.value(QLatin1String("profiles")).toArray();
    emit changed();
}

void Controller::handleSessionChanged()
{
    const qint64 account = std::max<qint64>(m_session.userId(), 0);
    if (account != m_accountId) {
        // Everything held for the former account goes before the new account's first request.
        // Replies are bound to the context object, so deleting it cuts off those still on their
        // way. The first refresh waits for the event loop, which lets listeners of changed() see
        // the emptied state first.
        m_files.cancel();
        delete m_requestContext;
        m_requestContext = new QObject(this);
        clearSubmissions();
        m_accountId = account;
        m_records = QJsonArray();
        m_jobs = QJsonArray();
        m_profiles = QJsonArray();
        m_inputPaths.clear();
        m_submissionKeys.clear();
        m_busyAction.clear();
        m_savingJobId.clear();
        m_refreshing = false;
        ++m_pollGeneration;
        ++m_profileGeneration;
        m_profileChangePending = false;
        setStatusTextEverywhere(account > 0 ? ReadingText : SignInText);
        emit changed();
        if (account > 0)
            QTimer::singleShot(0, this, &Controller::refresh);
        return;
    }

    if (m_session.isSignedIn()) {
        // A request refused with HTTP 401 is sent again by the gateway once the token is renewed; a renewal
        // leaves every other request alone, so a job is never created or submitted twice.
        for (Submission* submission : QList<Submission*>(m_submissions))
            submission->resumeIfInterrupted();
        schedule();
        return;
    }

    abandonInFlight();
}

// A request dropped by the gateway brings no reply to reset these flags, so they are reset here;
// one left set would block later polls, table changes or saves.
void Controller::abandonInFlight()
{
    m_refreshing = false;
    if (m_profileChangePending) {
        // Makes a late answer to the abandoned change fail the generation test in changeProfile().
        ++m_profileGeneration;
        m_profileChangePending = false;
    }
    if (m_busyAction == DownloadTicket)
        m_busyAction.clear();
    for (Submission* submission : QList<Submission*>(m_submissions))
        submission->interrupt();
}

void Controller::setStatusText(unsigned areas, const QString& text)
{
    // Bit n stands for entry n: areas 5 writes entries 0 and 2 and leaves entry 1 as it was.
    for (std::size_t area = 0; area < m_statusTexts.size(); ++area) {
        if (areas & (1u << area))
            m_statusTexts[area] = text;
    }
    m_latestStatusText = text;
}

void Controller::setStatusTextEverywhere(const QString& text)
{
    setStatusText(AllAreas, text);
}

unsigned Controller::jobAreas(const QString& jobId) const
{
    const QJsonValue id(jobId);
    for (const QJsonValue& value : m_records) {
        const QJsonObject record = value.toObject();
        if (record.value(QLatin1String("id")) == id)
            return actionAreas(record.value(QLatin1String("action")).toString());
    }
    // A job missing from the merged list has no known action, so its text goes to all areas.
    return AllAreas;
}

// Has to run after m_jobs or m_submissions change. Paths and keys are noted while a submission
// exists but pruned by listed id, so they outlive it. That lets fileStates() and submitBatch()
// still match an image to its job after handleJobs() has deleted the submission.
void Controller::rebuildRecords()
{
    QList<LocalRecord> locals;
    locals.reserve(m_submissions.size());
    for (const Submission* submission : std::as_const(m_submissions)) {
        const QString id = submission->jobId();
        m_inputPaths.insert(id, submission->path());
        m_submissionKeys.insert(id, submissionKey(submission->action(), submission->params()));
        locals.append({ id, submission->isOpen(), submission->record() });
    }
    m_records = mergeRecords(m_jobs, locals);

    QSet<QString> listed;
    for (const QJsonValue& record : std::as_const(m_records))
        listed.insert(record.toObject().value(QLatin1String("id")).toString());
    m_inputPaths.removeIf([&listed](const auto& entry) { return !listed.contains(entry.key()); });
    m_submissionKeys.removeIf([&listed](const auto& entry) { return !listed.contains(entry.key()); });
}

bool Controller::canSubmitMore() const
{
    return activeRecordCount(m_records) < MaxActiveRecords;
}

QHash<QString, QString> Controller::fileStates(bool separation) const
{
    QHash<QString, QString> states;
    for (const QJsonValue& value : m_records) {
        const QJsonObject record = value.toObject();
        // The inequality keeps separation records for true and records of the other actions for
        // false.
        if ((record.value(QLatin1String("action")).toString() == QLatin1String("separation")) != separation)
            continue;
        const auto input = m_inputPaths.constFind(record.value(QLatin1String("id")).toString());
        if (input == m_inputPaths.constEnd())
            continue;
        const QString key = pathKey(*input);
        // The list is newest first, so the first record met for an image gives its latest state.
        if (!states.contains(key))
            states.insert(key, record.value(QLatin1String("state")).toString());
    }
    return states;
}

bool Controller::submitBatch(const QStringList& paths, const QString& action, const QJsonObject& params)
{
    const unsigned areas = actionAreas(action);
    if (!m_session.isSignedIn()) {
        setStatusText(areas, SignInText);
        emit changed();
        return false;
    }
    // The count still includes empty paths and duplicates, which are dropped further down.
    if (paths.size() > MaxActiveRecords) {
        setStatusText(areas, TooManyPathsText);
        emit changed();
        return false;
    }

    // An image counts as already queued when an active record has the same path key and an equal
    // action and parameters. The same image with other parameters, or whose earlier record is no
    // longer active, is accepted.
    const QJsonObject wanted = submissionKey(action, params);
    QSet<QString> activeKeys;
    for (const QJsonValue& value : std::as_const(m_records)) {
        const QJsonObject record = value.toObject();
        if (!isActiveRecord(record))
            continue;
        const QString id = record.value(QLatin1String("id")).toString();
        const auto input = m_inputPaths.constFind(id);
        if (input != m_inputPaths.constEnd() && m_submissionKeys.value(id) == wanted)
            activeKeys.insert(pathKey(*input));
    }
    QStringList fresh;
    QSet<QString> seen;
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        const QString key = pathKey(path);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        if (!activeKeys.contains(key))
            fresh.append(path);
    }

    const int active = activeRecordCount(m_records);
    // Tested before the room, so resending a queued batch to a full list reports the duplicates
    // and not a lack of room.
    if (fresh.isEmpty()) {
        setStatusText(areas, AllQueuedText);
        emit changed();
        return false;
    }
    // With 14 active records, 3 new images make 17 and the batch is refused with room for 2; 2 new
    // images would pass.
    if (fresh.size() + active > MaxActiveRecords) {
        // The service may list more active jobs than this client sent; the text never offers a negative room.
        setStatusText(areas, RoomLeftText.arg(std::max(0, MaxActiveRecords - active)));
        emit changed();
        return false;
    }
    for (const QString& path : std::as_const(fresh))
        append(path, action, params);
    setStatusText(areas, AddedText.arg(fresh.size()));
    rebuildRecords();
    schedule();
    emit changed();
    return true;
}

// Leaves rebuilding and scheduling to the caller, so a batch does them once after its last image.
Submission* Controller::append(const QString& path, const QString& action, const QJsonObject& params)
{
    auto* submission = new Submission(
        path, action, params,
        [this](const QByteArray& method, const QString& requestPath, const QJsonObject& body, ReplyFunction reply) {
            request(method, requestPath, body, std::move(reply));
        },
        this);
    m_submissions.append(submission);
    submission->changedCallback = [this] {
        rebuildRecords();
        schedule();
        emit changed();
    };
    return submission;
}

void Controller::schedule()
{
    if (m_schedulePending)
        return;
    m_schedulePending = true;
    QTimer::singleShot(0, this, &Controller::runSchedule);
}

void Controller::runSchedule()
{
    // Cleared before any work, so a schedule() called from within advance() queues another pass
    // instead of being lost.
    m_schedulePending = false;
    if (!m_session.isSignedIn())
        return;
    // advance() reports through the controller, whose listeners may add submissions; walk a snapshot.
    const QList<QPointer<Submission>> snapshot(m_submissions.cbegin(), m_submissions.cend());
    int busy = int(std::count_if(m_submissions.cbegin(), m_submissions.cend(),
                                 [](const Submission* submission) { return submission->isBusy(); }));
    // With one submission busy and three runnable, the first runnable one brings the count to 2
    // and the loop stops; the others wait for a later pass. A submission deleted during the walk
    // leaves a null QPointer.
    for (const QPointer<Submission>& submission : snapshot) {
        if (busy >= MaxBusySubmissions)
            break;
        if (!submission || !submission->isRunnable())
            continue;
        submission->advance();
        ++busy;
    }
}

Submission* Controller::find(const QString& jobId) const
{
    for (Submission* submission : m_submissions) {
        if (submission->jobId() == jobId)
            return submission;
    }
    return nullptr;
}

// An open local submission continues with its own image, and path is ignored. Otherwise a new
// submission adopts the job, provided the service lists it as uploading and path is not empty;
// failing that, the list is just refreshed.
void Controller::resume(const QString& jobId, const QString& path)
{
    if (Submission* submission = find(jobId); submission && submission->isOpen()) {
        submission->resume();
        schedule();
        refresh();
        return;
    }
    const QJsonValue id(jobId);
    for (const QJsonValue& value : std::as_const(m_jobs)) {
        const QJsonObject job = value.toObject();
        if (job.value(QLatin1String("id")) != id
            || job.value(QLatin1String("state")).toString() != QLatin1String("uploading") || path.isEmpty())
            continue;
        Submission* submission = append(path, job.value(QLatin1String("action")).toString(), QJsonObject());
        submission->adopt(job);
        schedule();
        return;
    }
    refresh();
}

void Controller::cancel(const QString& jobId)
{
    if (Submission* submission = find(jobId)) {
        // Read before cancel(), which may change the record.
        const QString shown = submission->record().value(QLatin1String("state")).toString();
        if (!submission->cancel()) {
            setStatusText(jobAreas(jobId), CancelRefusedText);
            emit changed();
            return;
        }
        // In these two states the cancellation ends here, without a request to the service.
        if (shown == QLatin1String("local-queued") || shown == QLatin1String("checking"))
            return;
    }
    if (!jobId.isEmpty() && jobId == m_savingJobId)
        m_files.cancel();
    if (jobId.isEmpty())
        return;
    // The areas are worked out at sending: by the time of the answer the record may have left the
    // list, and jobAreas() would then name all areas.
    request("POST", QStringLiteral("jobs/%1/cancel").arg(jobId), {},
            [this, areas = jobAreas(jobId)](const QJsonObject&, const QString& error) {
                setStatusText(areas, error.isEmpty() ? CancelSentText : error);
                refresh();
                emit changed();
            });
}

void Controller::save(const QString& jobId, const QString& folder)
{
    // While the ticket is awaited no download runs yet, so m_busyAction is what holds off a second
    // save.
    if (m_files.isBusy() || !m_busyAction.isEmpty() || jobId.isEmpty())
        return;
    m_busyAction = DownloadTicket;
    m_savingJobId = jobId;
    m_savingAreas = jobAreas(jobId);
    request("POST", QStringLiteral("jobs/%1/download-tickets").arg(jobId), {},
            [this, jobId, folder](const QJsonObject& reply, const QString& error) {
                if (!error.isEmpty()) {
                    m_busyAction.clear();
                    setStatusText(m_savingAreas, error);
                    emit changed();
                    return;
                }
                // From here on a lost session no longer ends the save, since abandonInFlight()
                // clears the ticket stage alone; finishSave() clears this value.
                m_busyAction = Download;
                setStatusText(m_savingAreas, SavingText);
                m_files.download(folder, jobId, reply.value(QLatin1String("files")).toArray());
                emit changed();
            });
}

void Controller::finishSave(const FileResult& result)
{
    // An account change empties m_busyAction, so a download that finishes after it sets no text
    // and announces no folder.
    if (!m_busyAction.isEmpty()) {
        m_busyAction.clear();
        if (!result.error.isEmpty()) {
            setStatusText(m_savingAreas, result.error);
        } else {
            setStatusText(m_savingAreas, SavedText);
            emit saved(result.path);
        }
    }
    emit changed();
}

void Controller::remarkProfile(const QString& tableId, const QString& label)
{
    changeProfile("POST", tableId, label);
}

void Controller::removeProfile(const QString& tableId)
{
    changeProfile("DELETE", tableId, QString());
}

void Controller::changeProfile(const QByteArray& method, const QString& tableId, const QString& label)
{
    // A second change is refused while one is pending, since the single flag and counter can track
    // just one.
    if (tableId.isEmpty() || m_profileChangePending)
        return;
    if (!m_session.isSignedIn()) {
        setStatusText(ProfileAreas, OfflineText);
        emit changed();
        return;
    }
    m_profileChangePending = true;
    const qint64 generation = ++m_profileGeneration;
    emit changed();

    const bool removal = method == "DELETE";
    const QString path = removal ? QStringLiteral("profiles/%1").arg(tableId)
                                 : QStringLiteral("profiles/%1/remark").arg(tableId);
    const QJsonObject body = removal ? QJsonObject() : QJsonObject { { QStringLiteral("label"), label } };
    request(method, path, body, [this, generation, removal, tableId](const QJsonObject& reply, const QString& error) {
        if (generation != m_profileGeneration)
            return;
        m_profileChangePending = false;
        // Raised a second time so that a list requested while the change was under way also counts
        // as outdated.
        ++m_profileGeneration;
        if (error.isEmpty()) {
            const QJsonValue id(tableId);
            // The local copy follows the answer at once, ahead of the refresh below. Walking from
            // the end keeps the indexes valid after removeAt().
            for (qsizetype i = m_profiles.size() - 1; i >= 0; --i) {
                if (m_profiles.at(i).toObject().value(QLatin1String("id")) != id)
                    continue;
                if (removal)
                    m_profiles.removeAt(i);
                else
                    m_profiles.replace(i, reply.value(QLatin1String("profile")));
            }
            setStatusText(ProfileAreas, removal ? ProfileRemovedText : RemarkSavedText);
        } else {
            setStatusText(ProfileAreas, error);
        }
        // If a cycle is already running this does nothing, but that cycle then either requests its
        // tables after this point or fails the generation test and refreshes again.
        refresh();
        emit changed();
    });
}

}  // namespace zoravi::cloud

#include "moc_controller.cpp"
