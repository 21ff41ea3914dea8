/*
 * Keeps grants, uploads and objects as rows in the SQL store and their bytes as part files, and
 * reports through outcomes and callbacks. startUpload opens an upload, newPartFile and storePart
 * fill it, and finishUpload makes it the object. Finishing and flushing files run on worker
 * threads, while rows, renames and the maps of writes and readers belong to this object's thread.
 * Since time passes in between, keepPart and keepObject check the upload again before they change
 * anything. A folder that is still being read outlives its rows until readerGone sees the last
 * reader leave.
 */
#include "service/objects/object_storage.h"

#include "service/base/credentials.h"
#include "service/base/service_config.h"
#include "service/base/when_finished.h"
#include "service/objects/part_file.h"
#include "service/store/store.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTimer>
#include <QtConcurrent>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::service {
namespace {

using Outcome = ObjectStorage::Outcome;

// Counted over the unexpired uploads of one bucket and key, so other objects are not held up.
constexpr int MaxOpenUploads = 8;
constexpr int SweepMs = 10 * 60 * 1000;
// As many as a client sends parts at once.
constexpr int Workers = 8;

// These words are stored in the kind column. issueGrant and grantHolder both take them from here;
// changing one would void the grants already stored under it.
const char* kindName(ObjectStorage::GrantKind kind)
{
    return kind == ObjectStorage::GrantKind::Upload ? "upload" : "download";
}

// Upload ids name folders: only the form the storage hands out.
bool safeUploadId(const QString& id)
{
    // With no dot and no slash allowed, an id cannot lead out of the object folder. An empty id is
    // refused as well, since its path would be the object folder itself, which removeUpload would
    // then delete recursively.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,512}")));
    return pattern.match(id).hasMatch();
}

// Every part file of an upload (and the folder's entries) on the disk; false when one cannot be flushed.
bool flushParts(const QStringList& files, const QString& folder)
{
    for (const QString& path : files) {
        // O_NOFOLLOW makes the open fail if a symbolic link stands in the part's place. fdatasync
        // writes the data and the size needed to read it back, but not the timestamps.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        const bool ok = fd >= 0 && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            return false;
    }
    // The names live in the folder, not in the files: without this a crash could keep a part's
    // bytes and lose the rename that gave it its name.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0)
        ::close(dir);
    return ok;
}

}  // namespace

ObjectStorage::ObjectStorage(Store& store, const ServiceConfig& config, const QString& folder, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_config(config)
    , m_folder(folder)
{
    m_sweep = new QTimer(this);
    m_sweep->setInterval(SweepMs);
    connect(m_sweep, &QTimer::timeout, this, &ObjectStorage::sweep);
    m_sweep->start();
    // Two pools, so that the jobs started here, finish and flushParts, do not take threads from
    // the part files, which are handed m_writers.
    m_workers.setMaxThreadCount(Workers);
    m_writers.setMaxThreadCount(Workers);
}

// Waits until running jobs are through, so that none of them still works on files or pools while
// the members are destroyed.
ObjectStorage::~ObjectStorage()
{
    m_workers.waitForDone();
    m_writers.waitForDone();
}

// Returns the token in clear, which is stored only as a hash and cannot be had again later. A
// download grant needs an unexpired object, while an upload grant does not, as its object is still
// to come. An empty result stands for a refusal as well as for a failure.
QByteArray ObjectStorage::issueGrant(GrantKind kind, qint64 userId, const QString& bucket, const QString& key)
{
    if (kind == GrantKind::Download) {
        QSqlQuery query = m_store.prepare(
            "SELECT 1 FROM store_objects WHERE bucket = ? AND object_key = ? AND expires_at > ?",
            { bucket, key, m_config.currentTime() });
        if (!m_store.exec(query) || !query.next())
            return {};
    }
    const QByteArray token = newToken();
    if (token.isEmpty()
        || !m_store.exec("INSERT INTO store_grants (token_hash, kind, user_id, bucket, object_key, expires_at) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         { tokenHash(token), QString::fromLatin1(kindName(kind)), userId, bucket, key,
                           m_config.currentTime() + m_config.storeGrantSeconds }))
        return {};
    return token;
}

// A token counts only for the kind, bucket and key it was issued for, so an upload token does not
// open a download. Looking it up does not use it up. A failed query gives nullopt too.
std::optional<qint64> ObjectStorage::grantHolder(GrantKind kind, const QByteArray& token, const QString& bucket,
                                                 const QString& key)
{
    QSqlQuery query = m_store.prepare("SELECT user_id FROM store_grants WHERE token_hash = ? AND kind = ? "
                                      "AND bucket = ? AND object_key = ? AND expires_at > ?",
                                      { tokenHash(token), QString::fromLatin1(kindName(kind)), bucket, key,
                                        m_config.currentTime() });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return query.value(0).toLongLong();
}

QString ObjectStorage::uploadFolder(const QString& uploadId) const
{
    return m_folder + QLatin1Char('/') + uploadId;
}

// The outcome is set on just two paths, too many uploads and success; the other returns leave the
// value that NewUpload starts with.
ObjectStorage::NewUpload ObjectStorage::startUpload(const QString& bucket, const QString& key, qint64 userId)
{
    NewUpload upload;
    QSqlQuery open = m_store.prepare(
        "SELECT COUNT(*) FROM store_uploads WHERE bucket = ? AND object_key = ? AND expires_at > ?",
        { bucket, key, m_config.currentTime() });
    if (!m_store.exec(open) || !open.next())
        return upload;
    if (open.value(0).toInt() >= MaxOpenUploads) {
        upload.outcome = Outcome::TooManyUploads;
        return upload;
    }
    const QString id = QString::fromLatin1(newToken());
    const qint64 expires = m_config.currentTime() + m_config.storeUploadSeconds;
    // The folder comes before the row, so a stored upload has a place for its parts. mkdir fails
    // on an existing folder, which keeps two uploads from sharing one. If the insert fails, the
    // folder stays without a row, the case removeLeftovers looks for.
    if (id.isEmpty() || (::mkdir(QFile::encodeName(uploadFolder(id)).constData(), 0700) != 0)
        || !m_store.exec("INSERT INTO store_uploads (upload_id, bucket, object_key, user_id, expires_at) "
                         "VALUES (?, ?, ?, ?, ?)",
                         { id, bucket, key, userId, expires }))
        return upload;
    upload.outcome = Outcome::Done;
    upload.id = id;
    upload.expiresAt = expires;
    return upload;
}

// False also stands for a failed query, so listedSize reports NoUpload in that case too.
bool ObjectStorage::uploadOpen(const QString& uploadId, const QString& bucket, const QString& key)
{
    QSqlQuery upload = m_store.prepare("SELECT 1 FROM store_uploads WHERE upload_id = ? AND bucket = ? "
                                       "AND object_key = ? AND expires_at > ?",
                                       { uploadId, bucket, key, m_config.currentTime() });
    return m_store.exec(upload) && upload.next();
}

// Each send writes to a file of its own, named by the part and 16 random hex digits, such as
// 3.part.00000000000000ff. Two sends of part 3 at the same time therefore do not mix their bytes;
// keepPart renames the one it keeps to 3.part.
std::shared_ptr<PartFile> ObjectStorage::newPartFile(const QString& uploadId, int part)
{
    return std::make_shared<PartFile>(uploadFolder(uploadId)
                                          + QStringLiteral("/%1.part.%2")
                                                .arg(part)
                                                .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')),
                                      &m_writers);
}

// Calls done at once for a refusal made here, otherwise after the worker has finished the file.
// The job holds body by shared pointer, so the caller may drop its own.
void ObjectStorage::storePart(const QString& uploadId, int part, const std::shared_ptr<PartFile>& body,
                              std::function<bool(const QByteArray&)> digestAccepted,
                              std::function<void(Outcome, const QByteArray&)> done)
{
    // The order of the sends: a part's body is whole here, whichever way it came.
    const quint64 arrival = ++m_arrivals;
    // The part itself is left out of the sum, so that a resend replaces its old size instead of
    // adding to it.
    QSqlQuery others = m_store.prepare(
        "SELECT COALESCE(SUM(size), 0) FROM store_parts WHERE upload_id = ? AND part_number <> ?", { uploadId, part });
    if (!m_store.exec(others) || !others.next())
        return done(Outcome::StoreFault, {});
    if (others.value(0).toLongLong() + body->size() > m_config.storeMaxObjectBytes)
        return done(Outcome::TooLarge, {});

    // Counted before the job starts, so the entry and its kept number last as long as a write of
    // this part is pending.
    ++m_partWrites[{ uploadId, part }].inFlight;
    // The m_partWriting hook is copied into the job and runs on the worker thread; m_partWritten
    // runs later, together with the result.
    whenFinished(QtConcurrent::run(&m_workers, [body, uploadId, part, writing = m_partWriting] {
        if (writing)
            writing(uploadId, part);
        return body->finish();
    }), this, [this, done, digestAccepted, uploadId, part, arrival, size = body->size()](QFuture<WrittenPart> finished) {
        const WrittenPart written = finished.takeResult();
        if (m_partWritten)
            m_partWritten(uploadId);
        const Outcome outcome = keepPart(written, digestAccepted, uploadId, part, arrival, size);
        // Whatever became of it, this write is over.
        const auto writes = m_partWrites.find({ uploadId, part });
        // With the last write gone, no earlier arrival can turn up for this part any more, so its
        // kept number is no longer needed.
        if (writes != m_partWrites.end() && --writes->inFlight == 0)
            m_partWrites.erase(writes);
        done(outcome, outcome == Outcome::Done ? written.md5 : QByteArray());
    });
}

// Decides what becomes of a finished write; an empty written.file means that there is no file to
// keep. Refusals up to the rename delete the temporary file, so it does not stay behind in the
// folder.
Outcome ObjectStorage::keepPart(const WrittenPart& written, const std::function<bool(const QByteArray&)>& digestAccepted,
                                const QString& uploadId, int part, quint64 arrival, qint64 size)
{
    if (!written.file.isEmpty() && !digestAccepted(written.md5)) {
        QFile::remove(written.file);
        return Outcome::BadDigest;
    }
    // The upload may have been removed (a cancel, the sweep) while the part was written: keep nothing of it then.
    const QString folder = uploadFolder(uploadId);
    // Asks only whether the row exists, not whether it has expired: a part that was accepted in
    // time still counts if the upload ran out during the write.
    QSqlQuery upload = m_store.prepare("SELECT 1 FROM store_uploads WHERE upload_id = ?", { uploadId });
    if (!m_store.exec(upload) || !upload.next()) {
        if (!written.file.isEmpty())
            QFile::remove(written.file);
        // rmdir removes only an empty folder, so it has no effect while other files are still in
        // there.
        QDir().rmdir(folder);
        return Outcome::NoUpload;
    }
    if (written.file.isEmpty())
        return Outcome::Disk;
    // A part sent twice ends as the one that arrived last, whichever write finishes last: a send that arrived
    // before the version kept is answered as stored and at once replaced by it.
    if (arrival < m_partWrites.value({ uploadId, part }).kept) {
        QFile::remove(written.file);
        return Outcome::Done;
    }
    // The file takes the part's name and its row together, on this thread.
    const QString final = folder + QStringLiteral("/%1.part").arg(part);
    // rename replaces an earlier version of the part in one step, so the name does not disappear
    // in between.
    if (::rename(QFile::encodeName(written.file).constData(), QFile::encodeName(final).constData()) != 0) {
        QFile::remove(written.file);
        return Outcome::Disk;
    }
    if (!m_store.transaction())
        return Outcome::StoreFault;
    // Delete and insert replace the row of a resent part, and the transaction keeps the two
    // together.
    if (!m_store.exec("DELETE FROM store_parts WHERE upload_id = ? AND part_number = ?", { uploadId, part })
        || !m_store.exec("INSERT INTO store_parts (upload_id, part_number, size, md5) VALUES (?, ?, ?, ?)",
                         { uploadId, part, size, QString::fromLatin1(written.md5) })
        || !m_store.commit()) {
        m_store.rollback();
        return Outcome::StoreFault;
    }
    // Set only after the commit: if the store fails, an earlier send still being written is not
    // turned away in favour of a version that was not recorded.
    m_partWrites[{ uploadId, part }].kept = arrival;
    return Outcome::Done;
}

// Tells a repeated completion from an unknown upload, as the upload row is gone once the object is
// made. Three answers: nullopt for a failed query, true if this very upload made the current
// object, and false otherwise, also after another upload has replaced it.
std::optional<bool> ObjectStorage::madeObject(const QString& bucket, const QString& key, const QString& uploadId)
{
    QSqlQuery finished = m_store.prepare(
        "SELECT 1 FROM store_objects WHERE bucket = ? AND object_key = ? AND upload_id = ?", { bucket, key, uploadId });
    if (!m_store.exec(finished))
        return std::nullopt;
    return finished.next();
}

// Gives the object's size or the reason for a refusal, and changes nothing, so it can be asked as
// often as needed. Stored parts beyond the list are neither refused nor counted. An empty list of
// an open upload gives size 0.
std::variant<qint64, Outcome> ObjectStorage::listedSize(const QString& bucket, const QString& key,
                                                        const QString& uploadId, const QList<QString>& etags)
{
    if (!uploadOpen(uploadId, bucket, key))
        return Outcome::NoUpload;
    QHash<int, QPair<QString, qint64>> stored;
    QSqlQuery parts = m_store.prepare("SELECT part_number, md5, size FROM store_parts WHERE upload_id = ?", { uploadId });
    if (!m_store.exec(parts))
        return Outcome::StoreFault;
    while (parts.next())
        stored.insert(parts.value(0).toInt(), { parts.value(1).toString(), parts.value(2).toLongLong() });
    // The object is parts 1 to n in order, each the one stored under the etag the client names.
    qint64 size = 0;
    for (qsizetype i = 0; i < etags.size(); ++i) {
        // Item 0 stands for part 1. With parts 1 and 3 stored and two etags listed, part 2 is not
        // found and the answer is BadList.
        const auto found = stored.constFind(int(i + 1));
        if (found == stored.constEnd() || found->first != etags.at(i))
            return Outcome::BadList;
        size += found->second;
    }
    if (size > m_config.storeMaxObjectBytes)
        return Outcome::TooLarge;
    return size;
}

// done gets its answer after the flush, and its flag says whether the list no longer fits the
// stored parts. The list is not compared with the rows before the flush, so a listed part without
// a file ends as Disk; a caller that wants the precise reason asks listedSize first.
void ObjectStorage::finishUpload(const QString& bucket, const QString& key, const QString& uploadId, qint64 userId,
                                 const QList<QString>& etags, std::function<void(Outcome, bool)> done)
{
    // The object is on the disk before it is told stored.
    const QString folder = uploadFolder(uploadId);
    QStringList files;
    for (qsizetype i = 0; i < etags.size(); ++i)
        files.append(folder + QStringLiteral("/%1.part").arg(i + 1));
    whenFinished(QtConcurrent::run(&m_workers, flushParts, files, folder), this, [this, done, bucket, key, uploadId, userId, etags](bool flushed) {
            if (!flushed)
                return done(Outcome::Disk, false);
            const auto [outcome, partsChanged] = keepObject(bucket, key, uploadId, userId, etags);
            done(outcome, partsChanged);
        });
}

// The flag in the result is true only when the second check refuses. Failures of the store give
// false, as they say nothing about the parts.
std::pair<Outcome, bool> ObjectStorage::keepObject(const QString& bucket, const QString& key, const QString& uploadId,
                                                   qint64 user, const QList<QString>& etags)
{
    // Asked again: a part may have been sent anew while the parts were flushed.
    const std::variant<qint64, Outcome> checked = listedSize(bucket, key, uploadId, etags);
    if (const auto* refusal = std::get_if<Outcome>(&checked))
        return { *refusal, true };
    const qint64 size = std::get<qint64>(checked);
    const int count = int(etags.size());
    // The old upload's id has to be read now, since the row that holds it is replaced below.
    QSqlQuery previous = m_store.prepare("SELECT upload_id FROM store_objects WHERE bucket = ? AND object_key = ?",
                                         { bucket, key });
    if (!m_store.exec(previous))
        return { Outcome::StoreFault, false };
    const QString replaced = previous.next() ? previous.value(0).toString() : QString();
    // Ends the read before the transaction starts; the same is done for extras.
    previous.finish();
    QList<int> extra;
    // The numbers are noted while their rows still exist. If this query fails, the completion goes
    // on: the files stay in the folder, but without rows object() does not list them.
    QSqlQuery extras = m_store.prepare("SELECT part_number FROM store_parts WHERE upload_id = ? AND part_number > ?",
                                       { uploadId, count });
    if (m_store.exec(extras)) {
        while (extras.next())
            extra.append(extras.value(0).toInt());
    }
    extras.finish();
    if (!m_store.transaction())
        return { Outcome::StoreFault, false };
    // All five changes or none: the old object row goes, the new one comes, and the surplus parts
    // and the upload row disappear. Surplus rows must not survive, because object() takes all part
    // rows of the upload as pieces.
    if (!m_store.exec("DELETE FROM store_objects WHERE bucket = ? AND object_key = ?", { bucket, key })
        || !m_store.exec("INSERT INTO store_objects (bucket, object_key, upload_id, user_id, size, expires_at) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         { bucket, key, uploadId, user, size, m_config.currentTime() + m_config.storeObjectSeconds })
        || !m_store.exec("DELETE FROM store_parts WHERE upload_id = ? AND part_number > ?", { uploadId, count })
        || !m_store.exec("DELETE FROM store_uploads WHERE upload_id = ?", { uploadId }) || !m_store.commit()) {
        m_store.rollback();
        return { Outcome::StoreFault, false };
    }
    // Only now, as a rollback would have left the upload open with these parts in use. With five
    // parts stored and three listed, 4.part and 5.part go.
    for (int part : std::as_const(extra))
        QFile::remove(uploadFolder(uploadId) + QStringLiteral("/%1.part").arg(part));
    // Without the comparison the object just made could lose its own folder.
    if (!replaced.isEmpty() && replaced != uploadId)
        removeUpload(replaced);
    return { Outcome::Done, false };
}

// The result is a snapshot with the pieces in part order. It does not hold the files: that starts
// with read, which counts a reader for the upload.
std::variant<ObjectStorage::StoredObject, Outcome> ObjectStorage::object(const QString& bucket, const QString& key)
{
    QSqlQuery object = m_store.prepare(
        "SELECT upload_id, size FROM store_objects WHERE bucket = ? AND object_key = ? AND expires_at > ?",
        { bucket, key, m_config.currentTime() });
    if (!m_store.exec(object) || !object.next())
        return Outcome::NoObject;
    StoredObject stored;
    stored.uploadId = object.value(0).toString();
    stored.size = object.value(1).toLongLong();
    QSqlQuery parts = m_store.prepare(
        "SELECT part_number, size FROM store_parts WHERE upload_id = ? ORDER BY part_number", { stored.uploadId });
    if (!m_store.exec(parts))
        return Outcome::StoreFault;
    while (parts.next())
        stored.pieces.append({ uploadFolder(stored.uploadId) + QStringLiteral("/%1.part").arg(parts.value(0).toInt()),
                               parts.value(1).toLongLong() });
    return stored;
}

// The reader carries a null pointer whose deleter is the point: it runs when the reader is
// destroyed and counts it out again. A failed open destroys the reader here, so the count is right
// in that case too. QPointer lets a reader outlive the storage. m_readers has no lock, so readers
// have to be destroyed on this object's thread.
std::unique_ptr<QIODevice> ObjectStorage::read(const StoredObject& object, qint64 start, qint64 length)
{
    ++m_readers[object.uploadId];
    std::shared_ptr<void> keep(nullptr, [self = QPointer<ObjectStorage>(this), id = object.uploadId](void*) {
        if (self)
            self->readerGone(id);
    });
    auto reader = std::make_unique<ObjectReader>(object.pieces, start, length, std::move(keep));
    if (!reader->open(QIODevice::ReadOnly))
        return nullptr;
    return reader;
}

// With two readers, the first to go leaves the count at 1 and the folder in place; the second
// brings it to 0 and then deletes the folder, if removeUpload had put that off.
void ObjectStorage::readerGone(const QString& uploadId)
{
    const auto readers = m_readers.find(uploadId);
    if (readers == m_readers.end() || --*readers > 0)
        return;
    m_readers.erase(readers);
    if (m_removedWhileRead.remove(uploadId))
        QDir(uploadFolder(uploadId)).removeRecursively();
}

// The part rows go at once, the files only when no one reads them. ObjectReader opens its pieces
// one after another, so deleting the folder in the middle of a download would break it at the next
// piece.
void ObjectStorage::removeUpload(const QString& uploadId)
{
    if (!safeUploadId(uploadId))
        return;
    m_store.exec("DELETE FROM store_parts WHERE upload_id = ?", { uploadId });
    if (m_readers.contains(uploadId))
        m_removedWhileRead.insert(uploadId);
    else
        QDir(uploadFolder(uploadId)).removeRecursively();
}

// Removes folders that neither an upload nor an object row names. startUpload makes folder and row
// in one call on this thread, so a folder is not caught between the two.
void ObjectStorage::removeLeftovers()
{
    QSet<QString> named;
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT upload_id FROM store_uploads UNION SELECT upload_id FROM store_objects"), {});
    // Going on with an empty set would make every stored object look like a leftover.
    if (!m_store.exec(query))
        return;
    while (query.next())
        named.insert(query.value(0).toString());
    const QStringList folders = QDir(m_folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& id : folders) {
        // Folders with readers are left to readerGone, and names that are not of the id form are
        // not touched.
        if (safeUploadId(id) && !named.contains(id) && !m_readers.contains(id))
            QDir(uploadFolder(id)).removeRecursively();
    }
}

// The ids are read before their rows go, and a single now serves both steps, so no row is deleted
// whose folder was not noted.
void ObjectStorage::sweep()
{
    const qint64 now = m_config.currentTime();
    m_store.exec("DELETE FROM store_grants WHERE expires_at <= ?", { now });
    QStringList gone;
    for (const char* sql : { "SELECT upload_id FROM store_uploads WHERE expires_at <= ?",
                             "SELECT upload_id FROM store_objects WHERE expires_at <= ?" }) {
        QSqlQuery query = m_store.prepare(QString::fromLatin1(sql), { now });
        if (m_store.exec(query)) {
            while (query.next())
                gone.append(query.value(0).toString());
        }
    }
    m_store.exec("DELETE FROM store_uploads WHERE expires_at <= ?", { now });
    m_store.exec("DELETE FROM store_objects WHERE expires_at <= ?", { now });
    for (const QString& id : std::as_const(gone))
        removeUpload(id);
    // Last, so that it judges the folders by the rows that remain.
    removeLeftovers();
}

// Takes away the object and its open uploads, expired or not. A part still being written finds its
// upload row gone in keepPart and is dropped, and a download under way keeps its files until its
// reader is gone.
void ObjectStorage::removeObject(const QString& bucket, const QString& key)
{
    QStringList gone;
    for (const char* sql : { "SELECT upload_id FROM store_uploads WHERE bucket = ? AND object_key = ?",
                             "SELECT upload_id FROM store_objects WHERE bucket = ? AND object_key = ?" }) {
        QSqlQuery query = m_store.prepare(QString::fromLatin1(sql), { bucket, key });
        if (m_store.exec(query)) {
            while (query.next())
                gone.append(query.value(0).toString());
        }
    }
    // Grants first: an upload still running cannot start the object again.
    m_store.exec("DELETE FROM store_grants WHERE bucket = ? AND object_key = ?", { bucket, key });
    m_store.exec("DELETE FROM store_uploads WHERE bucket = ? AND object_key = ?", { bucket, key });
    m_store.exec("DELETE FROM store_objects WHERE bucket = ? AND object_key = ?", { bucket, key });
    for (const QString& id : std::as_const(gone))
        removeUpload(id);
}

}  // namespace zoravi::service
