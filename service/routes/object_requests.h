// The parts of an object-store request that come from outside, read apart from the routes: the object key in its
// base64url path form, the upload id, the "Content-MD5" header, the completion's part list, the download URL's
// token and the "Range" header. Each answers exactly what the route acts on.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace zoravi::service {

// The key from its base64url path form; only the canonical (padded) form of non-empty UTF-8 is accepted.
std::optional<QString> decodeObjectKey(const QString& encoded);
// 1 to 512 of A-Z, a-z, 0-9, "_" and "-".
bool isValidUploadId(const QString& id);
// Whether a part whose body has the given hex MD5 may be kept: no header, or the same digest in hex of any case.
bool contentMd5Accepted(const QByteArray& header, const QByteArray& hexDigest);
// The etags of parts 1 to n in order from a completion body {"parts": [{"partNumber": 1, "etag": "..."}, ...]};
// nullopt unless the list holds 1 to maxParts entries numbered from 1 without gaps, each with a string etag.
std::optional<QList<QString>> readCompletionParts(const QByteArray& body, int maxParts);
// The "token" query item of a download URL, fully decoded; empty when missing or over 4,096 units.
QString downloadToken(const QUrl& url);

// What a "Range" header asks of an object of size bytes.
struct ObjectRange {
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    qint64 first = 0;  // Part: the first and last byte served (last clamped to the object)
    qint64 last = -1;
};
// "bytes=N-" or "bytes=N-M" is a part; anything else is served whole.
ObjectRange readObjectRange(const QByteArray& header, qint64 size);

}  // namespace zoravi::service
