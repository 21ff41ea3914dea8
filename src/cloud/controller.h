// The single client of the cloud processing service for the signed-in account: polls the job list and the
// correction tables, owns the local submissions and merges them with the service's jobs into one list, and offers
// the operations on jobs (submit, continue, cancel, save results) and on correction tables (remark, removal).
// Everything runs on the GUI thread; changed() is the one notification.
#pragma once

#include "cloud/files.h"
#include "cloud/submission.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>

namespace zoravi::account {
class Session;
}

namespace zoravi::cloud {

// The parts of the workspace with a status line of their own: the task list of the colour categories, that of the
// separation category, and the correction-data dialog. A text about one part never shows in another.
enum class StatusArea { Colors, Separation, Profiles };

class Controller : public QObject {
    Q_OBJECT

public:
    static constexpr int PollIntervalMs = 3000;
    // Active records (local and server) the list may hold; also the largest batch.
    static constexpr int MaxActiveRecords = 16;
    // Submissions in an active step at one time.
    static constexpr int MaxBusySubmissions = 2;

    // pollIntervalMs: tests shorten the polling interval.
    Controller(account::Session& session, QObject* parent, int pollIntervalMs = PollIntervalMs);
    ~Controller() override;

    // One request below the cloud API prefix. reply runs once on the GUI thread, unless the account changed in
    // between or the gateway dropped the request after HTTP 401. GET and DELETE never carry a body.
    void request(const QByteArray& method, const QString& path, const QJsonObject& body, ReplyFunction reply);
    // One polling cycle (job list, then correction tables); nothing while signed out or while one is in flight.
    void refresh();

    // Refuses the batch whole or adds one submission per new image; the reason is in statusText.
    bool submitBatch(const QStringList& paths, const QString& action, const QJsonObject& params);
    // Continues an open submission, or a server job that still waits for its upload, from the given image.
    void resume(const QString& jobId, const QString& path);
    void cancel(const QString& jobId);
    // Saves and verifies every result of a job into a new folder inside folder; one save at a time.
    void save(const QString& jobId, const QString& folder);
    void remarkProfile(const QString& tableId, const QString& label);
    void removeProfile(const QString& tableId);

    // The merged list, newest first, and the state of the images that local submissions sent, by path key.
    void rebuildRecords();
    bool canSubmitMore() const;
    QHash<QString, QString> fileStates(bool separation) const;

    const QJsonArray& records() const { return m_records; }
    const QJsonArray& jobs() const { return m_jobs; }
    const QJsonArray& profiles() const { return m_profiles; }
    const QString& statusText(StatusArea area) const { return m_statusTexts.at(std::size_t(area)); }
    // The latest text, whichever part it is about.
    const QString& statusText() const { return m_latestStatusText; }
    const QString& busyAction() const { return m_busyAction; }
    bool isBusy() const { return m_files.isBusy() || !m_busyAction.isEmpty(); }
    bool isProfileChangePending() const { return m_profileChangePending; }
    bool isRefreshing() const { return m_refreshing; }
    qint64 accountId() const { return m_accountId; }
    const QHash<QString, QString>& inputPaths() const { return m_inputPaths; }
    const QList<Submission*>& submissions() const { return m_submissions; }
    const QTimer& pollTimer() const { return m_pollTimer; }

signals:
    void changed();
    // The folder that now holds every verified result of a job.
    void saved(const QString& path);

private:
    Submission* append(const QString& path, const QString& action, const QJsonObject& params);
    void schedule();
    void runSchedule();
    Submission* find(const QString& jobId) const;
    void finishSave(const FileResult& result);
    void changeProfile(const QByteArray& method, const QString& tableId, const QString& label);
    void handleSessionChanged();
    // Stops waiting for every request in flight and interrupts the submissions, to be resumed or sent again.
    void abandonInFlight();
    void handleJobs(const QJsonObject& reply, const QString& error);
    void handleProfiles(qint64 generation, const QJsonObject& reply, const QString& error);
    void clearSubmissions();
    // Sets the text of the areas given as a bit set of (1 << StatusArea).
    void setStatusText(unsigned areas, const QString& text);
    void setStatusTextEverywhere(const QString& text);
    // The areas a job's texts belong to, by its action.
    unsigned jobAreas(const QString& jobId) const;

    account::Session& m_session;
    Files m_files;
    QTimer m_pollTimer;
    QObject* m_requestContext = nullptr;
    qint64 m_accountId = 0;
    qint64 m_profileGeneration = 0;
    // Raised when a polling cycle is abandoned, so that its late replies are dropped.
    qint64 m_pollGeneration = 0;
    QJsonArray m_records;
    QJsonArray m_jobs;
    QJsonArray m_profiles;
    QList<Submission*> m_submissions;
    QHash<QString, QString> m_inputPaths;
    QHash<QString, QJsonObject> m_submissionKeys;
    QString m_savingJobId;
    unsigned m_savingAreas = 0;
    std::array<QString, 3> m_statusTexts;
    QString m_latestStatusText;
    QString m_busyAction;
    bool m_refreshing = false;
    bool m_schedulePending = false;
    bool m_profileChangePending = false;
    // The session renewed its token since the last recovery; requests in flight then may never be answered.
};

}  // namespace zoravi::cloud
