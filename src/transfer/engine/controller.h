// The transfer engine of the signed-in user: the client of the transfer service (heartbeat, task list, offers and
// the other task requests), the local records of this computer, the task views every transfer widget reads, and
// the sending, receiving and reporting of each task's bytes on the two worker pools.
#pragma once

#include "account/service.h"
#include "transfer/engine/transfer_protocol.h"
#include "transfer/link/connect_peer.h"
#include "transfer/link/peer_server.h"
#include "transfer/pairing/contacts.h"
#include "transfer/payload/file.h"
#include "transfer/payload/task_cleanup.h"

#include <QFutureWatcher>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <functional>

namespace zoravi::account {
class Session;
}

namespace zoravi::transfer {

// Intervals in milliseconds; tests shorten them.
struct ControllerTimings {
    int heartbeatIntervalMs = 2000;
    int diagnosticsDelayMs = 500;
    // Spacing of repeated "cancel" requests of one task, doubled after each refusal up to the maximum.
    int cancelRetryMs = 2000;
    int cancelRetryMaxMs = 60000;
    PairingTimings pairing = {};
    // The receiving side of direct and relay runs.
    ReceiveTimings receive = {};
    // The clock the cancel spacing is measured on, in ms; the steady clock when empty.
    std::function<qint64()> cancelClockMs = {};
    // The clock progress reports are spaced on, in ms; the wall clock when empty.
    std::function<qint64()> progressClockMs = {};
    // The automatic retry of an interrupted task: the first wait, doubled after each failed retry up to the maximum.
    int resumeFirstMs = 5000;
    int resumeMaxMs = 300000;
    // The clock those waits are measured on, in ms; the steady clock when empty.
    std::function<qint64()> resumeClockMs = {};
    // Whether a receive folder takes `needed` more bytes now; when empty, asked of the file system.
    std::function<bool(const QString& folder, qint64 needed)> receiveFolderTakes = {};
    // The room left for a receive folder, in bytes; when empty, asked of its file system.
    std::function<qint64(const QString& folder)> freeBytes = {};
};

using PreparationProgress = std::function<void(long long, QString)>;
using Transport = std::function<Result(std::function<void(long long, QString)>)>;

// The body of one preparation on the preparation pool: a folder2 payload for a folder, a single-file stream when the
// recipient takes streams, else a plain file hashed in advance. On failure the File carries only its error text.
File preparePayload(const QString& path, const QString& id, const CancelFlag& cancel, qint64 userId,
                    const PreparationProgress& progress, bool takesStreams);

class Controller : public QObject {
    Q_OBJECT

public:
    static constexpr int maxTasks = 1000;
    static constexpr int maxRemovedRecords = 10000;
    // Finished sends whose file path is kept, so that their rows find the file after a restart.
    static constexpr int maxSentRecords = 2000;

    Controller(account::Session& session, QObject* parent = nullptr, PeerListener mode = PeerListener::AnyAddress,
               ControllerTimings timings = {});
    // Blocks until both pools have finished; every cancel flag is set first.
    ~Controller() override;

    // One request to the transfer service while a user is loaded; a "task" object in the reply is merged before
    // the callback (which may be empty) runs. Replies of an earlier sign-in are dropped.
    void call(const QString& action, QJsonObject request, account::RpcCallback callback = {});

    // The other computers of the last heartbeat: neither this one nor "transfer_only" records.
    QJsonArray devices() const;
    // The tasks as the views show them: preparations, local sources the service does not list yet, then the
    // service's records, newest first; records removed here are left out and no view carries a "secret".
    QJsonArray tasks() const;
    bool isRecordRemovable(const QJsonObject& view) const;
    // The source, the saved result or the preparation's path of a task; empty when none.
    QString localPath(const QString& id) const;

    void setReceiveDirectory(const QString& path);
    // One of "auto", "direct", "relay", "cloud"; false when refused or the records could not be saved.
    bool setTransportMode(const QString& mode);

    // Task operations of the transfer views.
    void sendFiles(const QList<QString>& paths, const QString& recipient);
    void accept(const QString& id);
    void acceptAll();
    void decline(const QString& id);
    void cancel(const QString& id);
    // A retry of the user: at once, the automatic back-off starting afresh.
    void retry(const QString& id);
    // Hides a removable task on this computer; the key stays in the records for good.
    void removeRecord(const QString& id);
    // The program closes: tells the service this computer goes offline, waiting at most `waitMs` for the answer,
    // so that the other computers see it gone at once. Nothing else runs for the user afterwards.
    void signOff(int waitMs = 1500);
    // Tasks of this computer that would go on at the next start if the program closed now: its unfinished sends,
    // and the unfinished files it accepted.
    int transfersUnderWay() const;

    const QString& deviceId() const { return m_deviceId; }
    const QString& machineName() const { return m_machineName; }
    const QString& receiveDirectory() const { return m_receiveDirectory; }
    const QString& statusText() const { return m_statusText; }
    const QString& notice() const { return m_notice; }
    const QString& transportMode() const { return m_transportMode; }
    qint64 userId() const { return m_userId; }
    // The pairing service of the signed-in user, for the pairing views and dialogs.
    Contacts* contacts() const { return m_contacts; }

public slots:
    // Sends one heartbeat unless one is in flight or nobody is loaded.
    void refresh();

signals:
    void changed();
    void recordRemoved(const QString& id);
    void incoming(int count);
    // Downloads of this computer that stopped and wait to go on.
    void interruptedDownloads(int count);

private:
    // Core: the user's reset, the heartbeat and its reply, the merge of task records. Connected by function
    // pointer, so the meta-object names none of the private members.
    void loadRecords();
    void reportPeerProgress(const QString& id, qint64 bytes);
    void servedForGood(const QString& id);
    void stopAll();
    void applyHeartbeat(const QJsonObject& data, const QString& error);
    void mergeTasks(const QJsonArray& tasks);

    // Local records ("state.json").
    void loadUserRecords();
    bool saveRecords();
    QString receiptResult(const QString& id) const;
    QString removedKey(const QString& id) const;
    bool isRemoved(const QString& id) const;

    // Preparation progress: the callback handed to a preparation and its GUI-thread half.
    PreparationProgress preparationProgress(const QString& id, quint64 generation, const CancelFlag& cancel);
    void applyPreparationProgress(const QString& id, quint64 generation, const QString& text);

    // Processing pass and task operations.
    bool process();
    void finishTask(const QJsonObject& task);
    void keepSentPath(const QString& id, const QString& path);
    File sourceFile(const QString& id, const QJsonObject& task) const;
    void offerSource(const QString& id);
    void offerAnswered(const QString& id, const QJsonObject& data, const QString& error);
    void offerQueued();
    bool isAcceptable(const QString& id) const;
    void acceptNext();
    // Why this computer, the sender, ends a task it can no longer serve; the service shows it on both sides.
    enum class SourceEnd { Changed, Lost };
    void endOutgoing(const QString& id, SourceEnd reason);
    // "cancel" for a task unless one is unanswered; now false also waits out the task's back-off.
    bool sendCancel(const QString& id, bool now, std::function<void(const QString&)> done);
    void repeatCancel(const QString& id);
    void retryTask(const QString& id);

    // Automatic resumption of tasks whose own run failed.
    QJsonValue peerSignature(const QJsonObject& task) const;
    // Why the task's receive folder takes no files now (gone, not writable, full); empty when it does.
    QString receiveFolderProblem(const QJsonObject& task) const;
    bool receiveFolderTakes(const QJsonObject& task) const;
    // Receiving: a receive folder that takes nothing stops the task's run at once with its reason; false when it
    // takes files.
    bool stopForReceiveFolder(const QJsonObject& task);
    void scheduleResume(const QString& id);
    bool resumeIfDue(const QJsonObject& task);
    // What an interrupted task waits for before it goes on; empty when it does not go on by itself.
    QString resumeText(const QString& id) const;
    // The same for a task as the service lists it, also when the other computer's run stopped it.
    QString awaitedText(const QJsonObject& task, bool peerOnline) const;
    // A direct link that dropped mid-way: true when the task goes on at once.
    bool resumeInterrupted(const QString& id);

    // Sending.
    void finishPreparation(QFutureWatcher<File>* watcher, const QString& id, const QString& recipient,
                           quint64 generation, const QString& path, const CancelFlag& cancel,
                           const QString& transportMode);

    // Transport runs and reports.
    void run(const QString& id, const CancelFlag& cancel, Transport transport, std::function<void(Result)> done);
    void reportProgress(const QString& id, qint64 bytes, const QString& phase);
    void reportFailure(const QString& id, const QString& message);
    void recordDiagnostic(const QString& id, QJsonObject event);
    void sendDiagnostics();

    // Routes: receiving, object store, relay, transport mode.
    void receive(const QJsonObject& task, bool objectStore);
    // A receiving step that failed: a payload that failed one of its checks for good is given up here (cancelled
    // through the cancel path, its partial data removed, the reason kept on the task); anything else is reported.
    void receiveFailed(const QJsonObject& task, const Result& result);
    void giveUpFailedCheck(const QJsonObject& task, const QString& message);
    void fallbackCloud(const QJsonObject& task);
    void upload(const QJsonObject& task);
    void requestRelay(const QJsonObject& task);
    void relay(const QJsonObject& task);
    void relayFailed(const QJsonObject& task, const QString& epoch, const QString& message);
    // The task is listed "relay_requested" with this epoch: results of any other attempt are not acted on.
    bool isCurrentRelayAttempt(const QString& id, const QString& epoch) const;
    bool confirmTransport(const QString& id, const QJsonObject& task);
    void routeDirect(const QJsonObject& task, const File& file);
    void routeIncoming(const QJsonObject& task);

    struct Resume {
        int attempts = 0;
        qint64 notBefore = 0;         // on the resume clock, ms
        QJsonValue peer;              // the other computer's endpoints when last seen; null while offline
        bool folderBlocked = false;   // receiving: the receive folder takes nothing now
        qint64 reached = -1;          // bytes held at the last failure
        qint64 interruptedAt = -1;    // bytes held at the last dropped direct link
        QString waitingFor;           // the text last shown
    };

    struct CancelState {
        quint64 generation = 0;
        bool inFlight = false;
        int failures = 0;
        qint64 notBefore = 0;  // on the cancel clock, ms
    };

    account::Session& m_session;
    ControllerTimings m_timings;
    PeerServer m_server;
    Contacts* m_contacts = nullptr;
    TaskCleanup* m_cleanup = nullptr;
    QThreadPool m_transportPool;
    QThreadPool m_preparationPool;
    QTimer m_heartbeatTimer;
    QTimer m_diagnosticsTimer;
    QHash<QString, QJsonArray> m_diagnosticQueue;
    QHash<QString, unsigned int> m_diagnosticCounts;
    QString m_deviceId;
    QString m_machineName;
    QString m_receiveDirectory;
    QString m_statusText;
    QString m_notice;
    QString m_snapshot;
    QString m_transportMode;
    qint64 m_userId = 0;
    qint64 m_serverTime = 0;
    quint64 m_generation = 0;
    bool m_heartbeatPending = false;
    int m_incomingCount = 0;
    int m_interruptedCount = 0;
    QJsonArray m_deviceList;
    QJsonArray m_taskList;
    QJsonArray m_preparations;
    QJsonObject m_sources;
    QJsonObject m_receipts;
    // Sender: the local path of each finished task, by id, once its source record is gone.
    QJsonObject m_sent;
    QJsonObject m_removedRecords;
    QJsonObject m_savedState;
    QHash<QString, CancelFlag> m_runs;
    QHash<QString, QString> m_relayEpochs;
    // Receiver: tasks whose new relay attempt this program asked for and has not run yet.
    QSet<QString> m_relayAsked;
    QHash<QString, CancelFlag> m_preparationFlags;
    QSet<QString> m_awaitingReply;
    QSet<QString> m_offersInFlight;
    QList<QString> m_acceptQueue;
    QString m_accepting;
    bool m_acceptPending = false;
    QHash<QString, QString> m_errors;
    QHash<QString, QString> m_phases;
    QHash<QString, QString> m_preparationPaths;
    QHash<QString, qint64> m_progressBytes;
    QHash<QString, qint64> m_progressTimes;
    QHash<QString, CancelState> m_cancels;
    QHash<QString, Resume> m_resumes;
    // The reason code sent with the cancel of a task this computer ended as its sender.
    QHash<QString, QString> m_cancelReasons;
};

}  // namespace zoravi::transfer
