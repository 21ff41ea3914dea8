/*
 * Passes the folder to the desktop as a local file URL and builds a warning box only when that
 * call reports failure.
 */
#include "gallery/folder_opening.h"

#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QUrl>
#include <QWidget>

namespace zoravi {

bool openFolderOrSay(QWidget* parent, const QString& folder)
{
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        return true;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("打开失败"),
                                QStringLiteral("无法打开文件夹“%1”：系统没有文件管理器响应。")
                                    .arg(QDir::toNativeSeparators(folder)),
                                QMessageBox::Ok, parent ? parent->window() : nullptr);
    box->setObjectName(QStringLiteral("openFolderFailed"));
    // Plain text keeps markup characters in a folder name literal.
    box->setTextFormat(Qt::PlainText);
    // open() returns at once, so the box frees itself on closing.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return false;
}

}  // namespace zoravi
