// Shared by the stream tests: continuous-tone bytes, source files, prepared Files and cancel flags.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QString>

namespace zoravi::test {

inline const QString streamTaskId = QStringLiteral("00112233445566778899aabbccddeeff");

// Smoothly varying bytes with noise, like a scanned pattern (not a constant or a counter).
QByteArray continuousTone(qint64 size, quint32 seed = 7);

bool writeBytes(const QString& path, const QByteArray& bytes);
QByteArray readBytes(const QString& path);

transfer::CancelFlag newCancelFlag();
transfer::CancelFlag cancelFlag(bool cancelled = false);

// The File prepared from a source, with a 32-byte task key as the receiver gets it from the service.
transfer::File preparedStream(const QString& path);

// The whole stream read through a Reader from `from`, in pieces of at most `piece` bytes.
QByteArray readStream(const transfer::File& file, qint64 from = 0, qint64 piece = 1024 * 1024);

// A prepared File sent through its source (openSource) into a receive target (ReceiveTarget), as the engine does
// on the two computers; the saved path, or empty with *error set.
QString sendThrough(transfer::File file, const QString& receiveFolder, QString* error);

}  // namespace zoravi::test
