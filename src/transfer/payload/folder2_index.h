// The second folder payload format ("ZVFOLD2\n"): header, then every entry of the tree in walk order, each file's
// bytes followed by their SHA-256. The index build walks the folder once on the sending computer, without reading
// content, and writes the cache files the reader streams from; the record helpers are shared with the receive
// writer. Names Windows does not allow travel mapped (travelName); the ".names" cache keeps the local name of each.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace zoravi::platform {
class RunningSha256;
}

namespace zoravi::transfer {

namespace folder2 {

inline constexpr char magic[] = "ZVFOLD2\n";
inline constexpr qint64 maxBodySize = 9007199254740991LL;  // 2^53 - 1
inline constexpr qint64 maxCount = 10000000;
inline constexpr qint64 maxRecord = 131072;
inline constexpr qint64 digestSize = 32;
inline constexpr qint64 indexLineSize = 24;

// One entry of the stream.
struct Entry {
    QString path;
    qint64 size = 0;
    qint64 modified = 0;  // milliseconds since 1601, from the cache (sending side only)
    qint64 start = 0;     // stream position of the entry's first byte
    qint64 length = 0;    // record length, plus size and digest for a file
    bool isDir = false;
    QByteArray record;    // length prefix included
};

using Progress = std::function<void(qint64, QString)>;

// The whole build; a failed build gives a File that carries only its error text.
File buildIndex(const QString& path, const QString& id, qint64 userId, const CancelFlag& cancel,
                const Progress& progress);

// Called on the building thread with each folder's path (relative to the root, as in the error texts) once its
// listing is open and before it is read; for tests that change a folder while it is listed. Empty: none.
void setListingHook(std::function<void(const QString& local)> hook);

// Compact JSON preceded by its length (big-endian 32-bit).
QByteArray encodeRecord(const QJsonObject& object);
// Validates one entry record and fills path, size, isDir, record and length. The path is as it travels: names a
// peer may send, which the receiver saves under fitPath.
bool parseEntry(const QByteArray& record, Entry& entry);

void beginDigest(platform::RunningSha256& sha, const QString& root);
QString finishDigest(platform::RunningSha256& sha, qint64 count, qint64 size);
QByteArray bigEndian64(qint64 value);

// "<settings folder>/transfer-state/<user id>/folder-sources"; the base path of a task is this + "/" + id.
QString cacheFolder(qint64 userId);

}  // namespace folder2
}  // namespace zoravi::transfer
