// Shared by the first-version folder tests: a sample tree of continuous-tone files, the source record a sender of
// that version kept for it, the stream read through FolderInput, and a comparison of two trees by `diff -r`.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zoravi::test {

inline const QString folder1TaskId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Nested folders, an empty folder, a zero-byte file, CJK names and a file larger than one 1 MiB chunk; `extra`
// adds that many small files.
bool makeFolder1Tree(const QString& root, int extra = 0);

// The header block of a first-version payload for the folder, its entries in listing order (a folder, then what
// it holds); fills times with each entry's modification time in milliseconds since 1970.
QByteArray folder1HeaderBlock(const QString& folder, QJsonObject* times = nullptr);

// Writes the source record of the folder to `manifest` and gives the File a sender would serve, with a task key.
transfer::File folder1Source(const QString& folder, const QString& manifest, const QString& id = folder1TaskId);

// The File a receiver is given for a first-version stream (size, header digest, key).
transfer::File receivedFolder1File(const QByteArray& stream, const QString& rootName, const QString& id = folder1TaskId);

// The stream read through FolderInput from `from` in pieces of `piece` bytes; empty on any failure.
QByteArray readFolder1Stream(const transfer::File& file, qint64 from = 0, qint64 piece = 1024 * 1024);

// True when `diff -r` finds the two trees identical; otherwise prints its report.
bool sameTree(const QString& a, const QString& b);

}  // namespace zoravi::test
