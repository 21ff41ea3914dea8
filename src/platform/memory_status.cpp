/*
 * Picks the kB fields out of the kernel's meminfo text and works out from them how much memory is
 * free and how much can still be committed. When a required field is missing, the whole result
 * stays zero rather than half filled. The cached path keeps one process-wide reading behind a
 * mutex that is also held while the files are read, so concurrent callers wait for one reading
 * instead of each making their own.
 */
#include "platform/memory_status.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace zoravi::platform {

namespace {

QByteArray readProcFile(const QByteArray& name)
{
    QFile file(QFile::decodeName(name));
    // procfs reports size 0, so read until the end rather than by size.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// "Name:   1234 kB" lines; values in bytes. Fields without a unit are counts and are left out.
struct RecentStatus {
    std::mutex mutex;
    std::function<qint64()> clock;
    std::optional<qint64> readAt;
    QByteArray readFrom;  // the override named when it was read: naming another one reads it at once
    MemoryStatus status;
};

RecentStatus& recentStatus()
{
    static RecentStatus recent;
    return recent;
}

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QHash<QByteArray, quint64> kibFields(const QByteArray& text)
{
    QHash<QByteArray, quint64> fields;
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        // simplified() collapses the padding, so "   1234 kB" splits into exactly two parts.
        const QList<QByteArray> parts = line.mid(colon + 1).simplified().split(' ');
        if (parts.size() != 2 || parts.at(1) != "kB")
            continue;
        bool ok = false;
        const quint64 kib = parts.at(0).toULongLong(&ok);
        // The shift multiplies by 1024: 1234 kB becomes 1263616 bytes. A number above the bound
        // would lose its top bits, so its field is treated as absent.
        if (ok && kib <= (~quint64(0) >> 10))
            fields.insert(line.left(colon), kib << 10);
    }
    return fields;
}

}  // namespace

MemoryStatus parseMemoryStatus(const QByteArray& meminfo, bool strictOvercommit)
{
    const QHash<QByteArray, quint64> fields = kibFields(meminfo);
    if (!fields.contains("MemTotal") || !fields.contains("MemAvailable"))
        return {};
    MemoryStatus status;
    status.totalPhysical = fields.value("MemTotal");
    status.availablePhysical = fields.value("MemAvailable");
    if (strictOvercommit) {
        if (!fields.contains("CommitLimit") || !fields.contains("Committed_AS"))
            return {};
        const quint64 limit = fields.value("CommitLimit");
        const quint64 committed = fields.value("Committed_AS");
        // More can be committed than the limit allows, and the unsigned difference would then wrap
        // to a huge value: limit 100 with 120 committed gives 0.
        status.availableCommit = limit > committed ? limit - committed : 0;
    } else {
        // Without a commit limit, what can still be backed is free memory plus free swap.
        status.availableCommit = status.availablePhysical + fields.value("SwapFree");
    }
    return status;
}

MemoryStatus readMemoryStatus()
{
    QByteArray name = qgetenv("ZORAVI_MEMINFO");
    if (name.isEmpty())
        name = "/proc/meminfo";
    // An unreadable setting yields empty text and so counts as not strict.
    const bool strict = readProcFile("/proc/sys/vm/overcommit_memory").trimmed() == "2";
    return parseMemoryStatus(readProcFile(name), strict);
}

}  // namespace zoravi::platform

namespace zoravi::platform {

MemoryStatus recentMemoryStatus()
{
    RecentStatus& recent = recentStatus();
    const std::lock_guard lock(recent.mutex);
    const qint64 now = recent.clock ? recent.clock() : steadyMs();
    const QByteArray from = qgetenv("ZORAVI_MEMINFO");
    if (!recent.readAt || now - *recent.readAt >= recentStatusMs || from != recent.readFrom) {
        recent.status = readMemoryStatus();
        // Stores the time taken before the reading, so a slow read shortens its life: one begun at
        // 5000 is served up to 5999 and replaced at 6000.
        recent.readAt = now;
        recent.readFrom = from;
    }
    return recent.status;
}

void setMemoryStatusClockForTesting(std::function<qint64()> clock)
{
    RecentStatus& recent = recentStatus();
    const std::lock_guard lock(recent.mutex);
    recent.clock = std::move(clock);
    // Two clocks need not share an origin, so a time from the old one cannot be compared with the
    // new.
    recent.readAt.reset();
}

}  // namespace zoravi::platform
