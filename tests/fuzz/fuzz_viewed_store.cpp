// A viewed file as the details popup's viewed-state store loads it at sign-in: whatever the bytes hold, only
// records of valid task ids that are objects are kept, nothing above the size cap is read, and a pass over a task
// list leaves consistent unread counts.
#include "fuzz_driver.h"

#include "transfer/file.h"
#include "transfer/viewed_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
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

QString viewedPath()
{
    return folder().filePath(QStringLiteral("transfer-state/%1/viewed-%2.json").arg(userId).arg(deviceId));
}

QString taskId(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

QJsonArray tasks()
{
    return {QJsonObject{{"id", taskId(1)}, {"outgoing", true}, {"recipient", peer}, {"state", "completed"},
                        {"completed_at", 1700000000}},
            QJsonObject{{"id", taskId(2)}, {"sender", peer}, {"state", "completed"}, {"updated", "1700000001000"}},
            QJsonObject{{"id", taskId(3)}, {"sender", peer}, {"state", "offered"}}};
}

}  // namespace

QList<QByteArray> zoravi::fuzz::seeds()
{
    folder();
    QFile::remove(viewedPath());
    transfer::ViewedStore store;
    store.sync(userId, deviceId, {});
    store.sync(userId, deviceId, tasks());
    QJsonArray later = tasks();
    later.append(QJsonObject{{"id", taskId(4)}, {"sender", peer}, {"state", "completed"}, {"created", 1700000002}});
    store.sync(userId, deviceId, later);
    QList<QByteArray> seeds;
    QFile saved(viewedPath());
    if (saved.open(QIODevice::ReadOnly))
        seeds << saved.readAll();
    seeds << QByteArray("{\"version\":1,\"records\":{\"") + taskId(1).toLatin1()
               + "\":{\"time\":1700000000000,\"read\":\"yes\",\"x\":[]},\"" + taskId(2).toLatin1() + "\":[]}}";
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    folder();
    QDir().mkpath(QFileInfo(viewedPath()).absolutePath());
    {
        QFile file(viewedPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    transfer::ViewedStore store;
    store.sync(userId, deviceId, {});
    if (qint64(size) > transfer::viewedFileLimit && !store.records().isEmpty())
        std::abort();
    for (auto it = store.records().begin(); it != store.records().end(); ++it) {
        if (!transfer::isValidId(it.key()) || !it.value().isObject())
            std::abort();
    }

    store.sync(userId, deviceId, tasks());
    const int unread = store.unreadCount(peer, false) + store.unreadCount(peer, true);
    if (unread < 0 || unread > 2)
        std::abort();
    if (store.latestTask({peer}, false).isEmpty())
        std::abort();
    store.markViewed(peer, false);
    store.markViewed(peer, true);
    if (store.unreadCount(peer, false) + store.unreadCount(peer, true) != 0)
        std::abort();
    return 0;
}
