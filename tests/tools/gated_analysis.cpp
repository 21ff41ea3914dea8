/*
 * Holds analyses back until a test lets them go. The function from analyzer() calls run(), which
 * notes the path and waits on the shared condition; release(), cancellation or the destructor ends
 * the wait. The mutex guards the paths, the counter and the closing flag.
 */
#include "gated_analysis.h"

#include <stdexcept>

namespace zoravi::test {

QJsonObject fullShape(const QString& status, bool hFound, bool vFound, bool hBroken, bool vBroken)
{
    return { { "status", status }, { "abnormal", hBroken || vBroken }, { "periodFound", hFound || vFound },
             { "horizontalBroken", hBroken }, { "verticalBroken", vBroken },
             { "horizontalPeriodFound", hFound }, { "verticalPeriodFound", vFound } };
}

GatedAnalysis::~GatedAnalysis()
{
    QMutexLocker lock(&mutex);
    closing = true;
    changed.wakeAll();
    while (active > 0)
        changed.wait(&mutex);
}

QJsonObject GatedAnalysis::run(const QString& path, const std::shared_ptr<std::atomic<bool>>& cancel)
{
    QMutexLocker lock(&mutex);
    startedPaths.append(path);
    ++active;
    // Setting the cancel flag does not wake the condition, so the wait ends every 5 ms to look at
    // it again.
    while (!closing && !released.contains(path) && !(honourCancel && cancel->load()))
        changed.wait(&mutex, 5);
    // Counted down before the throw, or the destructor would wait forever. The lock is held until
    // the result is copied, so the members are still alive then.
    --active;
    changed.wakeAll();
    if (throwing)
        throw std::runtime_error("out of memory");
    return results.value(path, fullShape(QStringLiteral("上下左右回位正常，未发现有明显接缝。"), true, true));
}

RepeatService::Analyzer GatedAnalysis::analyzer()
{
    return [this](const QString& path, const std::shared_ptr<std::atomic<bool>>& cancel) { return run(path, cancel); };
}

void GatedAnalysis::release(const QString& path)
{
    QMutexLocker lock(&mutex);
    // A path stays released, so an analysis of it that starts later does not block.
    released.insert(path);
    changed.wakeAll();
}

void GatedAnalysis::releaseAll(const QStringList& paths)
{
    for (const QString& path : paths)
        release(path);
}

QStringList GatedAnalysis::started()
{
    QMutexLocker lock(&mutex);
    return startedPaths;
}

}  // namespace zoravi::test
