// The query image of an image search: what the user gave (a file, a pasted image or pasted encoded bytes) turned
// into the picture shown and the exact bytes uploaded. Uploads stay within 24 MiB and 1024 pixels a side; large
// images are decoded straight at the reduced size.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QString>

namespace zoravi::website {

struct QueryCopy {
    QImage image;      // at most 1024 x 1024; shown as the query image
    QByteArray bytes;  // what is uploaded; empty when the copy failed
    QString mimeType;  // "image/jpeg", "image/png", "image/webp", "image/tiff" or "image/bmp"
    QString error;     // empty on success, otherwise the text shown and nothing is uploaded
};

inline constexpr qsizetype MaxQueryBytes = 25165824;
inline constexpr int MaxQuerySide = 1024;

// By the name's suffix only: jpg, jpeg, png, webp, tif, tiff or bmp, in any letter case.
bool isQueryImageFile(const QString& path);

// Exactly one source is given: a file path, a pasted image or pasted encoded bytes. Any thread; no shared state.
QueryCopy prepareQueryCopy(const QString& path, const QImage& image, const QByteArray& bytes);

// prepareQueryCopy on the query-copy pool (one thread, so copies run one after the other).
QFuture<QueryCopy> startQueryCopy(const QString& path, const QImage& image, const QByteArray& bytes);

}  // namespace zoravi::website
