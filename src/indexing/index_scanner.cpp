#include "indexing/index_scanner.h"

#include "indexing/index_scan_progress.h"
#include "platform/background_priority_scope.h"
#include "platform/directory_reader.h"
#include "platform/file_name_codec.h"
#include "platform/mount_history.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace zoravi::fixed_drive_index_storage {

namespace {

constexpr int maxWorkers = 32;
constexpr int fileBatch = 256;
constexpr int pauseSleepMs = 100;
constexpr int waitForWorkMs = 100;
constexpr int burstMs = 3;
constexpr int restMs = 16;
constexpr int entriesPerPacingCheck = 128;
constexpr int comparisonsPerCancelCheck = 1024;

struct SortingCancelled {};

struct ScanItem {
    QString path;
    int rootIndex = 0;
    bool isRoot = false;
    unsigned long long device = 0;  // the parent folder's file system; a child on another one is not entered
};

// Slow mode keeps each thread idle most of the time: after 3 ms of work it rests 16 ms.
class Pacer {
public:
    explicit Pacer(bool slow)
        : slow(slow)
    {
        timer.start();
    }

    void check()
    {
        if (slow && timer.elapsed() > burstMs) {
            QThread::msleep(restMs);
            timer.restart();
        }
    }

    void countEntry()
    {
        if (slow && ++entries % entriesPerPacingCheck == 0)
            check();
    }

private:
    bool slow;
    QElapsedTimer timer;
    quint64 entries = 0;
};

class IndexScanner {
public:
    IndexScanner(const QStringList& roots, const CancelFlag& cancel, const CancelFlag& pause, bool slow,
                 const std::shared_ptr<IndexScanProgressTracker>& tracker)
        : roots(roots)
        , cancel(cancel)
        , pause(pause)
        , slow(slow)
        , tracker(tracker)
        , mountPoints(platform::mountPointsBelow(roots))
        , pendingFolders(roots.size(), 1)
        , activeFolders(roots.size(), 0)
        , listedFolders(roots.size(), 0)
    {
        for (int i = 0; i < roots.size(); ++i)
            queue.append(ScanItem { roots.at(i), i, true, 0 });
    }

    void run(int threadCount)
    {
        if (threadCount <= 1) {
            work();
            return;
        }
        const int workers = std::min(threadCount, maxWorkers);
        std::vector<std::thread> extra;
        extra.reserve(size_t(workers - 1));
        for (int i = 1; i < workers; ++i)
            extra.emplace_back([this] {
                const BackgroundPriorityScope priority(slow);
                work();
            });
        work();
        for (std::thread& thread : extra)
            thread.join();
    }

    // Every worker's files in one builder.
    PathTableBuilder takeResults()
    {
        PathTableBuilder all;
        qsizetype total = 0;
        for (const PathTableBuilder& part : results)
            total += part.size();
        all.reserve(total);
        for (PathTableBuilder& part : results)
            all.append(std::move(part));
        results.clear();
        return all;
    }
    int unavailable() const { return unavailableRoots; }
    QList<qint64> folders() const { return listedFolders; }

private:
    bool cancelled() const { return cancel->load(std::memory_order_relaxed); }

    // Sleeps while paused; false once the cancel flag is set.
    bool waitWhilePaused() const
    {
        while (pause->load(std::memory_order_relaxed) && !cancelled())
            QThread::msleep(pauseSleepMs);
        return !cancelled();
    }

    // The calling thread is already in the mode its pool gives it. Each worker gathers its files in a table
    // builder of its own, handed over when it leaves.
    void work()
    {
        Pacer pacer(slow);
        PathTableBuilder files;
        QStringList folders;
        QString name;
        for (;;) {
            if (!waitWhilePaused())
                break;
            ScanItem item;
            {
                QMutexLocker lock(&mutex);
                while (queue.isEmpty() && busy > 0 && !cancelled())
                    wakeup.wait(&mutex, waitForWorkMs);
                if (cancelled() || queue.isEmpty())
                    break;
                item = queue.takeLast();
                ++busy;
                ++activeFolders[item.rootIndex];
                publishProgress();
            }
            pacer.check();

            folders.clear();
            int unavailable = 0;
            unsigned long long device = 0;
            const qsizetype filesBefore = files.size();
            const bool listed = listFolder(item, pacer, folders, files, name, unavailable, device);
            if (tracker) {
                tracker->addFiles(int((files.size() - filesBefore) % fileBatch));
                if (listed)
                    tracker->addFolder();
            }
            if (cancelled())
                break;

            QMutexLocker lock(&mutex);
            listedFolders[item.rootIndex] += listed;
            for (QString& folder : folders)
                queue.append(ScanItem { std::move(folder), item.rootIndex, false, device });
            pendingFolders[item.rootIndex] += int(folders.size()) - 1;
            --activeFolders[item.rootIndex];
            --busy;
            unavailableRoots += unavailable;
            publishProgress();
            wakeup.wakeAll();
        }
        QMutexLocker lock(&mutex);
        results.push_back(std::move(files));
    }

    // Lists one folder outside the lock; false when it was not listed. Mount points below the roots are not even
    // opened; children keep the folder's device, so that no other file system is listed either. Only listed
    // folders are counted, as the live watches count the folders they cover.
    bool listFolder(const ScanItem& item, Pacer& pacer, QStringList& folders, PathTableBuilder& files, QString& name,
                    int& unavailable, unsigned long long& device)
    {
        platform::DirectoryReader reader(item.path);
        const std::optional<unsigned long long> listed = reader.deviceId();
        if (!reader.isOpen() || !listed) {
            if (item.isRoot)
                unavailable = 1;
            return false;
        }
        if (!item.isRoot && *listed != item.device)
            return false;
        device = *listed;

        const QString prefix = item.path.endsWith(QLatin1Char('/')) ? item.path : item.path + QLatin1Char('/');
        std::optional<quint32> folder;  // made for the first file: folders without files take no room
        qsizetype listedFiles = 0;
        platform::DirectoryReader::Entry entry;
        while (reader.next(entry)) {
            if (!waitWhilePaused())
                return true;
            pacer.countEntry();
            bool isFile = false;
            switch (reader.resolvedType(entry)) {
            case platform::EntryType::Directory: {
                QString child = prefix + platform::decodeFileName(entry.name, qsizetype(entry.length));
                if (!mountPoints.contains(child))
                    folders.append(std::move(child));
                continue;
            }
            case platform::EntryType::Symlink:
                isFile = reader.linkTargetType(entry) != platform::EntryType::Directory;
                break;
            case platform::EntryType::Unknown:  // vanished while listing
                break;
            default:
                isFile = true;
                break;
            }
            if (!isFile)
                continue;
            if (!folder)
                folder = files.addFolder(prefix);
            name.clear();
            platform::appendDecodedFileName(name, entry.name, qsizetype(entry.length));
            files.addName(*folder, name);
            if (tracker && ++listedFiles % fileBatch == 0)
                tracker->addFiles(fileBatch);
        }
        return true;
    }

    // Called with mutex held.
    void publishProgress()
    {
        if (!tracker)
            return;
        QStringList current;
        int completed = 0;
        for (int i = 0; i < roots.size(); ++i) {
            if (activeFolders.at(i) > 0)
                current.append(roots.at(i));
            if (pendingFolders.at(i) == 0)
                ++completed;
        }
        tracker->setCurrentRoots(current, completed);
    }

    const QStringList roots;
    const CancelFlag cancel;
    const CancelFlag pause;
    const bool slow;
    const std::shared_ptr<IndexScanProgressTracker> tracker;
    const QSet<QString> mountPoints;  // below the roots: never opened
    QList<ScanItem> queue;
    QList<int> pendingFolders;
    QList<int> activeFolders;
    QList<qint64> listedFolders;
    QMutex mutex;
    QWaitCondition wakeup;
    int busy = 0;
    std::vector<PathTableBuilder> results;
    int unavailableRoots = 0;
};


// Counts one thread's comparisons: reads the cancel flag every 1024 and paces slow mode.
class SortTicker {
public:
    SortTicker(const CancelFlag& cancel, bool slow)
        : cancel(cancel)
        , pacer(slow)
    {
    }

    void operator()()
    {
        if (++comparisons % comparisonsPerCancelCheck == 0 && cancel->load(std::memory_order_relaxed))
            throw SortingCancelled();
        pacer.countEntry();
    }

private:
    const CancelFlag& cancel;
    Pacer pacer;
    quint64 comparisons = 0;
};

// Runs body(0) .. body(count - 1), on the calling thread and count - 1 extra ones, made in background mode when
// asked (the calling thread is already in the mode of its pool).
template <typename Body>
void runOnThreads(int count, bool background, Body body)
{
    std::vector<std::thread> extra;
    for (int k = 1; k < count; ++k)
        extra.emplace_back([&body, k, background] {
            const BackgroundPriorityScope priority(background);
            body(k);
        });
    body(0);
    for (std::thread& thread : extra)
        thread.join();
}

// Sorts in path order and drops exact duplicates. With several threads the list is sorted in parts that are then
// merged pairwise; the order is total, so the result is the same. A raised cancel flag leaves the list partly
// sorted.
void sortAndDeduplicate(PathTableBuilder& builder, int threadCount, bool slow, const CancelFlag& cancel)
{
    using Entry = PathTable::Entry;
    std::vector<Entry>& paths = builder.entries();
    constexpr qsizetype minimumPart = 65536;
    const int parts = int(std::clamp<qsizetype>(qsizetype(paths.size()) / minimumPart, 1,
                                                std::clamp(threadCount, 1, maxWorkers)));
    std::vector<size_t> bounds;
    for (int k = 0; k <= parts; ++k)
        bounds.push_back(paths.size() * size_t(k) / size_t(parts));
    Entry* data = paths.data();
    std::atomic<bool> aborted { false };
    const auto guarded = [&](auto step) {
        try {
            SortTicker tick(cancel, slow);
            step([&](const Entry& a, const Entry& b) {
                tick();
                return builder.compare(a, b) < 0;
            });
        } catch (const SortingCancelled&) {
            aborted = true;
        }
    };
    runOnThreads(parts, slow, [&](int k) {
        guarded([&](auto less) { std::sort(data + bounds[size_t(k)], data + bounds[size_t(k) + 1], less); });
    });
    for (int width = 1; width < parts && !aborted; width *= 2) {
        const int merges = (parts + 2 * width - 1) / (2 * width);
        runOnThreads(merges, slow, [&](int m) {
            const int first = m * 2 * width;
            const int middle = std::min(first + width, parts);
            const int last = std::min(first + 2 * width, parts);
            if (middle < last)
                guarded([&](auto less) {
                    std::inplace_merge(data + bounds[size_t(first)], data + bounds[size_t(middle)],
                                       data + bounds[size_t(last)], less);
                });
        });
    }
    if (aborted)
        return;
    try {
        SortTicker tick(cancel, slow);
        const auto end = std::unique(paths.begin(), paths.end(), [&](const Entry& a, const Entry& b) {
            tick();
            return builder.equal(a, b);
        });
        paths.erase(end, paths.end());
    } catch (const SortingCancelled&) {
    }
}

}  // namespace

BuildResult scanRoots(const QStringList& roots, const CancelFlag& cancel, const CancelFlag& pause, int threadCount,
                      bool slow, const std::shared_ptr<IndexScanProgressTracker>& tracker)
{
    BuildResult result;
    IndexScanner scanner(roots, cancel, pause, slow, tracker);
    scanner.run(threadCount);
    PathTableBuilder found = scanner.takeResults();
    result.unavailableRoots = scanner.unavailable();
    result.folders = scanner.folders();

    if (!cancel->load()) {
        if (tracker)
            tracker->setPhase(5);
        sortAndDeduplicate(found, threadCount, slow, cancel);
    }
    result.paths = found.take();
    result.cancelled = cancel->load();
    if (tracker)
        tracker->setPhase(result.cancelled ? 7 : 6);
    return result;
}

}  // namespace zoravi::fixed_drive_index_storage
