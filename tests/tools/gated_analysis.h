// A repeat analysis the tests drive: each path blocks on a pool thread until the test releases it (or, when it
// honours the flag, until it is cancelled) and then answers with the result given for it, or throws.
#pragma once

#include "tools/repeat_service.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QStringList>
#include <QWaitCondition>

namespace zoravi::test {

// The full result shape of the analysis.
QJsonObject fullShape(const QString& status, bool hFound, bool vFound, bool hBroken = false, bool vBroken = false);

class GatedAnalysis {
public:
    // Lets every analysis end and waits for them: pool tasks must not outlive the gate.
    ~GatedAnalysis();

    RepeatService::Analyzer analyzer();
    void release(const QString& path);
    void releaseAll(const QStringList& paths);
    QStringList started();

    // Set before the analyses start. Paths without a result answer that everything repeats cleanly.
    QHash<QString, QJsonObject> results;
    bool honourCancel = true;
    bool throwing = false;

private:
    QJsonObject run(const QString& path, const std::shared_ptr<std::atomic<bool>>& cancel);

    QMutex mutex;
    QWaitCondition changed;
    QStringList startedPaths;
    QSet<QString> released;
    int active = 0;
    bool closing = false;
};

}  // namespace zoravi::test
