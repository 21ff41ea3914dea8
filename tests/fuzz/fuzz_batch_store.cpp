// A batch file as the batch store loads it at sign-in: whatever the bytes hold, only valid task and group ids are
// kept, nothing above the size cap is read, and a grouping pass over the loaded table gives every listed task one
// valid group and writes a file that loads back the same.
#include "fuzz_driver.h"
#include "transfer_fixtures.h"

#include "transfer/panel/batch_store.h"
#include "transfer/payload/file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdlib>

using namespace zoravi;

namespace {

QJsonArray batchTasks()
{
    const QString& peer = fuzz::storePeerId;
    return {QJsonObject{{"id", fuzz::numberedTaskId(1)}, {"outgoing", true}, {"recipient", peer},
                        {"state", "transferring"}},
            QJsonObject{{"id", fuzz::numberedTaskId(2)}, {"sender", peer}, {"state", "offered"}},
            QJsonObject{{"id", fuzz::numberedTaskId(3)}, {"sender", peer}, {"state", "completed"}}};
}

void checkGroups(const transfer::BatchStore& store)
{
    for (auto it = store.groups().begin(); it != store.groups().end(); ++it) {
        if (!transfer::isValidId(it.key()) || !transfer::isValidId(it.value().toString()))
            std::abort();
    }
}

}  // namespace

ZORAVI_FUZZ_SEEDS(batch_store)
{
    fuzz::transferSettingsFolder();
    transfer::BatchStore store;
    store.update(fuzz::storeUserId, fuzz::storeDeviceId, batchTasks());
    QList<QByteArray> seeds;
    QFile saved(store.path());
    if (saved.open(QIODevice::ReadOnly))
        seeds << saved.readAll();
    seeds << QByteArray("{\"version\":1,\"groups\":{\"") + fuzz::numberedTaskId(4).toLatin1() + "\":\""
                 + QByteArray(32, 'F') + "\",\"" + fuzz::numberedTaskId(5).toLatin1() + "\":7}}";
    return seeds;
}

ZORAVI_FUZZ_TARGET(batch_store)(const std::uint8_t* data, std::size_t size)
{
    fuzz::transferSettingsFolder();
    transfer::BatchStore store;
    store.load(fuzz::storeUserId, fuzz::storeDeviceId);
    QDir().mkpath(QFileInfo(store.path()).absolutePath());
    {
        QFile file(store.path());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    store.load(fuzz::storeUserId, fuzz::storeDeviceId);
    checkGroups(store);
    if (qint64(size) > transfer::batchFileLimit && !store.groups().isEmpty())
        std::abort();

    store.update(fuzz::storeUserId, fuzz::storeDeviceId, batchTasks());
    checkGroups(store);
    for (const QJsonValue& task : batchTasks()) {
        if (store.groupOf(task.toObject().value("id").toString()).isEmpty())
            std::abort();
    }
    if (!store.isDirty()) {
        transfer::BatchStore reloaded;
        reloaded.load(fuzz::storeUserId, fuzz::storeDeviceId);
        if (reloaded.groups() != store.groups() && qint64(QFile(store.path()).size()) <= transfer::batchFileLimit)
            std::abort();
    }
    return 0;
}
