// Drives one material search at a time: prepares the query copy, submits it through the account session,
// recovers a submission whose answer was lost, long-polls the running search until it ends, and runs prompt-word
// tag searches through the same polling path. Everything is published as plain state plus one changed() signal.
//
// The gateway never calls back on HTTP 401: the session renews its token and emits changed() instead. A request
// still waiting when a renewal ends may have been one of those, so the controller re-issues it (polls, recovery
// reads and tag searches at once; an upload once the gateway's own upload deadline has passed without an answer,
// through recovery, so that a search is never submitted twice). Signed out, pending work ends at once. A search
// therefore never stays busy for ever.
#pragma once

#include "website/result_records.h"
#include "website/search_snapshot.h"
#include "website/search_timing.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace zoravi::account {
class Session;
}

namespace zoravi::website {

struct QueryCopy;

// Intervals of the search, in milliseconds; tests shorten them.
struct SearchTimings {
    PollDelays poll;
    int pollRetryStepMs = 1500;   // a failed poll waits failures x this
    int recoveryStepMs = 500;     // a failed recovery read waits attempts x this
    int tickMs = 100;             // elapsed-time text
};

// What the answer to an image-search submission, a recovery read or a tag search says: the search to poll, or the
// text that ends the search. error is the gateway's error for the request (empty on success); submittedMode the
// search mode the upload asked for (empty for a tag search), which the answer must confirm.
struct SubmissionReply {
    QString searchId;
    QString error;
};
SubmissionReply readSubmissionReply(const QByteArray& body, const QString& error, const QString& submittedMode);

class SearchController : public QObject {
    Q_OBJECT

public:
    static constexpr int MaxTagQueryLength = 512;
    static constexpr int TagSearchLimit = 200;
    static constexpr int MaxPollFailures = 3;
    static constexpr int MaxRecoveryAttempts = 3;

    SearchController(account::Session& session, QObject* parent = nullptr, SearchTimings timings = {});
    ~SearchController() override;

    bool isBusy() const { return m_busy; }
    // "idle", "running", "complete" or "partial".
    const QString& state() const { return m_state; }
    const QString& message() const { return m_message; }
    const QString& searchId() const { return m_searchId; }
    const QJsonArray& results() const { return m_results; }
    const QJsonObject& reply() const { return m_reply; }
    const QList<Source>& sources() const { return m_sources; }
    const QImage& queryImage() const { return m_queryImage; }
    const QString& mode() const { return m_mode; }
    const QString& revision() const { return m_revision; }
    SearchTiming& timing() { return m_timing; }
    // For tests: the timer that starts the next poll.
    const QTimer& pollTimer() const { return m_pollTimer; }
    // For tests: the wait set before the latest resend of a lost submission's recovery; 0 before the first.
    int recoveryDelay() const { return m_recoveryDelayMs; }

    // Starts an image search from exactly one of a file path, a pasted image or pasted encoded bytes.
    void select(const QString& path, const QImage& image, const QByteArray& bytes);
    // Only "ultra" is offered; anything else, and any change while busy, is ignored.
    void setSearchMode(const QString& mode);
    void searchTags(const QString& query);
    void resetSearch();

signals:
    void changed();
    void reset();
    void timingChanged(const QString& text);

private:

    void submit(const QueryCopy& copy);
    void acceptSubmission(const QByteArray& body, int status, const QString& error);
    void recoverSubmission();
    void sendRecovery();
    void poll();
    void pollFailed(int status, const QString& error);
    void applySnapshot(const QJsonObject& reply, const QList<Source>& sources);
    void sendTagSearch();
    void fail(const QString& message);
    void onSessionChanged();
    void renewContext();
    void setMessage(const QString& message);

    account::Session& m_session;
    SearchTimings m_timings;
    QObject* m_context;
    QTimer m_pollTimer;
    SearchTiming m_timing;
    qint64 m_lastUserId;
    qint64 m_generation = 0;
    bool m_busy = false;
    int m_pollFailures = 0;
    int m_recoveryAttempts = 0;
    int m_recoveryDelayMs = 0;
    QImage m_queryImage;
    QJsonArray m_results;
    QJsonObject m_reply;
    QList<Source> m_sources;
    QString m_searchId;
    QString m_message;
    QString m_revision;
    QString m_state = QStringLiteral("idle");
    QString m_mode = QStringLiteral("ultra");
    QString m_submittedMode;
    QString m_clientRequestId;
    QString m_tagQuery;
};

}  // namespace zoravi::website
