// A viewed file as the details popup's viewed-state store loads it at sign-in: whatever the bytes hold, only
// records of valid task ids that are objects are kept, nothing above the size cap is read, and a pass over a task
// list leaves consistent unread counts.
#include "fuzz_driver.h"
#include "transfer_fixtures.h"

#include "transfer/panel/viewed_store.h"
#include "transfer/payload/file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <cstdlib>

using namespace zoravi;

namespace {

// The ids here must match the ones passed to sync, so with user 7 the file lies in
// transfer-state/7/; otherwise the fuzzed bytes would land where the store does not look.
QString viewedPath()
{
    return fuzz::transferSettingsFolder().filePath(
        QStringLiteral("transfer-state/%1/viewed-%2.json").arg(fuzz::storeUserId).arg(fuzz::storeDeviceId));
}

// Tasks 1 and 2 are completed, one outgoing and one incoming, while task 3 is only offered. The
// target's limit of two unread tasks comes from this list, so change both together.
QJsonArray viewedTasks()
{
    const QString& peer = fuzz::storePeerId;
    return {QJsonObject{{"id", fuzz::numberedTaskId(1)}, {"outgoing", true}, {"recipient", peer},
                        {"state", "completed"}, {"completed_at", 1700000000}},
            QJsonObject{{"id", fuzz::numberedTaskId(2)}, {"sender", peer}, {"state", "completed"},
                        {"updated", "1700000001000"}},
            QJsonObject{{"id", fuzz::numberedTaskId(3)}, {"sender", peer}, {"state", "offered"}}};
}

}  // namespace

ZORAVI_FUZZ_SEEDS(viewed_store)
{
    // Called for its side effect: it points ZORAVI_TRANSFER_SETTINGS at a temporary folder before
    // the store is used.
    fuzz::transferSettingsFolder();
    QFile::remove(viewedPath());
    transfer::ViewedStore store;
    store.sync(fuzz::storeUserId, fuzz::storeDeviceId, {});
    store.sync(fuzz::storeUserId, fuzz::storeDeviceId, viewedTasks());
    // Task 4 appears only in the last pass, so the saved seed comes from a list that grew between
    // passes.
    QJsonArray later = viewedTasks();
    later.append(QJsonObject{{"id", fuzz::numberedTaskId(4)}, {"sender", fuzz::storePeerId}, {"state", "completed"},
                             {"created", 1700000002}});
    store.sync(fuzz::storeUserId, fuzz::storeDeviceId, later);
    QList<QByteArray> seeds;
    QFile saved(viewedPath());
    if (saved.open(QIODevice::ReadOnly))
        seeds << saved.readAll();
    // Written by hand to reach the record filter: the first record is an object with a string
    // under "read" and an extra key, the second is an array and so must be dropped.
    seeds << QByteArray("{\"version\":1,\"records\":{\"") + fuzz::numberedTaskId(1).toLatin1()
               + "\":{\"time\":1700000000000,\"read\":\"yes\",\"x\":[]},\"" + fuzz::numberedTaskId(2).toLatin1()
               + "\":[]}}";
    return seeds;
}

ZORAVI_FUZZ_TARGET(viewed_store)(const std::uint8_t* data, std::size_t size)
{
    fuzz::transferSettingsFolder();
    QDir().mkpath(QFileInfo(viewedPath()).absolutePath());
    {
        // The block closes the file before the store is created, so sync finds all the bytes on
        // disk and not in a write buffer.
        QFile file(viewedPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    transfer::ViewedStore store;
    // With no tasks passed in, the records checked below can only come from the file.
    store.sync(fuzz::storeUserId, fuzz::storeDeviceId, {});
    if (qint64(size) > transfer::viewedFileLimit && !store.records().isEmpty())
        std::abort();
    for (auto it = store.records().begin(); it != store.records().end(); ++it) {
        if (!transfer::isValidId(it.key()) || !it.value().isObject())
            std::abort();
    }

    store.sync(fuzz::storeUserId, fuzz::storeDeviceId, viewedTasks());
    const int unread = store.unreadCount(fuzz::storePeerId, false) + store.unreadCount(fuzz::storePeerId, true);
    if (unread < 0 || unread > 2)
        std::abort();
    // The list just synced holds tasks from this peer, so one must be found whatever the file
    // contained.
    if (store.latestTask({fuzz::storePeerId}, false).isEmpty())
        std::abort();
    store.markViewed(fuzz::storePeerId, false);
    store.markViewed(fuzz::storePeerId, true);
    if (store.unreadCount(fuzz::storePeerId, false) + store.unreadCount(fuzz::storePeerId, true) != 0)
        std::abort();
    return 0;
}
