// Shared by the workflow dock tests: private index settings and cache folders, a real drive index over a
// temporary root, and a recorder of the order in which the dock's signals fire.
#pragma once

#include "app/workflow_nav.h"
#include "indexing/fixed_drive_index.h"
#include "support/temp_env.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace zoravi::test {

// Settings and cache of every drive index made meanwhile live in a private folder.
struct IndexEnvironment {
    QTemporaryDir folder;
    ScopedEnv settings { "ZORAVI_INDEX_SETTINGS", QFile::encodeName(folder.filePath("indexing.ini")) };
    ScopedEnv cache { "ZORAVI_FOLDER_SEARCH_CACHE_DIR", QFile::encodeName(folder.filePath("cache")) };
    // An index the dock makes itself would otherwise walk the whole machine.
    ScopedEnv noScanning { "ZORAVI_DISABLE_INDEX_SCANNING", "1" };
    ScopedEnv noLive { "ZORAVI_DISABLE_LIVE_INDEX", "1" };
};

inline std::unique_ptr<FixedDriveIndex> indexOver(const QString& root)
{
    return std::make_unique<FixedDriveIndex>(nullptr, [root] { return QStringList { root }; }, 0, 900000);
}

// Names of the dock's signals in the order they fired, with their first argument where it tells something.
struct SignalOrder {
    QStringList fired;

    explicit SignalOrder(WorkflowNav* dock)
    {
        QObject::connect(dock, &WorkflowNav::categoryChanged, dock,
                         [this](int index) { fired.append(QStringLiteral("categoryChanged %1").arg(index)); });
        QObject::connect(dock, &WorkflowNav::computerRequested, dock,
                         [this] { fired.append(QStringLiteral("computerRequested")); });
        QObject::connect(dock, &WorkflowNav::checkRequested, dock,
                         [this] { fired.append(QStringLiteral("checkRequested")); });
        QObject::connect(dock, &WorkflowNav::repeatModeRequested, dock,
                         [this](RepeatMode mode) { fired.append(QStringLiteral("repeatModeRequested %1").arg(mode)); });
        QObject::connect(dock, &WorkflowNav::repeatGuidesRequested, dock, [this](bool visible) {
            fired.append(QStringLiteral("repeatGuidesRequested %1").arg(visible ? "on" : "off"));
        });
        QObject::connect(dock, &WorkflowNav::previewFolderSelected, dock,
                         [this](const QString& folder, const QStringList&, const QStringList& files, bool) {
                             fired.append(QStringLiteral("previewFolderSelected %1 %2").arg(folder).arg(files.size()));
                         });
    }
};

}  // namespace zoravi::test
