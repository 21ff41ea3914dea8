/*
 * Drives one image through a state machine whose states are strings: inspect, create, waiting,
 * ticket, upload, submit, done. advance() starts a step from a runnable state, and the callbacks
 * of the requester and of Files carry it on, except that a registered job rests in waiting until
 * advance() is called again. Errors go through stop(), which ends in failed or pauses with a step
 * that resume() maps back to a runnable state. Replies are tied to m_generation, which interrupt()
 * and cancel() raise to disown a request in flight.
 */
#include "cloud/submission.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QUuid>

namespace zoravi::cloud {

namespace {

const QString Queued = QStringLiteral("queued");
const QString Inspect = QStringLiteral("inspect");
const QString Create = QStringLiteral("create");
const QString Waiting = QStringLiteral("waiting");
const QString Ticket = QStringLiteral("ticket");
const QString Upload = QStringLiteral("upload");
const QString Submit = QStringLiteral("submit");
// isRunnable() recognises the two retry states by their "retry-" prefix, so a state named that way
// becomes runnable without further change.
const QString RetryCreate = QStringLiteral("retry-create");
const QString RetrySubmit = QStringLiteral("retry-submit");
const QString Paused = QStringLiteral("paused");
const QString Done = QStringLiteral("done");
const QString Failed = QStringLiteral("failed");
const QString Cancelled = QStringLiteral("cancelled");

const QString InspectingText = QStringLiteral("正在后台校验原图");
const QString CreatingText = QStringLiteral("正在提交任务");
const QString RegisteredText = QStringLiteral("任务已登记，等待上传");
const QString TicketText = QStringLiteral("正在连接图片上传");
const QString UploadingText = QStringLiteral("正在后台上传图片");
const QString SubmittingText = QStringLiteral("正在确认上传");
const QString UncheckedCreateText = QStringLiteral("提交结果待核对，请继续原任务");
const QString UncertainCreateSuffix = QStringLiteral("；请继续原任务核对，勿重复提交");
const QString UncheckedSubmitText = QStringLiteral("上传确认待核对，请继续原任务");
const QString InterruptedText = QStringLiteral("连接暂时中断，联网后继续原任务");
const QString CancelledText = QStringLiteral("已请求取消");

// A state of the server's job, compared with m_job's "state" and not with m_state.
const QString Uploading = QStringLiteral("uploading");

// Server states in which the job no longer needs this client.
bool serverTookOver(const QString& state)
{
    static const QStringList states { QStringLiteral("queued"),    QStringLiteral("running"),
                                      QStringLiteral("archiving"), QStringLiteral("completed"),
                                      QStringLiteral("failed"),    QStringLiteral("cancelled"),
                                      QStringLiteral("expired"),   QStringLiteral("uncertain") };
    return states.contains(state);
}

// Refusals after which sending the same registration again cannot succeed.
bool finalRefusal(const QJsonObject& reply)
{
    // A failure without a status reads 0 and is not final, so a registration that got no HTTP
    // answer stays repeatable.
    const int status = reply.value(QLatin1String("_http_status")).toInt(0);
    return status == 400 || status == 403 || status == 413 || status == 422 || status == 429;
}

// Accepts exactly 32 lower-case hexadecimal digits; the id later becomes part of request paths.
bool isJobId(const QJsonValue& id)
{
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{32}")));
    return id.isString() && shape.match(id.toString()).hasMatch();
}

// Maps local states to the names shown in the job list. Waiting and Done have no entry: for these,
// record() shows the state the server gave the job.
const QHash<QString, QString>& displayStates()
{
    static const QHash<QString, QString> table {
        { Queued, QStringLiteral("local-queued") },      { RetryCreate, QStringLiteral("local-queued") },
        { RetrySubmit, QStringLiteral("local-queued") }, { Inspect, QStringLiteral("checking") },
        { Create, QStringLiteral("submitting") },        { Submit, QStringLiteral("submitting") },
        { Ticket, QStringLiteral("uploading") },         { Upload, QStringLiteral("uploading") },
        { Paused, Paused },                              { Failed, Failed },
        { Cancelled, Cancelled },
    };
    return table;
}

}  // namespace

// The request id is made once here and sent with every create(), so a repeated registration
// carries the same id. Its Id128 form has 32 hexadecimal digits without braces or dashes.
Submission::Submission(const QString& path, const QString& action, const QJsonObject& params, Requester requester,
                       QObject* parent)
    : QObject(parent)
    , m_files(this)
    , m_requester(std::move(requester))
    , m_path(path)
    , m_action(action)
    , m_requestId(QUuid::createUuid().toString(QUuid::Id128))
    , m_state(Queued)
    , m_params(params)
    , m_createdAt(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0)
{
    connect(&m_files, &Files::finished, this, &Submission::handleFileResult);
}

Submission::~Submission() = default;

bool Submission::isOpen() const
{
    return m_state != Done && m_state != Failed && m_state != Cancelled;
}

bool Submission::isBusy() const
{
    return m_state == Inspect || m_state == Create || m_state == Ticket || m_state == Upload || m_state == Submit;
}

// A waiting submission can run only while the server's job expects its upload; in any other server
// state it rests until merge() brings news.
bool Submission::isRunnable() const
{
    if (m_state == Queued || m_state.startsWith(QLatin1String("retry-")))
        return true;
    return m_state == Waiting && m_job.value(QLatin1String("state")).toString() == Uploading;
}

// States that are not runnable fall through without effect. Only the first run goes through
// inspection; a retry goes straight to its request.
void Submission::advance()
{
    if (m_state == RetryCreate) {
        create();
    } else if (m_state == RetrySubmit) {
        submit();
    } else if (m_state == Waiting) {
        transfer();
    } else if (m_state == Queued) {
        m_state = Inspect;
        m_message = InspectingText;
        m_files.inspect(m_path);
        notify();
    }
}

// Runs after inspection or from retry-create, where m_input still holds the earlier inspection
// result. m_createSent is set before the request leaves and stays set, because cancel() must know
// that a job may exist on the service.
void Submission::create()
{
    m_createSent = true;
    m_state = Create;
    m_message = CreatingText;
    notify();
    const QJsonObject body { { QStringLiteral("request_id"), m_requestId },
                             { QStringLiteral("action"), m_action },
                             { QStringLiteral("params"), m_params },
                             { QStringLiteral("input"), m_input } };
    send(QStringLiteral("jobs"), body, [this](const QJsonObject& reply, const QString& error) {
        if (error.isEmpty() && isJobId(reply.value(QLatin1String("id")))) {
            m_job = reply;
            m_state = Waiting;
            m_message = RegisteredText;
            notify();
        } else if (error.isEmpty()) {
            // The service reported success but gave no usable id, so a job may exist. Pausing at
            // Create repeats the registration under the same request id.
            stop(Create, UncheckedCreateText);
        } else if (finalRefusal(reply)) {
            stop(QString(), error);
        } else {
            stop(Create, error + UncertainCreateSuffix);
        }
    });
}

// Asks for a fresh ticket on each run and hands the reply to the file worker. A ticket error is
// recorded as Upload, which resume() turns into waiting, so the next attempt comes through here
// again.
void Submission::transfer()
{
    if (m_state != Waiting || m_job.value(QLatin1String("state")).toString() != Uploading)
        return;
    m_state = Ticket;
    m_message = TicketText;
    notify();
    send(QStringLiteral("jobs/%1/upload-ticket").arg(jobId()), {},
         [this](const QJsonObject& reply, const QString& error) {
             if (!error.isEmpty()) {
                 stop(Upload, error);
                 return;
             }
             m_state = Upload;
             m_message = UploadingText;
             m_files.upload(m_path, reply);
             notify();
         });
}

void Submission::submit()
{
    m_state = Submit;
    m_message = SubmittingText;
    notify();
    send(QStringLiteral("jobs/%1/submit").arg(jobId()), {}, [this](const QJsonObject& reply, const QString& error) {
        if (!error.isEmpty()) {
            // Only a reply about the same job may replace m_job; one with another id leaves the
            // outcome open and pauses at Submit.
            stop(Submit, error);
        } else if (reply.value(QLatin1String("id")) == m_job.value(QLatin1String("id"))) {
            m_job = reply;
            m_state = Done;
            notify();
        } else {
            stop(Submit, UncheckedSubmitText);
        }
    });
}

// Wraps the reply so that it runs only if the submission still exists and the generation is
// unchanged. A request sent at generation 0 and then interrupted finds generation 1, and its reply
// is dropped.
void Submission::send(const QString& path, const QJsonObject& body, ReplyFunction reply)
{
    QPointer<Submission> self(this);
    const qint64 generation = m_generation;
    m_requester("POST", path, body,
                [self, generation, reply = std::move(reply)](const QJsonObject& object, const QString& error) {
                    if (!self || self->m_generation != generation)
                        return;
                    reply(object, error);
                });
}

// A result that arrives after cancel() only triggers a notification. A failed upload pauses and
// can be continued, while a failed inspection ends the submission.
void Submission::handleFileResult(const FileResult& result)
{
    if (m_state == Cancelled) {
        notify();
        return;
    }
    if (!result.error.isEmpty()) {
        stop(m_state == Upload ? Upload : QString(), result.error);
        return;
    }
    if (m_state == Inspect) {
        m_input = result.data;
        create();
    } else if (m_state == Upload) {
        submit();
    }
}

// An empty step means there is nothing to repeat and ends in failed; any other step pauses and is
// kept for resume().
void Submission::stop(const QString& step, const QString& text)
{
    m_pendingStep = step;
    m_state = step.isEmpty() ? Failed : Paused;
    m_message = text;
    notify();
}

// Touches only the states that wait for a reply from the requester. Inspect and Upload belong to
// the file worker, which reports their end through handleFileResult().
void Submission::interrupt()
{
    if (m_state != Create && m_state != Ticket && m_state != Submit)
        return;
    m_pendingStep = m_state == Ticket ? Upload : m_state;
    m_interrupted = true;
    ++m_generation;
    m_state = Paused;
    m_message = InterruptedText;
    notify();
}

// Only makes the submission runnable again; advance() has to start the step. Upload maps to
// waiting because it needs a new ticket first.
void Submission::resume()
{
    if (m_state != Paused)
        return;
    m_interrupted = false;
    if (m_pendingStep == Create)
        m_state = RetryCreate;
    else if (m_pendingStep == Submit)
        m_state = RetrySubmit;
    else
        m_state = Waiting;
    notify();
}

// Pauses made by stop() do not set m_interrupted, so they wait for an explicit resume().
void Submission::resumeIfInterrupted()
{
    if (m_interrupted)
        resume();
}

// Once a registration was sent, cancelling is refused until its job is known or the submission has
// failed.
bool Submission::cancel()
{
    if (m_job.isEmpty() && m_createSent && m_state != Failed)
        return false;
    ++m_generation;
    m_files.cancel();
    m_state = Cancelled;
    m_message = CancelledText;
    notify();
    return true;
}

void Submission::adopt(const QJsonObject& job)
{
    m_job = job;
    m_state = Waiting;
}

// While a step is busy only m_job is refreshed, because that step's own result still has to set
// the state. If the list says "queued" during submit, the state stays submit until the reply
// arrives.
void Submission::merge(const QJsonArray& jobs)
{
    if (m_job.isEmpty())
        return;
    const QJsonValue id = m_job.value(QLatin1String("id"));
    for (const QJsonValue& value : jobs) {
        const QJsonObject job = value.toObject();
        if (job.value(QLatin1String("id")) != id)
            continue;
        m_job = job;
        if (serverTookOver(job.value(QLatin1String("state")).toString()) && !isBusy())
            m_state = Done;
        return;
    }
}

QString Submission::jobId() const
{
    const QJsonValue id = m_job.value(QLatin1String("id"));
    return id.isString() ? id.toString() : m_requestId;
}

// Before registration the row is built from local facts. After it, the server's job is the base,
// with state and message replaced by the local ones until the submission is done.
QJsonObject Submission::record() const
{
    QJsonObject record = m_job;
    if (m_job.isEmpty()) {
        record = QJsonObject { { QStringLiteral("id"), m_requestId },
                               { QStringLiteral("action"), m_action },
                               { QStringLiteral("name"), QFileInfo(m_path).fileName() },
                               { QStringLiteral("created"), m_createdAt },
                               { QStringLiteral("progress"), 0 },
                               { QStringLiteral("outputs"), QJsonArray() } };
        if (m_params.contains(QLatin1String("label")))
            record.insert(QStringLiteral("label"), m_params.value(QLatin1String("label")));
    }
    if (m_state == Done)
        return record;
    const auto display = displayStates().constFind(m_state);
    record.insert(QStringLiteral("state"), display != displayStates().constEnd()
                                               ? *display
                                               : m_job.value(QLatin1String("state")).toString());
    record.insert(QStringLiteral("message"), m_message);
    return record;
}

// create(), transfer() and submit() go on using members after this call, so the callback must not
// delete the submission.
void Submission::notify()
{
    if (changedCallback)
        changedCallback();
}

}  // namespace zoravi::cloud
