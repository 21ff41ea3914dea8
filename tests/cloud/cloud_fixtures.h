// Fixtures of the cloud tests: files and pictures of known bytes, their facts, tickets for a loopback server, waiting
// for the worker's result, and the real service in-process with one signed-in user.
#pragma once

#include "cloud/files.h"
#include "service/app/http_service.h"
#include "support/hang_guard.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

namespace zoravi::test {

// The file worker runs in background mode; on a busy machine it may wait a while for a core.
constexpr int WorkerWaitMs = HangGuardMs;
// Pictures processed by the real service wait for the worker and then for ImageMagick and Little CMS.
constexpr int ServiceWaitMs = HangGuardMs;
// The password of the users the tests add to the real service.
inline const QString UserPassword = QStringLiteral("a long enough password");

// Deterministic bytes that do not repeat in short periods.
QByteArray patternBytes(qsizetype size, quint32 seed = 1);
// Writes the bytes to path; the path, or empty when it could not be written.
QString writtenFile(const QString& path, const QByteArray& bytes);
QByteArray sha256Hex(const QByteArray& bytes);
QJsonObject factsOf(const QString& name, const QByteArray& bytes);
// A continuous-tone PNG (support/continuous_tone.h); the path, or empty when it could not be written.
QString writeTonePng(const QString& path, int width, int height, quint32 seed);
// The n-th id in the service's form: 32 hex digits.
QString hexId(int n);

// Every entry of the folder, hidden ones included, sorted.
QStringList folderEntries(const QString& folder);

// Starts the job and waits for the worker's one result (nullopt when none came within the time). The guard is
// above the worker's own 60 s transfer timeout, so that the worker's timeout decides a stalled transfer.
std::optional<cloud::FileResult> runToResult(cloud::Files& files, const std::function<void()>& start,
                                             int timeoutMs = zoravi::test::HangGuardMs);

constexpr const char* ResourceId = "0123456789abcdef0123456789abcdef";
constexpr const char* Credential = "ticket-credential-0123456789abcdefXYZ";

// The real local service on a random port, with one user and an access token for it.
struct CloudService {
    QTemporaryDir folder;
    std::unique_ptr<service::HttpService> service;
    QByteArray token;

    bool start(QString* error);
    QString origin() const;
    // One API call below the service origin; the reply's JSON object and its status.
    QJsonObject call(const QByteArray& method, const QString& path, const QJsonObject& body = {},
                     int* status = nullptr);
};

}  // namespace zoravi::test
