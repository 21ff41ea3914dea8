#include "app/workspace_context.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace zoravi {
namespace {

// Set membership keeps these linear: a selection can hold every file of a folder of tens of thousands.
QStringList keepContained(const QStringList& entries, const QStringList& among)
{
    const QSet<QString> members(among.cbegin(), among.cend());
    QStringList kept;
    kept.reserve(entries.size());
    for (const QString& entry : entries) {
        if (members.contains(entry))
            kept.append(entry);
    }
    return kept;
}

}  // namespace

void WorkspaceContext::clear()
{
    hasFolder = false;
    folder.clear();
    folderImages.clear();
    selection.clear();
}

void WorkspaceContext::setFolder(const QString& path, const QStringList& images, bool clearSelection)
{
    hasFolder = true;
    folder = QDir(path).absolutePath();
    folderImages = images;
    if (clearSelection)
        selection.clear();
}

void WorkspaceContext::setFolderImages(const QStringList& images)
{
    folderImages = images;
    selection = keepContained(selection, images);
}

void WorkspaceContext::renameFile(const QString& oldPath, const QString& newPath)
{
    for (QString& entry : selection) {
        if (entry == oldPath)
            entry = newPath;
    }
}

FabricBoardSources WorkspaceContext::fabricBoardSources() const
{
    const QStringList files = keepContained(selection, shownFiles);
    if (files.size() == 1)
        return { files, QStringLiteral("当前展示文件：%1").arg(QFileInfo(files.first()).fileName()) };
    if (files.size() > 1)
        return { files, QStringLiteral("图库已选中 %1 个文件").arg(files.size()) };
    if (hasFolder) {
        return { {}, folder.isEmpty() ? QStringLiteral("当前展示文件夹")
                                      : QStringLiteral("当前展示文件夹：%1").arg(folder) };
    }
    if (!canvasFile.isEmpty())
        return { { canvasFile }, QStringLiteral("当前画布文件：%1").arg(QFileInfo(canvasFile).fileName()) };
    return {};
}

}  // namespace zoravi
