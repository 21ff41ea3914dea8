// The cloud jobs, result files, tickets and correction tables of every account in the service's store. Every
// lookup names the user, so one account never reaches another's jobs. SQL with bound values only.
#pragma once

#include "service/store/store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace zoravi::service {

// The statements of the cloud tables, one migration of the store.
QStringList cloudSchema();

struct CloudJob {
    QString id;
    qint64 userId = 0;
    QString requestId;
    QString action;
    QJsonObject params;
    QString inputName;
    qint64 inputSize = 0;
    QString inputSha256;
    QString state;
    int progress = 0;
    QString message;
    double created = 0;
    QJsonObject result;
    qint64 uploadOffset = 0;
    bool uploadVerified = false;

    QJsonObject inputFacts() const;
};

struct CloudFile {
    QString id;
    QString jobId;
    QString name;
    qint64 size = 0;
    QString sha256;
};

struct CloudProfile {
    QString id;
    QString label;
    QString name;
    int points = 0;
    double created = 0;
    QJsonObject table;

    QJsonObject record() const;
};

enum class TicketKind { Upload, Download };

class CloudStore {
public:
    explicit CloudStore(Store& store) : m_store(store) {}

    bool insertJob(const CloudJob& job);
    std::optional<CloudJob> job(const QString& id, qint64 userId);
    // Regardless of owner: for the upload resource, which the ticket (not a user token) authorises.
    std::optional<CloudJob> jobById(const QString& id);
    std::optional<CloudJob> jobByRequest(qint64 userId, const QString& requestId);
    QList<CloudJob> jobs(qint64 userId);
    int activeJobCount(qint64 userId);
    // When the user's newest job was registered (0 without any).
    double newestJobCreated(qint64 userId);
    // Jobs left queued or running by a previous run of the service.
    QList<CloudJob> unfinishedJobs();
    bool setState(const QString& id, const QString& state, int progress, const QString& message);
    bool setUpload(const QString& id, qint64 offset, bool verified);
    bool finishJob(const QString& id, const QJsonObject& result, const QList<CloudFile>& files);

    QList<CloudFile> files(const QString& jobId);
    std::optional<CloudFile> file(const QString& fileId);
    // The job record as the client reads it: with its outputs.
    QJsonObject record(const CloudJob& job);

    bool insertProfile(qint64 userId, const CloudProfile& profile, const QString& jobId);
    std::optional<CloudProfile> profile(const QString& id, qint64 userId);
    QList<CloudProfile> profiles(qint64 userId);
    bool setProfileLabel(const QString& id, qint64 userId, const QString& label);
    bool removeProfile(const QString& id, qint64 userId);

    // Only the token's SHA-256 is kept; a ticket names one job (upload) or one result file (download).
    bool insertTicket(const QString& tokenHash, TicketKind kind, const QString& targetId, qint64 userId,
                      qint64 expiresAt);
    bool ticketAdmits(const QString& tokenHash, TicketKind kind, const QString& targetId, qint64 now);
    void dropExpiredTickets(qint64 now);

    QString error() const { return m_store.error(); }

private:
    Store& m_store;
};

}  // namespace zoravi::service
