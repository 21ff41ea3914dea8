// One local image on its way to the cloud processing service: inspection, registration, upload ticket, upload
// and confirmation as explicit states. A step whose outcome is unknown is repeated only with the same request id,
// an interruption pauses with the step to repeat, and replies of abandoned requests are dropped by generation.
#pragma once

#include "cloud/files.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

namespace zoravi::cloud {

// (reply object, error text); an empty error text means success. Failures carry {"_http_status": status}.
using ReplyFunction = std::function<void(const QJsonObject& reply, const QString& error)>;
// Sends one request of the cloud API; the path is relative to the API's prefix.
using Requester =
    std::function<void(const QByteArray& method, const QString& path, const QJsonObject& body, ReplyFunction reply)>;

class Submission : public QObject {
public:
    Submission(const QString& path, const QString& action, const QJsonObject& params, Requester requester,
               QObject* parent);
    // Deleting a submission cancels its file worker's job; replies still on their way find it gone.
    ~Submission() override;

    // Called after every change of state or message; adopt and merge do not call it.
    std::function<void()> changedCallback;

    bool isOpen() const;
    bool isBusy() const;
    bool isRunnable() const;

    // Starts the next step of a runnable submission.
    void advance();
    // A paused submission goes back to the step it stopped at.
    void resume();
    void resumeIfInterrupted();
    // Abandons the request in flight (its reply is dropped) and pauses with that step to repeat.
    void interrupt();
    // False, changing nothing, while the service may hold a job this submission does not know yet.
    bool cancel();
    // Takes over a server job that still waits for its upload.
    void adopt(const QJsonObject& job);
    // Refreshes the job from the service's list.
    void merge(const QJsonArray& jobs);

    // The job id once the service registered it, before that the request id.
    QString jobId() const;
    // The submission as a row of the job list.
    QJsonObject record() const;

    const QString& path() const { return m_path; }
    const QString& action() const { return m_action; }
    const QJsonObject& params() const { return m_params; }
    const QString& requestId() const { return m_requestId; }
    const QString& state() const { return m_state; }
    const QString& pendingStep() const { return m_pendingStep; }
    const QString& message() const { return m_message; }
    const QJsonObject& input() const { return m_input; }
    const QJsonObject& job() const { return m_job; }
    bool isInterrupted() const { return m_interrupted; }

private:
    void create();
    void transfer();
    void submit();
    void send(const QString& path, const QJsonObject& body, ReplyFunction reply);
    void handleFileResult(const FileResult& result);
    void stop(const QString& step, const QString& text);
    void notify();

    Files m_files;
    Requester m_requester;
    QString m_path;
    QString m_action;
    QString m_requestId;
    QString m_state;
    QString m_pendingStep;
    QString m_message;
    QJsonObject m_params;
    QJsonObject m_input;
    QJsonObject m_job;
    double m_createdAt;
    qint64 m_generation = 0;
    bool m_interrupted = false;
    bool m_createSent = false;
};

}  // namespace zoravi::cloud
