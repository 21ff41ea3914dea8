// The first-version folder payload "ZVFOLD1\n": the header block that carries the whole index, its parser, the
// lookup of the entry under a stream position, and the sender's source record that ties the index to a folder.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace zoravi::transfer {

namespace folder1 {

inline constexpr char magic[] = "ZVFOLD1\n";
inline constexpr qint64 maxHeaderBlock = 8 * 1024 * 1024;
inline constexpr qint64 maxEntries = 50000;
inline constexpr qint64 maxPathUnits = 30000;
inline constexpr qint64 maxPathParts = 256;
inline constexpr qint64 maxTotal = 9007199254740991LL;  // 2^53 - 1
inline constexpr qint64 digestSize = 32;
inline constexpr qint64 maxSourceRecord = 32 * 1024 * 1024;

}  // namespace folder1

struct FolderIndex {
    struct Entry {
        QString path;
        qint64 size = 0;
        qint64 modified = 0;  // milliseconds since 1970, sender side only
        qint64 offset = 0;
        bool isDir = false;
    };

    QString root;
    QString source;
    QByteArray header;
    QList<Entry> entries;
    qint64 total = 0;

    // The first entry whose bytes (file bytes and digest) end after `position`; entries.size() when none does.
    int entryAt(qint64 position) const;
};

// Checks the whole header block and fills the index from it; on false the index is not to be used. Names are
// checked as a peer may send them; the receiver saves them under fitPath.
bool parseFolderIndex(const QByteArray& block, FolderIndex& index);

}  // namespace zoravi::transfer
