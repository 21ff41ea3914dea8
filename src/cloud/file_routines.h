// The routines the cloud file worker runs inside a job: file inspection, the ticket rule, the reply wait, the
// resumable upload and the verified result download. Each returns its value or throws the user-facing failure
// text as a QString. They run on a thread without an event loop of its own (waitForReply runs a local one).
#pragma once

#include "cloud/files.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace zoravi::cloud {

// Where tickets may send the worker: download resources on the service host (https, port 443), upload resources
// on the cloud file host (https, port 8443); with loopback also http://127.0.0.1 with an explicit port.
struct CloudHosts {
    QString serviceHost;
    QString fileHost;
    bool loopback = false;

    // The service URL's host, the configured file host; loopback in the local development build.
    static CloudHosts compiledIn();
};

constexpr qint64 MaxCloudFileBytes = 1073741824;

// Throws the user-facing failure text (UTF-8) as a QString.
[[noreturn]] void fail(const char* text);

// Whether the whole of text matches the regular expression pattern.
bool matchesWhole(const QString& pattern, const QString& text);

// {"name","size","sha256"} of a .tif/.tiff/.png/.jpg/.jpeg file of 1 byte .. 1 GiB, read in 1 MiB pieces.
QJsonObject inspectFile(const QString& path, const CancelFlag& cancel);

// The authorised request for a ticket object {"url","ticket"}; throws "文件凭证无效，请刷新任务" when the URL or
// credential breaks the rule. Redirects are not followed; a transfer that moves nothing for 60 s is aborted.
QNetworkRequest ticketRequest(const QJsonObject& ticket, bool uploadTicket,
                              const CloudHosts& hosts = CloudHosts::compiledIn());

// Waits for the reply in a local event loop (30 min limit, cancel checked every 100 ms); onReadyRead drains the
// body as it arrives and once more at the end. Throws on cancel, network error or a status outside 2xx.
void waitForReply(QNetworkReply* reply, const CancelFlag& cancel, const std::function<void()>& onReadyRead = {});

// An "Upload-Offset" value: plain decimal digits only; nullopt for anything else.
std::optional<qint64> uploadOffsetValue(const QByteArray& header);

// One entry of a download-ticket list, checked before anything is written: "name" (the result name rule, not one
// of saved), "size" (1 .. 1 GiB, whole) and "sha256" (64 lower-case hex digits). Throws the failure text.
struct ResultEntry {
    QString name;
    qint64 size = 0;
    QString sha256;
};
ResultEntry checkResultEntry(const QJsonObject& file, const QStringList& saved);

// The resumable upload (HEAD, then PATCH pieces of at most min(chunk_bytes, 1 MiB) from the held offset, then
// HEAD until the service reports "Upload-Complete: true").
void uploadFile(const QString& path, const QJsonObject& ticket, const CancelFlag& cancel,
                const CloudHosts& hosts = CloudHosts::compiledIn());

// Downloads the result files into ".zoravi-<key>", checks size and SHA-256 of each, renames the folder to
// "Zoravi-<key>" and returns its path; after any failure nothing of it remains.
QString downloadResults(const QString& folder, const QString& jobId, const QJsonArray& files,
                        const CancelFlag& cancel, const CloudHosts& hosts = CloudHosts::compiledIn());

}  // namespace zoravi::cloud
