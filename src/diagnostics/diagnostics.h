// Developer diagnostics: JSON events posted to a collector named by DEBUG_SERVER_URL, and a sampler of CPU time
// and bytes read between two points of a long operation. Inert unless DEBUG_SERVER_URL is set.
#pragma once

#include "platform/resource_usage.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

namespace zoravi {

// Sends one event as compact JSON (at most 65,536 bytes) if diagnostics are on. Callable from any thread; the
// network objects live on the application's thread. At most 8 posts are in flight; every failure is silent.
void postDebugEvent(const QJsonObject& event, int timeoutMs);

// Event with sessionId, runId, hypothesisId, location, msg, data; posted with a 750 ms time-out.
void debugEvent(const QString& hypothesisId, const QString& location, const QString& message,
                const QJsonObject& data = {});

// Like debugEvent plus "ts"; needs DEBUG_SESSION_ID as well; runId defaults to "pre-fix"; 1,000 ms time-out.
void debugProbe(const QString& hypothesisId, const QString& location, const QString& message,
                const QJsonObject& data = {});

// One reading of the process's and the calling thread's counters. A missing optional means that reading failed.
struct ResourceSample {
    std::optional<qint64> startReadBytes;
    std::optional<qint64> lastReadBytes;
    std::optional<platform::CpuTimes> startThreadTimes;
    std::optional<platform::CpuTimes> lastThreadTimes;
    std::optional<platform::CpuTimes> startProcessTimes;
    std::optional<platform::CpuTimes> lastProcessTimes;
};

std::unique_ptr<ResourceSample> sampleResourceUsage();

// Reads the counters again into the sample and returns {"processCpuMs", "processReadBytes", "threadCpuMs"}
// measured from the sample's start; -1 where a reading failed. Call it on the thread that took the sample.
QJsonObject resourceUsageSince(ResourceSample& sample);

}  // namespace zoravi
