// The sending side of a folder2 payload: a read-only, seekable device that yields the stream from the cache files
// of the index build and the live folder, hashing each file as it streams and refusing to go on as soon as the
// folder no longer matches the build.
#pragma once

#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/path_guard.h"

#include <QFile>
#include <QHash>
#include <QIODevice>

namespace zoravi::transfer::folder2 {

struct Index {
    QString source;
    QString root;
    QString base;  // the manifest path without ".json"
    qint64 count = 0;
    qint64 size = 0;
    qint64 mapped = 0;  // entries whose names travel mapped
    QByteArray prefix;
    // Travelled path of each mapped entry -> its local name.
    QHash<QString, QString> localNames;
};

// Loads the ".json" cache named by the File's manifest, and the ".names" cache when it has mapped names; true only
// when both belong to this File.
bool loadIndex(const File& file, Index& index);
// The ".names" cache: exactly `expected` records, each a travelled path whose last name is the mapped form of its
// local name, no path twice.
bool loadLocalNames(const QString& path, qint64 expected, QHash<QString, QString>& names);

class Reader : public QIODevice {
public:
    // Open (read-only, unbuffered) only when every opening check passes; errorString() says why otherwise.
    Reader(const File& file, const CancelFlag& cancel);
    ~Reader() override;

    qint64 size() const override;
    bool seek(qint64 pos) override;

    // Finds and loads the entry holding stream position pos (pos past the prefix).
    bool locate(qint64 pos);
    // Opens the current entry's file and hashes its first skip bytes, unless it is open already.
    bool openCurrent(qint64 skip);
    // Every directory still has the modification time the build recorded.
    bool verifyFolders();

    // Binary searches over the index since the device was opened (for tests of the sequential path).
    int searches() const { return m_searches; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    bool readIndexLine(qint64 i, qint64& bodyOffset, qint64& entriesPosition, qint64& length);
    bool loadEntry(qint64 i);
    void dropCurrent();
    // The entry's path in the source folder.
    QString localPath(const QString& travelled) const;

    File m_file;
    CancelFlag m_cancel;
    Index m_index;
    QFile m_entries;
    QFile m_lines;
    QFile m_source;
    PathGuard m_guard;
    Entry m_entry;
    qint64 m_current = -1;
    qint64 m_position = 0;
    bool m_fileOpen = false;
    platform::RunningSha256 m_sha;
    QByteArray m_digest;
    int m_searches = 0;
};

}  // namespace zoravi::transfer::folder2
