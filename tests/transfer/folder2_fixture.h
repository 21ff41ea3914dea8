// Shared by the folder2 tests: sample trees with continuous-tone files, a transfer settings folder of the test's
// own, the prepared payload, its stream read through the real reader, chunked receiving and a diff of two trees.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <tuple>

namespace zoravi::test {

inline const QString folderTaskId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Files of many sizes (empty, small, one crossing 1 MiB), nested and empty folders, Chinese names.
void makeSampleTree(const QString& root);

// The folder's payload as the engine prepares it for user 1, with a 32-byte task key.
transfer::File buildFolder(const QString& folder, const QString& id = folderTaskId);

// The whole stream from `from`, read in pieces of at most `piece` bytes; *error gets the reader's text when the
// stream cannot be read to its end.
QByteArray readFolderStream(const transfer::File& file, qint64 from = 0, qint64 piece = 1024 * 1024,
                             QString* error = nullptr);

// Chunk lengths for a stream of `total` bytes.
using Splitter = std::function<QList<qint64>(qint64 total)>;
QList<qint64> evenSplit(qint64 total, qint64 piece);

// Feeds `stream` from `from` in the given chunks to a fresh folder2 writer and finishes it; on success the
// received folder's path, else empty with *error set.
QString receiveFolder2(const transfer::File& file, const QByteArray& stream, const QString& receiveFolder,
                       const QList<qint64>& chunks, QString* error = nullptr);

// A payload made by hand, as any sender may make it: entries as (path, isDir, content), the File's digest computed
// as a sender would, with a 32-byte task key.
struct HandMade {
    transfer::File file;
    QByteArray stream;
};
HandMade handMade(const QString& root, const QList<std::tuple<QString, bool, QByteArray>>& entries);

// Output of `diff -r a b`; empty when the trees are identical.
QString treeDifference(const QString& a, const QString& b);

}  // namespace zoravi::test
