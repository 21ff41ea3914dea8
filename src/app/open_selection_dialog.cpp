/*
 * Lets one dialog return either several files or a single folder. The constructor configures Qt's
 * own file dialog, has dressOpenDialog replace the accept button and adds a hint line at the
 * bottom. accept() sorts the selected paths into files and folders, stores the result in answer
 * and only then closes, so selection() can read it afterwards.
 */
#include "app/open_selection_dialog.h"

#include "platform/path_identity.h"
#include "ui_theme/file_dialog.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QSet>

namespace zoravi {

OpenSelectionDialog::OpenSelectionDialog(QWidget* parent, const QString& startDirectory)
    : QFileDialog(parent)
{
    setObjectName(QStringLiteral("openSelectionDialog"));
    // Set before dressOpenDialog() and layout() are used: the child widgets they look for exist
    // only in Qt's own dialog.
    setOption(QFileDialog::DontUseNativeDialog);
    setOption(QFileDialog::ReadOnly);
    setWindowTitle(QStringLiteral("打开文件或文件夹"));
    setAcceptMode(QFileDialog::AcceptOpen);
    setFileMode(QFileDialog::ExistingFiles);
    setNameFilters({ QStringLiteral("常用图像 (*.tif *.tiff *.psd *.png *.jpg *.jpeg *.bmp *.webp *.ai *.eps)"),
                     QStringLiteral("所有文件 (*)") });
    setLabelText(QFileDialog::LookIn, QStringLiteral("位置"));
    setLabelText(QFileDialog::FileName, QStringLiteral("文件名（可多选）"));
    setLabelText(QFileDialog::FileType, QStringLiteral("文件类型"));
    setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
    setDirectory(ui_theme::fileDialogStart(startDirectory));

    dressOpenDialog(this, QStringLiteral("打开"), QStringLiteral("openSelectionAccept"));

    hint = new QLabel(QStringLiteral("选择文件可多选；未选择文件时，打开当前文件夹。"), this);
    hint->setObjectName(QStringLiteral("openSelectionHint"));
    hint->setWordWrap(true);
    if (auto* grid = qobject_cast<QGridLayout*>(layout()))
        grid->addWidget(hint, grid->rowCount(), 0, 1, grid->columnCount());
}

OpenSelectionDialog::~OpenSelectionDialog() = default;

void OpenSelectionDialog::accept()
{
    QStringList files;
    QSet<QString> seen;
    QString lastFolder;
    // One missing or unreadable path refuses the whole selection; the dialog stays open and answer
    // keeps its old value.
    for (const QString& path : selectedFiles()) {
        const QFileInfo info(path);
        if (!info.exists() || !info.isReadable()) {
            hint->setText(QStringLiteral("文件不存在或无法读取，请重新选择。"));
            return;
        }
        if (info.isDir()) {
            lastFolder = info.absoluteFilePath();
            continue;
        }
        const QString key = platform::pathKey(info.absoluteFilePath());
        if (info.isFile() && !seen.contains(key)) {
            seen.insert(key);
            files.append(info.absoluteFilePath());
        }
    }

    OpenSelection chosen;
    if (!files.isEmpty()) {
        chosen.files = files;
    } else {
        // Files win over folders, and of several folders the last one counts. In the computer view
        // shownFolder() is empty, so the check below keeps the dialog open.
        chosen.folder = lastFolder.isEmpty() ? shownFolder(this) : lastFolder;
        if (!QFileInfo(chosen.folder).isDir())
            return;
    }
    answer = chosen;
    // QFileDialog::accept would enter a chosen folder instead of returning it.
    QDialog::accept();
}

}  // namespace zoravi

#include "moc_open_selection_dialog.cpp"
