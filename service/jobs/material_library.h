// The material library the image search runs over: folders of pictures added with the service's command, each
// picture with its perceptual hash, its name, and the link and tags read from its own notes (JPEG comments or PNG
// text chunks "source_url" and "tags"); and the searches users run over it, kept per user in the store.
//
// Image search: every picture whose hash lies within SimilarDistance bits of the query's, nearest first ("match"
// up to MatchDistance bits, "similar" beyond). Tag search: every picture whose name or tags contain every word
// of the query, case-insensitively, in the order they were added.
#pragma once

#include "service/store/store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace zoravi::service {

// The notes of one picture, read from the file.
struct MaterialNotes {
    QString sourceUrl;
    QString tags;
    bool readable = false;
};
MaterialNotes readMaterialNotes(const QString& path);

struct AddedMaterials {
    int added = 0;
    int skipped = 0;  // not a picture, or one that does not decode
    QString libraryId;
    QString libraryName;  // the name results show: the one given when the folder was first added
};

struct SearchRecord {
    QString id;
    qint64 userId = 0;
    QString clientRequestId;
    QString mode;
    QString kind;     // "image" or "tags"
    QString status;   // "running", "completed" or "failed"
    QString revision;
};

class MaterialLibrary {
public:
    static constexpr int MatchDistance = 10;
    static constexpr int SimilarDistance = 22;
    static constexpr int MaxResults = 500;

    explicit MaterialLibrary(Store& store);

    // Creates the library's tables when missing. False with error() on failure.
    bool prepare();
    QString error() const { return m_error; }

    // Adds every picture below folder (sub-folders included, links not followed) as one library named name,
    // hashing them on all cores. A folder added again adds only its new pictures.
    std::optional<AddedMaterials> addFolder(const QString& folder, const QString& name);

    std::optional<SearchRecord> search(const QString& id);
    std::optional<SearchRecord> searchByClientRequest(qint64 userId, const QString& clientRequestId);
    // Whether any folder added to the library holds a picture; nullopt when the store fails.
    std::optional<bool> hasPictures();
    // A new running image search; nullopt when the store fails.
    std::optional<SearchRecord> createImageSearch(qint64 userId, const QString& clientRequestId, const QString& mode);
    // Stores the matches for the query hash (none when the query did not decode) and completes the search.
    bool completeImageSearch(const QString& id, std::optional<quint64> queryHash);
    // A completed tag search over the words of query, at most limit results.
    std::optional<SearchRecord> runTagSearch(qint64 userId, const QString& query, int limit);

    // The result rows of a search, in order, each with every field the client reads.
    QJsonArray results(const SearchRecord& search);
    // The stored row of one result of a search, nullopt when ref is not among its results.
    std::optional<QJsonObject> result(const SearchRecord& search, const QString& ref);
    // The file behind one result of a search.
    std::optional<QString> resultPath(const SearchRecord& search, const QString& ref);
    // Stores notes read later (the sources request, the metadata pass).
    bool storeNotes(const QString& ref, const MaterialNotes& notes);

    struct LibraryCounts {
        QString name;
        int total = 0, processed = 0, withUrl = 0, withTags = 0, empty = 0, errors = 0;
    };
    QList<LibraryCounts> libraryCounts();
    // Pictures as (ref, path), all or only those whose notes were not read yet, for the metadata pass.
    QList<QPair<QString, QString>> materials(bool pendingOnly);
    // Marks every picture's notes as not read yet.
    bool markNotesPending();

private:
    bool setSearchState(const QString& id, const QString& status);

    Store& m_store;
    QString m_error;
    QString m_deviceName;
};

}  // namespace zoravi::service
