/*
 * Runs checks in a cycle: watch() stores the list and its slice, verify() hands both to a pool
 * job, and handling the result restarts the single-shot timer, so the wait begins only after a
 * check is done. cancel() raises the generation and sets the flag, which makes earlier results
 * stale. An empty slice gets one report and no further checks.
 */
#include "indexing/file_presence_probe.h"

#include "indexing/background_jobs.h"
#include "indexing/path_presence.h"

#include <QPointer>
#include <QSet>

namespace zoravi {

namespace {

struct PresenceResult {
    PathResults remaining;
    bool changed = false;
};

// The empty result returned on cancel never counts as a finding: verify() tests the same flag.
PresenceResult checkSlice(const QStringList& slice, const PathResults& all, const CancelFlag& cancel)
{
    QSet<QString> missing;
    for (const QString& path : slice) {
        if (cancel->load())
            return {};
        if (isPathMissing(path))
            missing.insert(path);
    }
    if (missing.isEmpty())
        return { all, false };
    PresenceResult result { all.without(missing, cancel), true };
    if (cancel->load())
        return {};
    return result;
}

}  // namespace

FilePresenceProbe::FilePresenceProbe(QObject* parent, int intervalMs)
    : QObject(parent)
{
    checkTimer.setSingleShot(true);
    checkTimer.setInterval(intervalMs > 0 ? intervalMs : 1);
    connect(&checkTimer, &QTimer::timeout, this, &FilePresenceProbe::verify);
}

FilePresenceProbe::~FilePresenceProbe()
{
    cancel();
}

void FilePresenceProbe::watch(const PathResults& all, int offset, int count)
{
    cancel();
    fullList = all;
    // A count of 900 is cut to 500; a negative offset or count becomes 0.
    watched = all.page(std::max(offset, 0), std::min(std::max(count, 0), maxSlice));
    firstCheck = true;
    verify();
}

void FilePresenceProbe::cancel()
{
    ++generation;
    checkTimer.stop();
    watched.clear();
    fullList = {};
    if (cancelFlag)
        cancelFlag->store(true);
}

void FilePresenceProbe::verify()
{
    const quint64 started = generation;
    // A new flag each time, as cancel() leaves the old one set.
    cancelFlag = makeCancelFlag();
    const CancelFlag flag = cancelFlag;
    runJob(this, JobPool::PresenceChecks, [slice = watched, all = fullList, flag] { return checkSlice(slice, all, flag); },
           [this, started, flag] { return !flag->load() && started == generation; },
           [this, started](const PresenceResult& result) {
               // A receiver may delete the probe during the emit; self is then null and no member
               // is touched.
               const QPointer<FilePresenceProbe> self(this);
               const bool report = firstCheck || result.changed;
               // Cleared before the emit, so that a watch() called by the receiver can set it
               // again.
               firstCheck = false;
               if (report)
                   emit checked(result.remaining, result.changed);
               // The receiver may have watched another slice meanwhile: then this cycle ends here.
               if (self && started == generation && !watched.isEmpty())
                   checkTimer.start();
           });
}

}  // namespace zoravi

#include "moc_file_presence_probe.cpp"
