// The object store's replies to the sender's multipart upload, read before anything of them is kept in the upload
// checkpoint or taken as the end of the upload.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace zoravi::transfer {

// Ten thousand parts with etags this long, escaped, keep the checkpoint below the size its reader accepts.
inline constexpr int storeMaxEtagLength = 64;

struct StoreUploadStart {
    QString id;
    qint64 expires = 0;  // "expireAt" in whole seconds; 0 when it is not an integral number
};

// 1 to 512 characters of A-Z, a-z, 0-9, "_" and "-".
bool isAcceptableUploadId(const QString& id);

// The initiation reply: nullopt unless "uploadId" is acceptable.
std::optional<StoreUploadStart> readUploadStart(const QByteArray& body);

// 1 to storeMaxEtagLength printable ASCII characters, no blank.
bool isAcceptableEtag(const QString& etag);

// A part reply: its "etag" when acceptable and its "md5", when a non-empty text, is exactly the sent hex digest;
// empty otherwise.
QString readPartEtag(const QByteArray& body, const QByteArray& sentMd5);

// Whether the completion reply's "key" is the key of the upload.
bool confirmsStoredKey(const QByteArray& body, const QString& key);

}  // namespace zoravi::transfer
