// A batch file as the batch store loads it at sign-in: whatever the bytes hold, only valid task and group ids are
// kept, nothing above the size cap is read, and a grouping pass over the loaded table gives every listed task one
// valid group and writes a file that loads back the same.
#include "fuzz_driver.h"

#include "transfer/batch_store.h"
#include "transfer/file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdlib>

using namespace zoravi;

namespace {

constexpr qint64 userId = 7;
const QString deviceId = QStringLiteral("d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0");
const QString peer = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    static const bool configured = [] {
        qputenv("ZORAVI_TRANSFER_SETTINGS", dir.filePath(QStringLiteral("transfer.ini")).toUtf8());
        return true;
    }();
    Q_UNUSED(configured);
    return dir;
}

QString taskId(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

QJsonArray tasks()
{
    return {QJsonObject{{"id", taskId(1)}, {"outgoing", true}, {"recipient", peer}, {"state", "transferring"}},
            QJsonObject{{"id", taskId(2)}, {"sender", peer}, {"state", "offered"}},
            QJsonObject{{"id", taskId(3)}, {"sender", peer}, {"state", "completed"}}};
}

void checkGroups(const transfer::BatchStore& store)
{
    for (auto it = store.groups().begin(); it != store.groups().end(); ++it) {
        if (!transfer::isValidId(it.key()) || !transfer::isValidId(it.value().toString()))
            std::abort();
    }
}

}  // namespace

QList<QByteArray> zoravi::fuzz::seeds()
{
    folder();
    transfer::BatchStore store;
    store.update(userId, deviceId, tasks());
    QList<QByteArray> seeds;
    QFile saved(store.path());
    if (saved.open(QIODevice::ReadOnly))
        seeds << saved.readAll();
    seeds << QByteArray("{\"version\":1,\"groups\":{\"") + taskId(4).toLatin1() + "\":\"" + QByteArray(32, 'F')
               + "\",\"" + taskId(5).toLatin1() + "\":7}}";
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    folder();
    transfer::BatchStore store;
    store.load(userId, deviceId);
    QDir().mkpath(QFileInfo(store.path()).absolutePath());
    {
        QFile file(store.path());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    store.load(userId, deviceId);
    checkGroups(store);
    if (qint64(size) > transfer::batchFileLimit && !store.groups().isEmpty())
        std::abort();

    store.update(userId, deviceId, tasks());
    checkGroups(store);
    for (const QJsonValue& task : tasks()) {
        if (store.groupOf(task.toObject().value("id").toString()).isEmpty())
            std::abort();
    }
    if (!store.isDirty()) {
        transfer::BatchStore reloaded;
        reloaded.load(userId, deviceId);
        if (reloaded.groups() != store.groups() && qint64(QFile(store.path()).size()) <= transfer::batchFileLimit)
            std::abort();
    }
    return 0;
}
