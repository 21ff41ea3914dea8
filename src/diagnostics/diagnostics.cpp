/*
 * Builds JSON events on the caller's thread and posts them from the application's thread through a
 * queued call, so callers do not wait for the network. debugEvent and debugProbe assemble an event
 * and hand it to postDebugEvent, which checks the URL and the size before send makes the request.
 * The environment is read anew for each event. The CPU and read counters are separate from this:
 * one function takes the start readings, the other subtracts them from fresh ones.
 */
#include "diagnostics/diagnostics.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>

namespace zoravi {
namespace {

// Measured on the serialised body. A larger event is dropped whole, since cut JSON could not be
// parsed.
constexpr qsizetype maxEventBytes = 65536;
constexpr int maxRepliesInFlight = 8;

// Finds the manager by object name among the application's direct children, so one instance is
// reused and the application owns it. It needs no lock, because send runs only on the
// application's thread.
QNetworkAccessManager* transport(QCoreApplication* app)
{
    const QString name = QStringLiteral("zoraviDiagnosticTransport");
    auto* manager = app->findChild<QNetworkAccessManager*>(name, Qt::FindDirectChildrenOnly);
    if (!manager) {
        manager = new QNetworkAccessManager(app);
        manager->setObjectName(name);
    }
    return manager;
}

void send(const QUrl& url, const QByteArray& body, int timeoutMs)
{
    QNetworkAccessManager* manager = transport(QCoreApplication::instance());
    // Replies are children of the manager until deleted, so counting them gives the posts in
    // flight. With eight present a new event is dropped, not queued.
    if (manager->findChildren<QNetworkReply*>(QString(), Qt::FindDirectChildrenOnly).size() >= maxRepliesInFlight)
        return;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Zero would switch Qt's transfer time-out off, so it becomes 1 ms.
    request.setTransferTimeout(std::clamp(timeoutMs, 1, 5000));
    QNetworkReply* reply = manager->post(request, body);
    // The signal also comes after errors and time-outs, so a failed post gives its place back too.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

QString environmentText(const char* name)
{
    return qEnvironmentVariable(name);
}

QJsonObject buildEvent(const QString& sessionId, const QString& runId, const QString& hypothesisId,
                       const QString& location, const QString& message, const QJsonObject& data)
{
    return QJsonObject {
        { QStringLiteral("sessionId"), sessionId },
        { QStringLiteral("runId"), runId },
        { QStringLiteral("hypothesisId"), hypothesisId },
        { QStringLiteral("location"), location },
        { QStringLiteral("msg"), QStringLiteral("[DEBUG] ") + message },
        { QStringLiteral("data"), data },
    };
}

qint64 cpuSum(const platform::CpuTimes& times)
{
    return times.userMicros + times.kernelMicros;
}

}  // namespace

void postDebugEvent(const QJsonObject& event, int timeoutMs)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    const QUrl url(environmentText("DEBUG_SERVER_URL"), QUrl::TolerantMode);
    if (url.isEmpty())
        return;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return;
    const QByteArray body = QJsonDocument(event).toJson(QJsonDocument::Compact);
    if (body.size() > maxEventBytes)
        return;
    // The lambda holds its own copies, so the caller's event may be gone by the time it runs.
    QMetaObject::invokeMethod(app, [url, body, timeoutMs] { send(url, body, timeoutMs); }, Qt::QueuedConnection);
}

void debugEvent(const QString& hypothesisId, const QString& location, const QString& message,
                const QJsonObject& data)
{
    // Checked here as well, so that no event is built while diagnostics are off.
    if (environmentText("DEBUG_SERVER_URL").isEmpty())
        return;
    postDebugEvent(buildEvent(environmentText("DEBUG_SESSION_ID"), environmentText("DEBUG_RUN_ID"), hypothesisId,
                              location, message, data),
                   750);
}

void debugProbe(const QString& hypothesisId, const QString& location, const QString& message,
                const QJsonObject& data)
{
    if (environmentText("DEBUG_SERVER_URL").isEmpty())
        return;
    const QString sessionId = environmentText("DEBUG_SESSION_ID");
    if (sessionId.isEmpty())
        return;
    QString runId = environmentText("DEBUG_RUN_ID");
    if (runId.isEmpty())
        runId = QStringLiteral("pre-fix");
    QJsonObject event = buildEvent(sessionId, runId, hypothesisId, location, message, data);
    // Stamped before queueing, so a busy application thread does not shift the recorded time.
    event.insert(QStringLiteral("ts"), QDateTime::currentMSecsSinceEpoch());
    postDebugEvent(event, 1000);
}

std::unique_ptr<ResourceSample> sampleResourceUsage()
{
    auto sample = std::make_unique<ResourceSample>();
    sample->startReadBytes = platform::processReadBytes();
    sample->startThreadTimes = platform::threadCpuTimes();
    sample->startProcessTimes = platform::processCpuTimes();
    return sample;
}

// The start readings stay untouched, so repeated calls each measure from the same start. Counters
// are in microseconds: 2,000 at the start and 5,500 now give 3.5 ms.
QJsonObject resourceUsageSince(ResourceSample& sample)
{
    sample.lastReadBytes = platform::processReadBytes();
    sample.lastThreadTimes = platform::threadCpuTimes();
    sample.lastProcessTimes = platform::processCpuTimes();

    const double processCpuMs = sample.startProcessTimes && sample.lastProcessTimes
        ? (cpuSum(*sample.lastProcessTimes) - cpuSum(*sample.startProcessTimes)) / 1000.0
        : -1.0;
    const qint64 readBytes = sample.startReadBytes && sample.lastReadBytes
        ? *sample.lastReadBytes - *sample.startReadBytes
        : qint64(-1);
    // Only user time counts for the thread; its kernel time is left out on purpose.
    const double threadCpuMs = sample.startThreadTimes && sample.lastThreadTimes
        ? (sample.lastThreadTimes->userMicros - sample.startThreadTimes->userMicros) / 1000.0
        : -1.0;
    return QJsonObject {
        { QStringLiteral("processCpuMs"), processCpuMs },
        { QStringLiteral("processReadBytes"), readBytes },
        { QStringLiteral("threadCpuMs"), threadCpuMs },
    };
}

}  // namespace zoravi
