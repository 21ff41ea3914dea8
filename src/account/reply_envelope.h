// The envelope every account and transfer reply of the web service comes in: {"success": true, "data": {...}} as
// JSON, or an error object with a "detail". One reader for both clients, so that a body is only ever taken as a
// success when it really is one.
#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace zoravi::account {

struct ReplyEnvelope {
    // HTTP 200 without a transport error, a body within the cap, a JSON content type, "success": true and a
    // "data" that is an object (or, where the caller allows it, missing).
    bool ok = false;
    // The reply's "data" on success, empty otherwise.
    QJsonObject data;
    // The body's top-level object when it is one within the cap (for the error texts), empty otherwise.
    QJsonObject object;
};

enum class MissingData { Fails, IsEmpty };

// status: the HTTP status, 0 when none; contentType: the reply's Content-Type header as sent.
ReplyEnvelope readReplyEnvelope(int status, bool transportOk, const QByteArray& contentType, const QByteArray& body,
                                qsizetype maxBytes, MissingData missingData);

// True for "application/json" (any letter case, parameters such as a charset allowed).
bool isJsonContentType(const QByteArray& contentType);

}  // namespace zoravi::account
