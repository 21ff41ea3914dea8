#include "folders/folder_scan.h"

#include "folders/receiver_guard.h"
#include "platform/bounded_wait.h"
#include "platform/path_identity.h"

#include <QThreadPool>

namespace zoravi {

QThreadPool* folderScanPool()
{
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(2);
        platform::registerReaderPool(created);
        return created;
    }();
    return pool;
}

FolderScan::FolderScan(QObject* parent, Scanner scanner)
    : QObject(parent)
    , scanner(scanner ? std::move(scanner) : Scanner(listFolder))
    , guard(ReceiverGuard::create(this))
{
}

FolderScan::~FolderScan()
{
    // Listings still running finish on the pool and find the guard closed.
    guard->close();
}

void FolderScan::request(const QString& folder, Callback callback, bool allFiles, bool refresh)
{
    const QString key = platform::pathKey(folder);
    auto it = pending.find(key);
    if (it != pending.end()) {
        it->append(Waiter { std::move(callback), allFiles });
        if (refresh)
            stale.insert(key);
        return;
    }
    pending.insert(key, QList<Waiter> { Waiter { std::move(callback), allFiles } });
    // The task holds its own copies; `this` is used only inside the posted call, which dies with the object.
    folderScanPool()->start(
        [guard = guard, self = this, folder, key, scanner = scanner] {
            FolderListing listing = scanner(folder);
            guard->post([self, folder, key, listing = std::move(listing)] { self->deliver(folder, key, listing); });
        },
        0);
}

void FolderScan::deliver(const QString& folder, const QString& key, FolderListing listing)
{
    const QList<Waiter> waiters = pending.take(key);
    if (stale.remove(key)) {
        for (const Waiter& waiter : waiters)
            request(folder, waiter.callback, waiter.allFiles, false);
        return;
    }
    // Callbacks may destroy this object: from here on only the local copies are used.
    for (const Waiter& waiter : waiters) {
        if (!waiter.callback)
            continue;
        FolderListing copy = listing;
        if (waiter.allFiles && copy.exists) {
            if (copy.files.isEmpty())
                copy.files = copy.imageFiles;
            copy.imageFiles = copy.files;
        }
        waiter.callback(std::move(copy));
    }
}

}  // namespace zoravi

#include "moc_folder_scan.cpp"
