// What the original-download service says, read from its JSON replies: the download grant of a result, the
// original-download session it turns into, and the state of that session. Pure; callable from any thread.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zoravi::website {

// The top-level object of a reply body; empty for anything that is not a JSON object.
QJsonObject replyObject(const QByteArray& body);

// The grant of one result: "download_id" (empty unless 32 lower-case hex digits) and the file name the service
// suggests (fallbackName when the reply has no text "name").
struct DownloadGrant {
    QString downloadId;
    QString name;
};
DownloadGrant readDownloadGrant(const QByteArray& body, const QString& fallbackName);

// A created original-download session: "session_id" (empty unless 32 lower-case hex digits) and the file URL.
struct DownloadSession {
    QString sessionId;
    QString url;
};
DownloadSession readDownloadSession(const QByteArray& body);

// One poll of a session: its "state" and, for "fallback_ready", the second URL.
struct DownloadSessionState {
    QString state;
    QString url;
};
DownloadSessionState readDownloadSessionState(const QByteArray& body);

// The file name a result is saved under: control characters and characters no file manager likes become "_",
// the name is cut to 180 UTF-16 code units and then to what still fits NAME_MAX in UTF-8 with a " (9999)"
// number added, trailing dots and spaces go, reserved device names get a leading "_", and an empty name becomes
// "原文件". A surrogate pair is never split.
QString cleanDownloadName(const QString& name);

// The candidates for a free name in the download folder: name itself for 0, else "base (n).suffix".
QString numberedDownloadName(const QString& name, int number);

}  // namespace zoravi::website
