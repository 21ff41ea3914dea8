/*
 * Keeps image jobs, their output files, access tickets and correction profiles as database rows
 * and turns those rows back into structs. A read binds its values, runs the statement and hands
 * the row to a reader that picks columns by position, so column lists and readers must change
 * together. A job row is inserted first, has its upload and state updated, and gets its result and
 * file rows together in one transaction. Lookups return an empty optional or list both when
 * nothing matches and when the statement fails, so the return value alone does not tell the two
 * apart.
 */
#include "service/store/cloud_store.h"

#include <QJsonDocument>
#include <QSqlQuery>

namespace zoravi::service {
namespace {

// The order is shared with the indices in readJob() and with the fifteen placeholders and values
// of insertJob(). A new column goes last, as index 15, and needs all of these changed along with
// the schema.
const char* const JobColumns =
    "id, user_id, request_id, action, params, input_name, input_size, input_sha256, state, progress, message, "
    "created, result, upload_offset, upload_verified";

// Text that is not valid JSON, or whose root is an array, gives an empty object and no error, so
// such a column reads like one without fields.
QJsonObject parseObject(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// An empty object becomes the text "{}", not an empty string, so parseObject() reads it back as
// what it was.
QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The query must already stand on a row, that is, next() has returned true. Indices follow
// JobColumns: 8 is state, 13 is upload_offset.
CloudJob readJob(const QSqlQuery& query)
{
    CloudJob job;
    job.id = query.value(0).toString();
    job.userId = query.value(1).toLongLong();
    job.requestId = query.value(2).toString();
    job.action = query.value(3).toString();
    job.params = parseObject(query.value(4).toString());
    job.inputName = query.value(5).toString();
    job.inputSize = query.value(6).toLongLong();
    job.inputSha256 = query.value(7).toString();
    job.state = query.value(8).toString();
    job.progress = query.value(9).toInt();
    job.message = query.value(10).toString();
    job.created = query.value(11).toDouble();
    job.result = parseObject(query.value(12).toString());
    job.uploadOffset = query.value(13).toLongLong();
    job.uploadVerified = query.value(14).toInt() != 0;
    return job;
}

// Indices follow CloudProfileColumns. The owner and the job are not among them, so the caller has
// to know whose profile it asked for.
CloudProfile readCloudProfile(const QSqlQuery& query)
{
    CloudProfile profile;
    profile.id = query.value(0).toString();
    profile.label = query.value(1).toString();
    profile.name = query.value(2).toString();
    profile.points = query.value(3).toInt();
    profile.created = query.value(4).toDouble();
    profile.table = parseObject(query.value(5).toString());
    return profile;
}

// insertProfile() spells out its own list, since it also writes user_id and job_id.
const char* const CloudProfileColumns = "id, label, name, points, created, table_data";

}  // namespace

// cloud_jobs comes before cloud_files, which references it, and the index after its table. UNIQUE
// (user_id, request_id) lets two users choose the same request id but stops one user from
// registering it twice. A ticket's target_id has no foreign key, because it names a job or a file
// depending on kind.
QStringList cloudSchema()
{
    return {
        // One image job; the upload's confirmed length and whether its size and digest were verified.
        "CREATE TABLE cloud_jobs (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), "
        "request_id TEXT NOT NULL, action TEXT NOT NULL, params TEXT NOT NULL, input_name TEXT NOT NULL, "
        "input_size BIGINT NOT NULL, input_sha256 TEXT NOT NULL, state TEXT NOT NULL, progress INTEGER NOT NULL, "
        "message TEXT NOT NULL, created DOUBLE PRECISION NOT NULL, result TEXT NOT NULL, "
        "upload_offset BIGINT NOT NULL, upload_verified INTEGER NOT NULL, UNIQUE (user_id, request_id))",
        "CREATE TABLE cloud_files (id TEXT PRIMARY KEY, job_id TEXT NOT NULL REFERENCES cloud_jobs(id), "
        "position INTEGER NOT NULL, name TEXT NOT NULL, size BIGINT NOT NULL, sha256 TEXT NOT NULL)",
        "CREATE INDEX cloud_files_job ON cloud_files(job_id)",
        // Tickets only as the SHA-256 of their token.
        "CREATE TABLE cloud_tickets (token_hash TEXT PRIMARY KEY, kind TEXT NOT NULL, target_id TEXT NOT NULL, "
        "user_id INTEGER NOT NULL REFERENCES users(id), expires_at BIGINT NOT NULL)",
        "CREATE TABLE cloud_profiles (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), "
        "label TEXT NOT NULL, name TEXT NOT NULL, points INTEGER NOT NULL, created DOUBLE PRECISION NOT NULL, "
        "table_data TEXT NOT NULL, job_id TEXT NOT NULL)",
    };
}

QJsonObject CloudJob::inputFacts() const
{
    return QJsonObject { { "name", inputName }, { "size", inputSize }, { "sha256", inputSha256 } };
}

// The correction table is left out of the record; a caller that needs it reads the table field.
QJsonObject CloudProfile::record() const
{
    return QJsonObject { { "id", id }, { "label", label }, { "name", name }, { "points", points },
                         { "created", created } };
}

// Returns false when the id is taken or the user already has a job with this request id. The
// database decides that, so of two simultaneous inserts of one request only one can succeed;
// jobByRequest() then finds the job that won.
bool CloudStore::insertJob(const CloudJob& job)
{
    return m_store.exec(QStringLiteral("INSERT INTO cloud_jobs (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                            .arg(QLatin1String(JobColumns)),
                        { job.id, job.userId, job.requestId, job.action, compact(job.params), job.inputName,
                          job.inputSize, job.inputSha256, job.state, job.progress, job.message, job.created,
                          compact(job.result), job.uploadOffset, int(job.uploadVerified) });
}

// A job of another user and a job that does not exist give the same nullopt.
std::optional<CloudJob> CloudStore::job(const QString& id, qint64 userId)
{
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT %1 FROM cloud_jobs WHERE id = ? AND user_id = ?").arg(QLatin1String(JobColumns)),
        { id, userId });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return readJob(query);
}

std::optional<CloudJob> CloudStore::jobById(const QString& id)
{
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT %1 FROM cloud_jobs WHERE id = ?").arg(QLatin1String(JobColumns)), { id });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return readJob(query);
}

// The unique key over both columns allows at most one row, so no ordering is needed.
std::optional<CloudJob> CloudStore::jobByRequest(qint64 userId, const QString& requestId)
{
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT %1 FROM cloud_jobs WHERE user_id = ? AND request_id = ?").arg(QLatin1String(JobColumns)),
        { userId, requestId });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return readJob(query);
}

QList<CloudJob> CloudStore::jobs(qint64 userId)
{
    QList<CloudJob> list;
    // The id breaks ties between jobs with the same created value, so the order stays the same
    // from call to call.
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT %1 FROM cloud_jobs WHERE user_id = ? ORDER BY created DESC, id DESC")
            .arg(QLatin1String(JobColumns)),
        { userId });
    if (m_store.exec(query))
        while (query.next())
            list.append(readJob(query));
    return list;
}

// Counts 'uploading' jobs too, which unfinishedJobs() leaves out. A state added for work in
// progress has to be named in the list here to be counted.
int CloudStore::activeJobCount(qint64 userId)
{
    QSqlQuery query = m_store.prepare(QStringLiteral("SELECT COUNT(*) FROM cloud_jobs WHERE user_id = ? AND state IN "
                                                     "('uploading', 'queued', 'running')"),
                                      { userId });
    return m_store.exec(query) && query.next() ? query.value(0).toInt() : 0;
}

double CloudStore::newestJobCreated(qint64 userId)
{
    QSqlQuery query = m_store.prepare(QStringLiteral("SELECT MAX(created) FROM cloud_jobs WHERE user_id = ?"), { userId });
    return m_store.exec(query) && query.next() ? query.value(0).toDouble() : 0;
}

// Covers all users, oldest first, so a caller that takes the list in order keeps the order of
// registration.
QList<CloudJob> CloudStore::unfinishedJobs()
{
    QList<CloudJob> list;
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT %1 FROM cloud_jobs WHERE state IN ('queued', 'running') ORDER BY created")
            .arg(QLatin1String(JobColumns)));
    if (m_store.exec(query))
        while (query.next())
            list.append(readJob(query));
    return list;
}

// Overwrites the three columns whatever the present state is; which changes of state make sense is
// up to the caller. An UPDATE that matches no row is no SQL error, so true does not prove that the
// job exists.
bool CloudStore::setState(const QString& id, const QString& state, int progress, const QString& message)
{
    return m_store.exec(QStringLiteral("UPDATE cloud_jobs SET state = ?, progress = ?, message = ? WHERE id = ?"),
                        { state, progress, message, id });
}

// Offset and flag go into one statement, so no reader sees a new length with the flag of the old
// one.
bool CloudStore::setUpload(const QString& id, qint64 offset, bool verified)
{
    return m_store.exec(QStringLiteral("UPDATE cloud_jobs SET upload_offset = ?, upload_verified = ? WHERE id = ?"),
                        { offset, int(verified), id });
}

// State, result and file rows are written in one transaction, so a job is never seen as
// 'completed' without its files. An empty file list is accepted and completes the job without
// outputs.
bool CloudStore::finishJob(const QString& id, const QJsonObject& result, const QList<CloudFile>& files)
{
    if (!m_store.transaction())
        return false;
    bool ok = m_store.exec(QStringLiteral("UPDATE cloud_jobs SET state = 'completed', progress = 100, message = ?, "
                                          "result = ? WHERE id = ?"),
                           { QString::fromUtf8("处理完成"), compact(result), id });
    // Records the order of the list, which files() sorts by: three files get 0, 1 and 2.
    int position = 0;
    // After the first failure ok stays false and the && skips the remaining inserts. The job_id
    // comes from the id parameter, not from file.jobId.
    for (const CloudFile& file : files)
        ok = ok
            && m_store.exec(QStringLiteral("INSERT INTO cloud_files (id, job_id, position, name, size, sha256) "
                                           "VALUES (?, ?, ?, ?, ?, ?)"),
                            { file.id, id, position++, file.name, file.size, file.sha256 });
    // A failed commit comes here as well, so both ways of failing end in a rollback.
    if (!ok || !m_store.commit()) {
        m_store.rollback();
        return false;
    }
    return true;
}

// Takes no user, so whether the job belongs to the asker must be settled by the way the caller got
// its id, as with job().
QList<CloudFile> CloudStore::files(const QString& jobId)
{
    QList<CloudFile> list;
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT id, job_id, name, size, sha256 FROM cloud_files WHERE job_id = ? ORDER BY position"),
        { jobId });
    if (m_store.exec(query))
        while (query.next())
            list.append(CloudFile { query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                                    query.value(3).toLongLong(), query.value(4).toString() });
    return list;
}

// Not bound to a user either; the jobId in the result leads to the job and its owner.
std::optional<CloudFile> CloudStore::file(const QString& fileId)
{
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT id, job_id, name, size, sha256 FROM cloud_files WHERE id = ?"), { fileId });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return CloudFile { query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                       query.value(3).toLongLong(), query.value(4).toString() };
}

// Runs a query for the job's files on each call, so building records for 20 jobs costs 20 more
// queries. Outputs carry name and size only; file ids and digests are not part of the record.
QJsonObject CloudStore::record(const CloudJob& job)
{
    QJsonArray outputs;
    for (const CloudFile& file : files(job.id))
        outputs.append(QJsonObject { { "name", file.name }, { "size", file.size } });
    QJsonObject record { { "id", job.id },          { "action", job.action },   { "state", job.state },
                         { "created", job.created }, { "progress", job.progress }, { "message", job.message },
                         { "name", job.inputName },  { "outputs", outputs },     { "result", job.result },
                         { "input", job.inputFacts() } };
    // A missing key gives an undefined value, for which isString() is false, so a job without a
    // text label gets no "label" key at all.
    const QJsonValue label = job.params.value(QLatin1String("label"));
    if (label.isString())
        record.insert(QStringLiteral("label"), label);
    return record;
}

// User and job are passed beside the profile because CloudProfile has no fields for them.
bool CloudStore::insertProfile(qint64 userId, const CloudProfile& profile, const QString& jobId)
{
    return m_store.exec(QStringLiteral("INSERT INTO cloud_profiles (id, user_id, label, name, points, created, "
                                       "table_data, job_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                        { profile.id, userId, profile.label, profile.name, profile.points, profile.created,
                          compact(profile.table), jobId });
}

std::optional<CloudProfile> CloudStore::profile(const QString& id, qint64 userId)
{
    QSqlQuery query = m_store.prepare(QStringLiteral("SELECT %1 FROM cloud_profiles WHERE id = ? AND user_id = ?")
                                          .arg(QLatin1String(CloudProfileColumns)),
                                      { id, userId });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return readCloudProfile(query);
}

// Each entry comes with its correction table parsed, not just the fields that
// CloudProfile::record() shows.
QList<CloudProfile> CloudStore::profiles(qint64 userId)
{
    QList<CloudProfile> list;
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT %1 FROM cloud_profiles WHERE user_id = ? ORDER BY created DESC, id DESC")
            .arg(QLatin1String(CloudProfileColumns)),
        { userId });
    if (m_store.exec(query))
        while (query.next())
            list.append(readCloudProfile(query));
    return list;
}

bool CloudStore::setProfileLabel(const QString& id, qint64 userId, const QString& label)
{
    QSqlQuery query = m_store.prepare(QStringLiteral("UPDATE cloud_profiles SET label = ? WHERE id = ? AND user_id = ?"),
                                      { label, id, userId });
    // The id is the primary key, so the count is 1 or 0; 0 means that this user has no such
    // profile.
    return m_store.exec(query) && query.numRowsAffected() == 1;
}

// False also for a profile of another user, which is left untouched.
bool CloudStore::removeProfile(const QString& id, qint64 userId)
{
    QSqlQuery query = m_store.prepare(QStringLiteral("DELETE FROM cloud_profiles WHERE id = ? AND user_id = ?"),
                                      { id, userId });
    return m_store.exec(query) && query.numRowsAffected() == 1;
}

// The caller passes the hash, never the token. The kind is stored as a word that ticketAdmits()
// compares, so the spelling must stay the same in both and in rows already stored.
bool CloudStore::insertTicket(const QString& tokenHash, TicketKind kind, const QString& targetId, qint64 userId,
                              qint64 expiresAt)
{
    return m_store.exec(QStringLiteral("INSERT INTO cloud_tickets (token_hash, kind, target_id, user_id, expires_at) "
                                       "VALUES (?, ?, ?, ?, ?)"),
                        { tokenHash, kind == TicketKind::Upload ? QStringLiteral("upload") : QStringLiteral("download"),
                          targetId, userId, expiresAt });
}

// Hash, kind and target must all match, so an upload ticket does not admit a download. A ticket
// with expires_at 1000 admits at 999 and no longer at 1000. Checking does not spend it: the row
// stays, so one ticket can serve all pieces of a resumed upload. A failed statement refuses.
bool CloudStore::ticketAdmits(const QString& tokenHash, TicketKind kind, const QString& targetId, qint64 now)
{
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT 1 FROM cloud_tickets WHERE token_hash = ? AND kind = ? AND target_id = ? "
                       "AND expires_at > ?"),
        { tokenHash, kind == TicketKind::Upload ? QStringLiteral("upload") : QStringLiteral("download"), targetId,
          now });
    return m_store.exec(query) && query.next();
}

// The <= is the exact opposite of the > in ticketAdmits(), so only tickets that are already
// refused at this time are deleted. The result can be ignored, since a leftover expired ticket
// admits nothing.
void CloudStore::dropExpiredTickets(qint64 now)
{
    m_store.exec(QStringLiteral("DELETE FROM cloud_tickets WHERE expires_at <= ?"), { now });
}

}  // namespace zoravi::service
