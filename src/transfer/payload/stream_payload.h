// The single-file stream "ZVFILE1\n": magic, a big-endian 32-bit header length, a compact JSON header naming the
// file, the file's bytes and a 32-byte SHA-256 footer over those bytes. Preparation reads only attributes.
#pragma once

#include "transfer/payload/file.h"

namespace zoravi::transfer {

namespace stream {

inline constexpr char magic[] = "ZVFILE1\n";
inline constexpr qint64 maxHeaderBlock = 16384;
inline constexpr qint64 maxStreamSize = 9007199254740991LL;  // 2^53 - 1
inline constexpr qint64 footerSize = 32;

QByteArray buildHeader(const QString& name, qint64 size, qint64 modified);

}  // namespace stream

File prepareStream(const QString& path, const QString& id, const CancelFlag& cancel);

}  // namespace zoravi::transfer
