// Fixtures of the cloud file tests: files of known bytes, their facts, tickets for a loopback server, waiting for
// the worker's result, and the real service in-process with one signed-in user.
#pragma once

#include "cloud/files.h"
#include "service/http_service.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

namespace zoravi::test {

// Deterministic bytes that do not repeat in short periods.
QByteArray patternBytes(qsizetype size, quint32 seed = 1);
QString writeFile(const QString& path, const QByteArray& bytes);
QByteArray sha256Hex(const QByteArray& bytes);
QJsonObject factsOf(const QString& name, const QByteArray& bytes);

// Every entry of the folder, hidden ones included, sorted.
QStringList folderEntries(const QString& folder);

// Starts the job and waits for the worker's one result (nullopt when none came within the time).
std::optional<cloud::FileResult> runToResult(cloud::Files& files, const std::function<void()>& start,
                                             int timeoutMs = 60000);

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
