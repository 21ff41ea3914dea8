/*
 * Picks unused file names and moves finished pages into the output folder one by one. The caller
 * chooses each target earlier with freeFabricBoardName(), and delivery calls it again when a
 * target turns out to be occupied. Placed files are not rolled back when a later page fails or the
 * run is cancelled.
 */
#include "tools/fabric_board_delivery.h"

#include "platform/no_replace_move.h"

#include <QFileInfo>

namespace zoravi {

QString freeFabricBoardName(const QDir& folder, const QString& base, const QSet<QString>& taken)
{
    QString candidate = folder.filePath(base + QStringLiteral(".tif"));
    // With a.tif on disk and a-2.tif in taken, the result is a-3.tif.
    for (int n = 2; QFileInfo::exists(candidate) || taken.contains(candidate); ++n)
        candidate = folder.filePath(QStringLiteral("%1-%2.tif").arg(base).arg(n));
    return candidate;
}

FabricBoardResult deliverFabricBoardPages(const std::vector<FabricBoardPage>& pages, const QDir& folder,
                                          const std::atomic<bool>& cancel,
                                          const std::function<void(int)>& delivered)
{
    // Seeded with each page's target, so a replacement name cannot claim one that a later page
    // still needs.
    QSet<QString> taken;
    for (const FabricBoardPage& page : pages)
        taken.insert(page.target);

    int count = 0;
    for (const FabricBoardPage& page : pages) {
        if (cancel.load()) {
            if (count == 0)
                return { false, 0, QStringLiteral("已取消，输出文件尚未交付。") };
            // The files already placed stay; the message must not claim that nothing was delivered.
            return { false, count,
                     QStringLiteral("已取消；已交付 %1 张 TIFF 到输出文件夹，其余未交付。").arg(count) };
        }
        QString target = page.target;
        platform::NoReplaceMove moved;
        while ((moved = platform::moveFileNoReplace(page.path, target)) == platform::NoReplaceMove::TargetExists) {
            taken.insert(target);
            target = freeFabricBoardName(folder, page.baseName, taken);
        }
        if (moved != platform::NoReplaceMove::Moved)
            return { false, count, QStringLiteral("保存输出文件失败；已有原图未改动。") };
        taken.insert(target);
        ++count;
        if (delivered)
            delivered(count);
    }
    return { true, count, QString() };
}

}  // namespace zoravi
