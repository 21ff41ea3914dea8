#include "app/workspace_context.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace zoravi {
namespace {

// The entries that are among the others, in the entries' order. Both lists usually come from the file list in its
// row order (a whole selected folder of tens of thousands), so one ordered walk answers without hashing; entries
// out of that order fall back to a set. Linear either way.
QStringList keepContained(const QStringList& entries, const QStringList& among)
{
    if (entries.isEmpty())
        return {};
    QStringList kept;
    kept.reserve(entries.size());
    qsizetype next = 0;
    qsizetype index = 0;
    for (; index < entries.size(); ++index) {
        const QString& entry = entries.at(index);
        while (next < among.size() && among.at(next) != entry)
            ++next;
        if (next == among.size())
            break;
        kept.append(entry);
        ++next;
    }
    if (index == entries.size())
        return kept;
    QSet<QString> members;
    members.reserve(among.size());
    for (const QString& member : among)
        members.insert(member);
    for (; index < entries.size(); ++index) {
        if (members.contains(entries.at(index)))
            kept.append(entries.at(index));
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
