/*
 * Keeps folders of pictures in the store's tables and answers image and tag searches from them.
 * Tables come first through prepare(), then addFolder() walks a folder, hashes and reads its
 * pictures in parallel and inserts them in one transaction. An image search is created as
 * "running" and filled in later by completeImageSearch(), while runTagSearch() matches and stores
 * in one call. Both leave rows of search id, position and material, which results() and
 * resultPath() join back to the pictures when asked. Failures show in the return value, and some
 * methods also put a text in m_error.
 */
#include "service/jobs/material_library.h"

#include "service/jobs/perceptual_hash.h"
#include "service/base/service_text.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImageReader>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlRecord>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>

namespace zoravi::service {
namespace {

constexpr int SchemaVersion = 1;
// Sent to the client within "search_settings" of a result row; nothing here pages by it.
constexpr int DisplayBatchSize = 54;
// Bounds the LIKE conditions of one tag search, counted after repeated words are dropped.
constexpr int MaxTagWords = 16;
// Limit for each note field: a longer link is dropped, longer tags are cut.
constexpr int MaxNoteChars = 8192;

// Lower case without the dot, because addFolder() lowers a file's suffix before looking it up
// here.
const QStringList& pictureSuffixes()
{
    static const QStringList list { "jpg", "jpeg", "png", "webp", "bmp", "tif", "tiff" };
    return list;
}

// Returns two characters for each byte, so randomHex(16) gives 32 characters and randomHex(32)
// gives 64. The array starts uninitialized because generate() overwrites every byte of it.
QString randomHex(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(data.begin(), data.end());
    return QString::fromLatin1(data.toHex());
}

// The link alone decides between "ready" and "empty", so a picture with tags but no link counts as
// "empty". The fourth status, "pending", is set by markNotesPending() and never comes from here.
QString metadataStatus(const MaterialNotes& notes)
{
    if (!notes.readable)
        return QStringLiteral("unreadable");
    return notes.sourceUrl.isEmpty() ? QStringLiteral("empty") : QStringLiteral("ready");
}

// Lower-cased here as runTagSearch() lower-cases the query, so that a match doesn't hang on how
// the database's LIKE treats case. The space keeps a word from matching across the end of the name
// and the start of the tags.
QString searchText(const QString& name, const QString& tags)
{
    return (name + u' ' + tags).toLower();
}

// LIKE pattern that matches the word anywhere; "\" escapes LIKE's own wild cards.
QString containsPattern(QString word)
{
    // The backslash has to be doubled first; done last, it would also double the ones added before
    // "%" and "_" and turn these back into wild cards. The word 50%_a becomes %50\%\_a%.
    word.replace(u'\\', QStringLiteral("\\\\")).replace(u'%', QStringLiteral("\\%")).replace(u'_', QStringLiteral("\\_"));
    return u'%' + word + u'%';
}

// One file on its way into the library: the folder walk fills the two paths, the parallel pass the
// rest. A hash still empty after that pass means the file did not decode.
struct ScannedPicture {
    QString path;
    QString relativePath;
    std::optional<quint64> hash;
    QSize size;
    MaterialNotes notes;
};

// Reads by position, so the query must select exactly the columns of SearchColumns in their order.
// The NULL client_request_id of a tag search comes out as an empty string.
SearchRecord searchFrom(const QSqlQuery& query)
{
    SearchRecord record;
    record.id = query.value(0).toString();
    record.userId = query.value(1).toLongLong();
    record.clientRequestId = query.value(2).toString();
    record.mode = query.value(3).toString();
    record.kind = query.value(4).toString();
    record.status = query.value(5).toString();
    record.revision = query.value(6).toString();
    return record;
}

// The order is tied to the indexes in searchFrom(), and the trailing space lets a WHERE clause be
// appended directly.
const char* const SearchColumns = "SELECT id, user_id, client_request_id, mode, kind, status, revision FROM material_searches ";

}  // namespace

// Returns empty notes with readable false when no image format accepts the file. A readable
// picture without notes also has empty texts, so only the flag tells the two apart.
MaterialNotes readMaterialNotes(const QString& path)
{
    MaterialNotes notes;
    QImageReader reader(path);
    if (!reader.canRead())
        return notes;
    // The text of PNG chunks and JPEG comments is known once the header has been read.
    const QString url = reader.text(QStringLiteral("source_url")).trimmed();
    const QString tags = reader.text(QStringLiteral("tags")).simplified();
    notes.readable = true;
    // A link cut short would point elsewhere, so one over the limit is dropped whole and the
    // picture counts as having none. Tags stay useful when cut, though the last word may be
    // partial.
    notes.sourceUrl = url.size() <= MaxNoteChars ? url : QString();
    notes.tags = tags.left(MaxNoteChars);
    return notes;
}

// The host name is read once and goes into result rows as "device_name". The store is held by
// reference and must outlive the library.
MaterialLibrary::MaterialLibrary(Store& store)
    : m_store(store)
    , m_deviceName(QSysInfo::machineHostName())
{
}

// Can run at every start: existing tables are left as they are, and the whole setup is one
// transaction, so a failure leaves none of it behind. Unique keys carry rules the other methods
// rely on: one library per folder, one picture per library and path, one search per user and
// client request id.
bool MaterialLibrary::prepare()
{
    // The library keeps its own schema version so that it can grow apart from the accounts' tables.
    static const QStringList statements {
        "CREATE TABLE IF NOT EXISTS material_schema (version INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS material_libraries (id INTEGER PRIMARY KEY, library_id TEXT NOT NULL UNIQUE, "
        "name TEXT NOT NULL, folder TEXT NOT NULL UNIQUE, added_at BIGINT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS materials (id INTEGER PRIMARY KEY, library INTEGER NOT NULL "
        "REFERENCES material_libraries(id), ref TEXT NOT NULL UNIQUE, path TEXT NOT NULL, name TEXT NOT NULL, "
        "tags TEXT NOT NULL, source_url TEXT NOT NULL, metadata_status TEXT NOT NULL, search_text TEXT NOT NULL, "
        "hash BIGINT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, UNIQUE (library, path))",
        "CREATE TABLE IF NOT EXISTS material_searches (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL "
        "REFERENCES users(id), client_request_id TEXT, mode TEXT NOT NULL, kind TEXT NOT NULL, "
        "status TEXT NOT NULL, revision TEXT NOT NULL, created_at BIGINT NOT NULL)",
        "CREATE UNIQUE INDEX IF NOT EXISTS material_searches_request ON material_searches (user_id, client_request_id)",
        "CREATE TABLE IF NOT EXISTS material_search_results (search_id TEXT NOT NULL REFERENCES material_searches(id), "
        "position INTEGER NOT NULL, material INTEGER NOT NULL REFERENCES materials(id), match_type TEXT NOT NULL, "
        "distance INTEGER NOT NULL, PRIMARY KEY (search_id, position))",
    };
    if (!m_store.transaction()) {
        m_error = m_store.error();
        return false;
    }
    for (const QString& statement : statements) {
        if (!m_store.exec(statement)) {
            // The error is copied before the rollback, so that the rollback cannot replace it.
            m_error = m_store.error();
            m_store.rollback();
            return false;
        }
    }
    QSqlQuery version = m_store.prepare("SELECT version FROM material_schema");
    if (!m_store.exec(version)) {
        m_error = m_store.error();
        m_store.rollback();
        return false;
    }
    // No row means the version table is new, so the current version is written. A stored version
    // above SchemaVersion is refused, since its tables may hold what this code doesn't know.
    if (!version.next()) {
        if (!m_store.exec("INSERT INTO material_schema (version) VALUES (?)", { SchemaVersion })) {
            m_error = m_store.error();
            m_store.rollback();
            return false;
        }
    } else if (version.value(0).toInt() > SchemaVersion) {
        m_error = QStringLiteral("the material library was written by a newer service");
        m_store.rollback();
        return false;
    }
    if (!m_store.commit()) {
        m_error = m_store.error();
        return false;
    }
    return true;
}

// The library row is stored before the pictures and outside their transaction, so it stays when a
// later step fails and the next call for the folder takes it up again. For a folder already known,
// the given name is ignored and the stored one returned. A file that didn't decode leaves no row,
// so it is tried and counted as skipped again each time.
std::optional<AddedMaterials> MaterialLibrary::addFolder(const QString& folder, const QString& name)
{
    const QFileInfo info(folder);
    if (!info.isDir()) {
        m_error = QStringLiteral("%1 is not a folder").arg(folder);
        return std::nullopt;
    }
    // Resolves links and ".." so that one folder reached by different paths finds the same library
    // row. Picture paths are built from this root too, which lets them be compared with the stored
    // ones.
    const QString root = info.canonicalFilePath();
    AddedMaterials added;
    qint64 libraryRow = 0;
    QSqlQuery existing =
        m_store.prepare("SELECT id, library_id, name FROM material_libraries WHERE folder = ?", { root });
    if (!m_store.exec(existing)) {
        m_error = m_store.error();
        return std::nullopt;
    }
    if (existing.next()) {
        libraryRow = existing.value(0).toLongLong();
        added.libraryId = existing.value(1).toString();
        added.libraryName = existing.value(2).toString();
    } else {
        added.libraryId = randomHex(16);
        // A blank name falls back to the folder's own: /data/cats becomes "cats".
        added.libraryName = name.trimmed().isEmpty() ? QDir(root).dirName() : name.trimmed();
        QSqlQuery insert = m_store.prepare(
            "INSERT INTO material_libraries (library_id, name, folder, added_at) VALUES (?, ?, ?, ?) RETURNING id",
            { added.libraryId, added.libraryName, root, QDateTime::currentSecsSinceEpoch() });
        if (!m_store.exec(insert) || !insert.next()) {
            m_error = m_store.error();
            return std::nullopt;
        }
        libraryRow = insert.value(0).toLongLong();
        // Closes the statement, whose returned row would otherwise keep it active into the
        // transaction below.
        insert.finish();
    }

    // Paths already stored are left out before any decoding, which keeps a repeated add cheap and
    // avoids breaking the unique (library, path) key. The check is per library, so a picture below
    // two added folders is stored once for each.
    QSet<QString> known;
    QSqlQuery paths = m_store.prepare("SELECT path FROM materials WHERE library = ?", { libraryRow });
    if (!m_store.exec(paths)) {
        m_error = m_store.error();
        return std::nullopt;
    }
    while (paths.next())
        known.insert(paths.value(0).toString());

    QList<ScannedPicture> pictures;
    // Leaves out linked files, and doesn't descend into linked folders because FollowSymlinks is
    // not given. Hidden files are taken.
    QDirIterator it(root, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Files with another suffix are passed over silently and don't count as skipped.
        if (!pictureSuffixes().contains(it.fileInfo().suffix().toLower()) || known.contains(path))
            continue;
        pictures.append({ path, QDir(root).relativeFilePath(path), std::nullopt, {}, {} });
    }
    // Decoding is the slow part; every core takes its share.
    QtConcurrent::blockingMap(pictures, [](ScannedPicture& picture) {
        // Runs on pool threads. The lambda writes only to its own list element and leaves the
        // store alone; the inserts follow on the calling thread once blockingMap() has returned.
        picture.hash = perceptualHashOfFile(picture.path);
        QImageReader reader(picture.path);
        reader.setAutoTransform(true);
        picture.size = reader.size();
        // size() gives the stored dimensions even with auto-transform on, so a quarter turn has to
        // be applied by hand: 4000x3000 becomes 3000x4000. The Rotate90 bit is also part of the
        // 270-degree and the mirrored or flipped quarter turns, so this one test covers them all.
        if (reader.transformation() & QImageIOHandler::TransformationRotate90)
            picture.size.transpose();
        picture.notes = readMaterialNotes(picture.path);
    });

    // Begun only after the slow decoding, so the transaction lasts no longer than the inserts.
    // Either all new pictures are stored or none.
    if (!m_store.transaction()) {
        m_error = m_store.error();
        return std::nullopt;
    }
    for (const ScannedPicture& picture : std::as_const(pictures)) {
        if (!picture.hash) {
            ++added.skipped;
            continue;
        }
        // The ref clients use is derived from library id and relative path, so it gives away
        // neither the path nor the row id, and the same relative path in two libraries yields
        // different refs.
        const QString ref = QString::fromLatin1(
            QCryptographicHash::hash((added.libraryId + u'/' + picture.relativePath).toUtf8(), QCryptographicHash::Sha256)
                .toHex());
        const QString fileName = QFileInfo(picture.path).fileName();
        // The hash is unsigned but the column is a signed BIGINT, so a hash with its top bit set
        // is stored as a negative number; completeImageSearch() casts it back without losing a
        // bit. The text columns are NOT NULL, and a null QString would be bound as NULL, hence
        // notNullText().
        if (!m_store.exec("INSERT INTO materials (library, ref, path, name, tags, source_url, metadata_status, "
                          "search_text, hash, width, height) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          { libraryRow, ref, picture.path, fileName, notNullText(picture.notes.tags), notNullText(picture.notes.sourceUrl),
                            metadataStatus(picture.notes), searchText(fileName, picture.notes.tags),
                            qint64(*picture.hash), picture.size.width(), picture.size.height() })) {
            m_error = m_store.error();
            m_store.rollback();
            return std::nullopt;
        }
        ++added.added;
    }
    if (!m_store.commit()) {
        m_error = m_store.error();
        return std::nullopt;
    }
    return added;
}

// Looks up by id alone; whose search it is stands in the record's userId. nullopt means either no
// such search or a store failure, and m_error is not set.
std::optional<SearchRecord> MaterialLibrary::search(const QString& id)
{
    QSqlQuery query = m_store.prepare(QString::fromLatin1(SearchColumns) + "WHERE id = ?", { id });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return searchFrom(query);
}

// The unique index allows at most one match. Tag searches are stored with a NULL request id, which
// no comparison equals, so they are never found here.
std::optional<SearchRecord> MaterialLibrary::searchByClientRequest(qint64 userId, const QString& clientRequestId)
{
    QSqlQuery query = m_store.prepare(QString::fromLatin1(SearchColumns) + "WHERE user_id = ? AND client_request_id = ?",
                                      { userId, clientRequestId });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return searchFrom(query);
}

// Test has_value() and the value separately: an optional holding false, meaning an empty library,
// is itself true in a condition.
std::optional<bool> MaterialLibrary::hasPictures()
{
    QSqlQuery query = m_store.prepare("SELECT 1 FROM materials LIMIT 1");
    if (!m_store.exec(query)) {
        m_error = m_store.error();
        return std::nullopt;
    }
    return query.next();
}

// A second search with the same user and request id breaks the unique index and also ends in
// nullopt; searchByClientRequest() finds the first one.
std::optional<SearchRecord> MaterialLibrary::createImageSearch(qint64 userId, const QString& clientRequestId,
                                                               const QString& mode)
{
    SearchRecord record { randomHex(16), userId, clientRequestId, mode, QStringLiteral("image"),
                          QStringLiteral("running"), randomHex(32) };
    if (!m_store.exec("INSERT INTO material_searches (id, user_id, client_request_id, mode, kind, status, revision, "
                      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      { record.id, userId, clientRequestId, mode, record.kind, record.status, record.revision,
                        QDateTime::currentSecsSinceEpoch() })) {
        m_error = m_store.error();
        return std::nullopt;
    }
    return record;
}

// Every change of status brings a new random revision, so a holder of the old one can tell that
// the search has moved on. It opens no transaction, which lets completeImageSearch() call it
// inside its own.
bool MaterialLibrary::setSearchState(const QString& id, const QString& status)
{
    return m_store.exec("UPDATE material_searches SET status = ?, revision = ? WHERE id = ?",
                        { status, randomHex(32), id });
}

// Compares the query with every stored hash in memory, then writes the hits. Without a query hash
// the search ends as "failed" with no rows; with one that matches nothing it ends as "completed"
// with no rows. Calling it again for a search that has rows fails on the (search_id, position) key
// as soon as there is a hit to insert.
bool MaterialLibrary::completeImageSearch(const QString& id, std::optional<quint64> queryHash)
{
    struct Candidate {
        qint64 material;
        int distance;
    };
    QList<Candidate> candidates;
    if (queryHash) {
        QSqlQuery all = m_store.prepare("SELECT id, hash FROM materials");
        if (!m_store.exec(all))
            return false;
        while (all.next()) {
            const int distance = hashDistance(*queryHash, quint64(all.value(1).toLongLong()));
            // With the limits 10 and 22, a distance of 10 is a "match", 11 to 22 are "similar",
            // and 23 is left out.
            if (distance <= SimilarDistance)
                candidates.append({ all.value(0).toLongLong(), distance });
        }
        // Pictures at equal distance keep the order in which they were read. Sorting must come
        // before the cut below, which would otherwise drop near pictures and keep far ones.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
        if (candidates.size() > MaxResults)
            candidates.resize(MaxResults);
    }
    // The result rows and the final status are committed together, so a search never shows as
    // completed with only part of its results.
    if (!m_store.transaction())
        return false;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const Candidate& candidate = candidates.at(i);
        if (!m_store.exec("INSERT INTO material_search_results (search_id, position, material, match_type, distance) "
                          "VALUES (?, ?, ?, ?, ?)",
                          { id, qint64(i), candidate.material,
                            candidate.distance <= MatchDistance ? QStringLiteral("match") : QStringLiteral("similar"),
                            candidate.distance })) {
            m_store.rollback();
            return false;
        }
    }
    if (!setSearchState(id, queryHash ? QStringLiteral("completed") : QStringLiteral("failed"))) {
        m_store.rollback();
        return false;
    }
    return m_store.commit();
}

// Has no "running" phase: the matches are found first, then the search and its rows are stored
// together as completed.
std::optional<SearchRecord> MaterialLibrary::runTagSearch(qint64 userId, const QString& query, int limit)
{
    // Repeated words are dropped before they are counted: "Red  red cat" gives "red" and "cat".
    QStringList words = query.toLower().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    words.removeDuplicates();
    // Without a word the WHERE clause below would have no condition and the statement would not be
    // valid.
    if (words.isEmpty() || words.size() > MaxTagWords) {
        m_error = QStringLiteral("too many words");
        return std::nullopt;
    }
    // Only placeholders are added to the text; the words travel as bound values.
    QStringList conditions;
    // Two words give "search_text LIKE ? ESCAPE '\' AND search_text LIKE ? ESCAPE '\'".
    for (qsizetype i = 0; i < words.size(); ++i)
        conditions << QStringLiteral("search_text LIKE ? ESCAPE '\\'");
    QSqlQuery select(m_store.database());
    select.prepare(QStringLiteral("SELECT id FROM materials WHERE ") + conditions.join(QStringLiteral(" AND "))
                   + QStringLiteral(" ORDER BY id LIMIT ?"));
    // Values are bound by position: the words in order, then the limit for the last placeholder.
    // MaxResults is not applied here, so the caller's limit is the only bound.
    for (const QString& word : std::as_const(words))
        select.addBindValue(containsPattern(word));
    select.addBindValue(limit);
    if (!m_store.exec(select)) {
        m_error = m_store.error();
        return std::nullopt;
    }
    QList<qint64> materials;
    while (select.next())
        materials.append(select.value(0).toLongLong());

    SearchRecord record { randomHex(16), userId, QString(), QString(), QStringLiteral("tags"),
                          QStringLiteral("completed"), randomHex(32) };
    if (!m_store.transaction()) {
        m_error = m_store.error();
        return std::nullopt;
    }
    // The request id is NULL because NULLs do not collide in the unique index, so a user can have
    // many tag searches. Mode and match_type have no meaning here but are NOT NULL, hence the
    // empty strings.
    bool stored = m_store.exec("INSERT INTO material_searches (id, user_id, client_request_id, mode, kind, status, "
                               "revision, created_at) VALUES (?, ?, NULL, '', ?, ?, ?, ?)",
                               { record.id, userId, record.kind, record.status, record.revision,
                                 QDateTime::currentSecsSinceEpoch() });
    // The first failed insert ends the loop through stored, and the check below then rolls
    // everything back.
    for (qsizetype i = 0; stored && i < materials.size(); ++i) {
        stored = m_store.exec("INSERT INTO material_search_results (search_id, position, material, match_type, distance) "
                              "VALUES (?, ?, ?, '', 0)",
                              { record.id, qint64(i), materials.at(i) });
    }
    if (!stored || !m_store.commit()) {
        m_error = m_store.error();
        m_store.rollback();
        return std::nullopt;
    }
    return record;
}

// Only the match type and distance are kept from the search itself; name, tags and link are read
// from the picture now, so notes stored later show up in older searches too. The record's id picks
// the rows while its kind and mode shape them, so pass one as read from the store. A store failure
// gives an empty array, just like a search without results.
QJsonArray MaterialLibrary::results(const SearchRecord& search)
{
    QJsonArray rows;
    QSqlQuery query = m_store.prepare(
        "SELECT r.match_type, r.distance, m.ref, m.name, m.source_url, m.metadata_status, m.tags, m.width, m.height, "
        "l.library_id, l.name FROM material_search_results r JOIN materials m ON m.id = r.material "
        "JOIN material_libraries l ON l.id = m.library WHERE r.search_id = ? ORDER BY r.position",
        { search.id });
    if (!m_store.exec(query))
        return rows;
    const QJsonObject settings { { "match_mode", "pattern" }, { "display_batch_size", DisplayBatchSize } };
    while (query.next()) {
        QJsonObject row {
            { "ref", query.value(2).toString() },
            { "name", query.value(3).toString() },
            { "device_name", m_deviceName },
            { "library_id", query.value(9).toString() },
            { "library_name", query.value(10).toString() },
            { "metadata_status", query.value(5).toString() },
            { "tags", query.value(6).toString() },
            { "width", query.value(7).toInt() },
            { "height", query.value(8).toInt() },
            { "match_mode", "pattern" },
            { "search_settings", settings },
            { "thumbnail_delivery", "service" },
            { "can_download", true },
        };
        // Left out when there is no link, so a client has to test for the key.
        if (!query.value(4).toString().isEmpty())
            row.insert("source_url", query.value(4).toString());
        // Tag searches hold only fillers in these columns, so the fields are sent for image
        // searches alone.
        if (search.kind == QLatin1String("image")) {
            row.insert("match_type", query.value(0).toString());
            row.insert("distance", query.value(1).toInt());
            row.insert("search_mode", search.mode);
        }
        rows.append(row);
    }
    return rows;
}

// Builds the full list and looks through it, so the row is the same as in results(), at the cost
// of reading every result for one.
std::optional<QJsonObject> MaterialLibrary::result(const SearchRecord& search, const QString& ref)
{
    const QJsonArray rows = results(search);
    for (const QJsonValue& row : rows) {
        if (row.toObject().value(QLatin1String("ref")).toString() == ref)
            return row.toObject();
    }
    return std::nullopt;
}

// Goes through the search's results, so a ref that is in the library but not in this search gives
// no path. Whether the file still exists is not checked.
std::optional<QString> MaterialLibrary::resultPath(const SearchRecord& search, const QString& ref)
{
    QSqlQuery query = m_store.prepare("SELECT m.path FROM material_search_results r JOIN materials m ON m.id = r.material "
                                      "WHERE r.search_id = ? AND m.ref = ?",
                                      { search.id, ref });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return query.value(0).toString();
}

// Tags and search_text must change together, or tag searches would go on matching the old tags;
// the stored name is read first because search_text contains it. Notes that could not be read
// clear the old link and tags and set "unreadable". False also when the ref is unknown.
bool MaterialLibrary::storeNotes(const QString& ref, const MaterialNotes& notes)
{
    QSqlQuery name = m_store.prepare("SELECT name FROM materials WHERE ref = ?", { ref });
    if (!m_store.exec(name) || !name.next())
        return false;
    return m_store.exec("UPDATE materials SET tags = ?, source_url = ?, metadata_status = ?, search_text = ? "
                        "WHERE ref = ?",
                        { notNullText(notes.tags), notNullText(notes.sourceUrl), metadataStatus(notes),
                          searchText(name.value(0).toString(), notes.tags), ref });
}

// The LEFT JOIN keeps libraries without pictures, and COUNT(m.id) gives 0 for them because it
// passes over NULL. "Processed" is whatever is not pending: of 10 pictures with 2 pending, 3 empty
// and 1 unreadable, 8 are processed. Links and tags are counted for pending pictures too, as these
// keep their old notes.
QList<MaterialLibrary::LibraryCounts> MaterialLibrary::libraryCounts()
{
    QList<LibraryCounts> list;
    QSqlQuery query = m_store.prepare(
        "SELECT l.name, COUNT(m.id), "
        "COALESCE(SUM(CASE WHEN m.metadata_status <> 'pending' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN m.source_url <> '' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN m.tags <> '' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN m.metadata_status = 'empty' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN m.metadata_status = 'unreadable' THEN 1 ELSE 0 END), 0) "
        "FROM material_libraries l LEFT JOIN materials m ON m.library = l.id GROUP BY l.id, l.name ORDER BY l.id");
    if (!m_store.exec(query))
        return list;
    while (query.next()) {
        // The order must follow both the SELECT list and the members of LibraryCounts; the counts
        // are all int, so a swap would compile unnoticed.
        list.append({ query.value(0).toString(), query.value(1).toInt(), query.value(2).toInt(), query.value(3).toInt(),
                      query.value(4).toInt(), query.value(5).toInt(), query.value(6).toInt() });
    }
    return list;
}

// The list is read out in full first, so the caller can call storeNotes() while walking it. An
// empty list may also mean that the store failed.
QList<QPair<QString, QString>> MaterialLibrary::materials(bool pendingOnly)
{
    QList<QPair<QString, QString>> list;
    QSqlQuery query = m_store.prepare(pendingOnly ? "SELECT ref, path FROM materials WHERE metadata_status = 'pending' ORDER BY id"
                                                  : "SELECT ref, path FROM materials ORDER BY id");
    if (!m_store.exec(query))
        return list;
    while (query.next())
        list.append({ query.value(0).toString(), query.value(1).toString() });
    return list;
}

// Changes the status only; links, tags and search_text stay, so searches work on during a pass.
// storeNotes() takes each picture out of "pending", so materials(true) returns what is left after
// an interrupted pass.
bool MaterialLibrary::markNotesPending()
{
    return m_store.exec("UPDATE materials SET metadata_status = 'pending'");
}

}  // namespace zoravi::service
