/*
 * Asks the user what to send through one of two dialogs and flattens the answer into a list of
 * paths.
 */
#include "app/transfer_path_chooser.h"

#include "app/open_selection_dialog.h"
#include "app/system_open_dialog.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>

namespace zoravi::transfer {
namespace {

const QString chooserTitle = QStringLiteral("添加文件或文件夹，确定后立即发送");

OpenSelection chooseWithQtDialog(QWidget* parent)
{
    OpenSelectionDialog dialog(parent, QString());
    dialog.setWindowTitle(chooserTitle);
    // Every file can be sent, not just the images the dialog offers by default.
    dialog.setNameFilter(QStringLiteral("所有文件 (*)"));
    // Button and hint are looked up by object name; when one is not found, its rewording is
    // skipped and the dialog still works.
    if (auto* accept = dialog.findChild<QAbstractButton*>(QStringLiteral("openSelectionAccept")))
        accept->setText(QStringLiteral("添加并发送"));
    if (auto* hint = dialog.findChild<QLabel*>(QStringLiteral("openSelectionHint")))
        hint->setText(QStringLiteral("选择文件可多选；发送文件夹请进入该文件夹，不选文件，点击添加并发送。"));
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selection();
}

}  // namespace

QList<QString> choosePaths(QWidget* parent)
{
    OpenSelection selection;
    // The application-wide attribute picks the dialog; SystemOpenDialog sets the sending texts
    // itself in send mode.
    if (QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs)) {
        selection = chooseWithQtDialog(parent);
    } else {
        SystemOpenDialog dialog(parent, QString(), true);
        selection = dialog.exec();
    }
    // A folder becomes a list of one and wins over files; a cancelled dialog leaves both empty, so
    // the caller gets an empty list.
    if (!selection.folder.isEmpty())
        return { selection.folder };
    return selection.files;
}

}  // namespace zoravi::transfer
