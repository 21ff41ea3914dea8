#include "indexing/file_presence_probe.h"

#include "indexing/path_presence.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent>

namespace zoravi {

namespace {

struct PresenceResult {
    QStringList remaining;
    bool changed = false;
};

QThreadPool* presencePool()
{
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(2);
        return created;
    }();
    return pool;
}

PresenceResult checkSlice(const QStringList& slice, const QStringList& all, const CancelFlag& cancel)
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
    PresenceResult result { {}, true };
    result.remaining.reserve(all.size());
    for (const QString& path : all) {
        if (cancel->load())
            return {};
        if (!missing.contains(path))
            result.remaining.append(path);
    }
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

void FilePresenceProbe::watch(const QStringList& all, int offset, int count)
{
    cancel();
    fullList = all;
    const qsizetype start = std::max(offset, 0);
    if (start <= all.size()) {
        const qsizetype length = std::min<qsizetype>({ std::max(count, 0), maxSlice, all.size() - start });
        watched = all.mid(start, length);
    }
    firstCheck = true;
    verify();
}

void FilePresenceProbe::cancel()
{
    ++generation;
    checkTimer.stop();
    watched.clear();
    fullList.clear();
    if (cancelFlag)
        cancelFlag->store(true);
}

void FilePresenceProbe::verify()
{
    const quint64 started = generation;
    cancelFlag = makeCancelFlag();
    auto* watcher = new QFutureWatcher<PresenceResult>(this);
    connect(watcher, &QFutureWatcher<PresenceResult>::finished, this,
            [self = QPointer(this), watcher, started, flag = cancelFlag] {
                const PresenceResult result = watcher->result();
                watcher->deleteLater();
                if (!self || flag->load() || started != self->generation)
                    return;
                const bool report = self->firstCheck || result.changed;
                self->firstCheck = false;
                if (report)
                    emit self->checked(result.remaining, result.changed);
                // The receiver may have watched another slice meanwhile: then this cycle ends here.
                if (self && started == self->generation && !self->watched.isEmpty())
                    self->checkTimer.start();
            });
    watcher->setFuture(QtConcurrent::run(presencePool(), checkSlice, watched, fullList, cancelFlag));
}

}  // namespace zoravi
