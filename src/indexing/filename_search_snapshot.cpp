#include "indexing/filename_search_snapshot.h"

#include "imaging/preview.h"
#include "indexing/background_jobs.h"
#include "platform/path_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QSet>
#include <QThread>
#include <QThreadPool>

namespace zoravi {

namespace {

constexpr int cancelCheckInterval = 256;
constexpr qsizetype resultReservation = 4096;

QSet<QString> foldedImageSuffixes()
{
    QSet<QString> suffixes;
    for (const QString& filter : supportedImageFilters())
        suffixes.insert(filter.mid(2).toCaseFolded());
    return suffixes;
}

bool cancelledAt(qsizetype i, const CancelFlag& cancel)
{
    return i % cancelCheckInterval == 0 && cancel->load(std::memory_order_relaxed);
}

}  // namespace

FilenameSnapshotPointer buildFilenameSearchSnapshot(const QStringList& paths, const CancelFlag& cancel,
                                                    const FilenameSnapshotPointer& previous)
{
    std::shared_ptr<FilenameSearchSnapshot> snapshot(new FilenameSearchSnapshot, releaseFilenameSearchSnapshot);
    const qsizetype n = paths.size();
    snapshot->paths = paths;
    snapshot->foldedNames.reserve(n);
    snapshot->imageFlags.resize(n);
    const QSet<QString> suffixes = foldedImageSuffixes();

    qsizetype j = 0;
    const qsizetype previousCount = previous ? previous->paths.size() : 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (cancelledAt(i, cancel))
            return nullptr;
        const QString& path = paths.at(i);
        if (previous) {
            // The path order is total, so a surviving path is met exactly (a shared copy compares at once); a path
            // that differs from an old one only in letter case gets its (equal) folded name computed anew.
            int order = 1;
            while (j < previousCount && (order = platform::comparePathOrder(previous->paths.at(j), path)) < 0)
                ++j;
            // Copying the name touches its reference count: fetch the names a little ahead so that the misses
            // overlap.
            if (j + 16 < previousCount)
                __builtin_prefetch(previous->foldedNames.at(j + 16).constData(), 1);
            if (j < previousCount && order == 0) {
                snapshot->foldedNames.append(previous->foldedNames.at(j));
                snapshot->imageFlags.setBit(i, previous->imageFlags.testBit(j));
                continue;
            }
        }
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toCaseFolded();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        snapshot->imageFlags.setBit(i, dot >= 0 && suffixes.contains(name.mid(dot + 1)));
        snapshot->foldedNames.append(name);
    }
    return snapshot;
}

QStringList matchFilenameSnapshot(const FilenameSnapshotPointer& snapshot, const QString& query, bool allFileTypes,
                                  const CancelFlag& cancel, const QString& folder)
{
    const QString folded = query.toCaseFolded();
    QString prefix;
    if (!folder.isEmpty()) {
        prefix = QDir::cleanPath(folder);
        if (!prefix.endsWith(QLatin1Char('/')))
            prefix += QLatin1Char('/');
    }
    const qsizetype n = snapshot->paths.size();
    QStringList results;
    results.reserve(std::min(n, resultReservation));
    for (qsizetype i = 0; i < n; ++i) {
        if (cancelledAt(i, cancel))
            return {};
        if (!allFileTypes && !snapshot->imageFlags.testBit(i))
            continue;
        if (!snapshot->foldedNames.at(i).contains(folded))
            continue;
        const QString& path = snapshot->paths.at(i);
        if (!prefix.isEmpty() && !path.startsWith(prefix))
            continue;
        results.append(path);
    }
    return results;
}

void releaseFilenameSearchSnapshot(const FilenameSearchSnapshot* snapshot)
{
    if (!snapshot)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        jobPool(JobPool::SnapshotRelease)->start([snapshot] { delete snapshot; });
        return;
    }
    delete snapshot;
}

}  // namespace zoravi
