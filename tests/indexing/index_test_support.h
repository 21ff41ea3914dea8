// Small helpers shared by the index tests: peak resident set readings, raw file writing, plain scans and result
// collection.
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/index_scanner.h"
#include "indexing/path_results.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace zoravi::test {

inline long peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Lets the peak resident set start again from the current one.
inline void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Every path below root, as one scanning thread of the drive index lists them.
inline QStringList scanTree(const QString& root)
{
    return fixed_drive_index_storage::scanRoots({ root }, makeCancelFlag(), makeCancelFlag(), 1, false, nullptr)
        .paths.toStringList();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Collects what a search hands to its result callback (results, notReady, usable).
inline QStringList pathList(const QStringList& paths)
{
    return paths;
}

inline QStringList pathList(const PathResults& results)
{
    return results.toList();
}

struct ResultReceiver {
    struct Delivery {
        QStringList results;
        bool notReady = false;
        bool usable = false;
    };

    // Fits the callbacks of both the folder search (a path list) and the drive index (paged results).
    auto callback()
    {
        return [this](const auto& results, bool notReady, bool usable) {
            deliveries.append({ QStringList(pathList(results)), notReady, usable });
        };
    }

    // The last delivery that carries an answer (notReady false); null when none came yet.
    const Delivery* answer() const
    {
        for (qsizetype i = deliveries.size() - 1; i >= 0; --i) {
            if (!deliveries.at(i).notReady)
                return &deliveries.at(i);
        }
        return nullptr;
    }

    QList<Delivery> deliveries;
};

}  // namespace zoravi::test
