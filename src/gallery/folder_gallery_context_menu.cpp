/*
 * Builds the menu afresh for each opening, waits for a choice and acts on the single entry that
 * comes back. Copy, cut, compare and delete work on the filtered selection, while Photoshop, the
 * folder location and rename work on the clicked path alone. Renaming and comparing are only
 * announced by signals, whereas clipboard, Photoshop, location and trash are handled here through
 * the file actions. Deleting asks first and then reports what really went.
 */
#include "gallery/folder_gallery_context_menu.h"

#include "folders/image_file.h"
#include "gallery/file_actions.h"
#include "platform/file_name_codec.h"

#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QSet>

#include <memory>

namespace zoravi {

bool canCompareImages(const QStringList& paths)
{
    if (paths.size() < 2 || paths.size() > 8)
        return false;
    for (const QString& path : paths) {
        // isFile() turns away a folder even when its name ends like an image's, and also a path
        // that has vanished. One unfit path refuses the whole set.
        const QFileInfo info(path);
        if (!info.isFile() || !isSupportedImageSuffix(info.fileName()))
            return false;
    }
    return true;
}

FolderGalleryContextMenu::FolderGalleryContextMenu(QWidget* parent) : QObject(parent), parentWidget(parent) {}

void FolderGalleryContextMenu::exec(const QPoint& globalPos, const QStringList& paths, const QString& clickedPath)
{
    QStringList usable;
    QSet<QString> seen;
    // Keeps the order of the selection and drops repeats and vanished paths: a, b, a with b gone
    // leaves just a, so the menu then acts on one file.
    for (const QString& path : paths) {
        if (!seen.contains(path) && QFileInfo::exists(path)) {
            seen.insert(path);
            usable.append(path);
        }
    }
    if (usable.isEmpty() || !QFileInfo::exists(clickedPath))
        return;

    const auto menu = std::make_unique<QMenu>(parentWidget);
    menu->setObjectName(QStringLiteral("folderGalleryContextMenu"));
    auto add = [&menu](const QString& text, const char* name) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QLatin1String(name));
        return action;
    };
    QAction* copy = add(QStringLiteral("复制"), "galleryCopyFileAction");
    QAction* cut = add(QStringLiteral("剪切"), "galleryCutFileAction");
    menu->addSeparator();
    QAction* compare = add(QStringLiteral("对比所选图片"), "galleryCompareSelectedImagesAction");
    // Judged on the filtered list: three selected images of which two are gone leave one, and the
    // entry is greyed out.
    compare->setEnabled(canCompareImages(usable));
    menu->addSeparator();
    // Offered only where a desktop entry names the program: elsewhere the entry could only fail.
    QAction* photoshop = findPhotoshop().isEmpty()
        ? nullptr
        : add(QStringLiteral("用 Photoshop 打开"), "galleryOpenInPhotoshopAction");
    QAction* location = add(QStringLiteral("打开文件夹位置"), "galleryOpenLocationAction");
    QAction* rename = add(QStringLiteral("重命名"), "galleryRenameFileAction");
    menu->addSeparator();
    QAction* remove = add(QStringLiteral("删除"), "galleryDeleteFileAction");

    QAction* chosen = menu->exec(globalPos);
    // exec() returns null when the menu is closed without a choice.
    if (!chosen)
        return;
    if (chosen == copy || chosen == cut) {
        copyFilesToClipboard(usable, chosen == cut);
    } else if (chosen == compare) {
        emit compareFilesRequested(usable);
    } else if (photoshop && chosen == photoshop) {
        if (!openInPhotoshop(clickedPath))
            QMessageBox::warning(parentWidget, QStringLiteral("Photoshop 打开失败"),
                                 QStringLiteral("未能启动 Photoshop。请确认 Photoshop 已安装，且文件仍然存在。"),
                                 QMessageBox::Ok);
    } else if (chosen == location) {
        if (!revealInExplorer(clickedPath))
            QMessageBox::warning(parentWidget, QStringLiteral("打开失败"), QStringLiteral("无法打开该文件所在的位置。"),
                                 QMessageBox::Ok);
    } else if (chosen == rename) {
        emit renameRequested(clickedPath);
    } else if (chosen == remove) {
        removeFiles(usable);
    }
}

// Moves the paths one by one after a confirmation whose default button is No. A failure does not
// stop the rest, so one call can both report removed files and warn about others.
void FolderGalleryContextMenu::removeFiles(const QStringList& paths)
{
    const QString question = paths.size() == 1
        ? QStringLiteral("将“%1”移到回收站吗？").arg(platform::displayFileName(QFileInfo(paths.first()).fileName()))
        : QStringLiteral("将选中的 %1 个文件移到回收站吗？").arg(paths.size());
    if (QMessageBox::question(parentWidget, QStringLiteral("确认删除"), question, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No)
        != QMessageBox::Yes)
        return;
    QStringList removed;
    QStringList failed;
    QString reason;
    for (const QString& path : paths) {
        QString error;
        if (moveToRecycleBin(path, &error)) {
            removed.append(path);
        } else {
            failed.append(path);
            // Keeps the first reason that is not empty; the warning gives the number of failures
            // but one reason for them all.
            if (reason.isEmpty())
                reason = error;
        }
    }
    // Sent before the warning, which blocks until it is closed, so that receivers can drop the
    // removed files without waiting for the user.
    if (!removed.isEmpty())
        emit filesRemoved(removed);
    if (!failed.isEmpty()) {
        QMessageBox::warning(parentWidget, QStringLiteral("删除失败"),
                             QStringLiteral("%1 个文件无法移到回收站，未删除。%2")
                                 .arg(failed.size())
                                 .arg(reason.isEmpty() ? QString() : QStringLiteral("\n") + reason),
                             QMessageBox::Ok);
    }
}

}  // namespace zoravi

#include "moc_folder_gallery_context_menu.cpp"
