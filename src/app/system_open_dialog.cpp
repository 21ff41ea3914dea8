#include "app/system_open_dialog.h"

#include "ui_theme/file_dialog.h"

#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>

namespace zoravi {
namespace {

const char* const imageTypes = "常用图像 (*.tif *.tiff *.psd *.png *.jpg *.jpeg *.bmp *.webp *.ai *.eps *.jch)";
const char* const allTypes = "所有文件 (*)";

// The file dialog with the folder rule on its OK button. QFileDialog disables its own Open button while nothing is
// named, so the box carries an OK button of ours that stays enabled.
class FolderOrFilesDialog : public QFileDialog {
public:
    FolderOrFilesDialog(QWidget* parent, OpenSelection& answer)
        : QFileDialog(parent)
        , answer(answer)
    {
    }

    void accept() override
    {
        const auto* nameEdit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (nameEdit && nameEdit->text().trimmed().isEmpty()) {
            const QString folder = shownFolder(this);
            if (QFileInfo(folder).isDir()) {
                answer = { {}, folder };
                QDialog::accept();
                return;
            }
            QFileDialog::accept();
            return;
        }
        // Named files that all exist: the files among them, folders chosen with them dropped.
        const QStringList chosen = selectedFiles();
        const QStringList files = existingFilesOnce(chosen);
        const bool allExist =
            std::all_of(chosen.cbegin(), chosen.cend(), [](const QString& path) { return QFileInfo::exists(path); });
        if (!files.isEmpty() && allExist) {
            answer = { files, {} };
            QDialog::accept();
            return;
        }
        // A single folder is entered, a missing name is reported: the dialog's own handling.
        QFileDialog::accept();
        if (result() == QDialog::Accepted)
            answer = { existingFilesOnce(selectedFiles()), {} };
    }

private:
    OpenSelection& answer;
};

}  // namespace

SystemOpenDialog::SystemOpenDialog(QObject* owner, const QString& startFolder, bool sendMode)
    : QObject(owner)
    , owner(owner)
{
    auto* ownerWidget = qobject_cast<QWidget*>(owner);
    auto* created = new FolderOrFilesDialog(ownerWidget ? ownerWidget->window() : nullptr, answer);
    fileDialog = created;
    created->setOption(QFileDialog::DontUseNativeDialog);
    // An open dialog never changes files: no rename, delete or new folder from its list.
    created->setOption(QFileDialog::ReadOnly);
    created->setWindowTitle(sendMode ? QStringLiteral("添加文件或文件夹，确定后立即发送")
                                     : QStringLiteral("打开文件或文件夹"));
    created->setAcceptMode(QFileDialog::AcceptOpen);
    created->setFileMode(QFileDialog::ExistingFiles);
    created->setNameFilters(sendMode ? QStringList { QString::fromUtf8(allTypes) }
                                     : QStringList { QString::fromUtf8(imageTypes), QString::fromUtf8(allTypes) });
    created->setLabelText(QFileDialog::LookIn, QStringLiteral("位置"));
    created->setLabelText(QFileDialog::FileName, QStringLiteral("文件名"));
    created->setLabelText(QFileDialog::FileType, QStringLiteral("文件类型"));
    created->setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
    dressOpenDialog(created, sendMode ? QStringLiteral("添加并发送") : QStringLiteral("打开"),
                    QStringLiteral("systemOpenAccept"));
    if (sendMode) {
        // Confirming with nothing selected sends the folder shown; the dialog says so where it is pressed.
        auto* hint = new QLabel(QStringLiteral("选择文件可多选；发送文件夹请进入该文件夹，不选文件，点击添加并发送。"),
                                created);
        hint->setObjectName(QStringLiteral("systemOpenHint"));
        hint->setWordWrap(true);
        if (auto* grid = qobject_cast<QGridLayout*>(created->layout()))
            grid->addWidget(hint, grid->rowCount(), 0, 1, grid->columnCount());
    }

    setObjectName(QStringLiteral("systemOpenSelectionDialog"));
    setFolder(startFolder);
    if (owner)
        owner->installEventFilter(this);
}

SystemOpenDialog::~SystemOpenDialog()
{
    delete fileDialog.data();
}

QFileDialog* SystemOpenDialog::dialog() const
{
    return fileDialog;
}

void SystemOpenDialog::setFolder(const QString& path)
{
    // Never the process's working directory: the folder last used or the pictures folder when `path` is no folder.
    if (fileDialog)
        fileDialog->setDirectory(ui_theme::fileDialogStart(path));
}

OpenSelection SystemOpenDialog::exec()
{
    answer = {};
    if (!fileDialog)
        return {};
    // The owner may be destroyed while the dialog is up, and this object with it.
    const QPointer<SystemOpenDialog> alive(this);
    const int result = fileDialog->exec();
    if (!alive || result != QDialog::Accepted)
        return {};
    return answer;
}

OpenSelection SystemOpenDialog::getSelection(QObject* owner, const QString& startFolder)
{
    const QPointer<SystemOpenDialog> dialog = new SystemOpenDialog(owner, startFolder, false);
    const OpenSelection selection = dialog->exec();
    delete dialog.data();
    return selection;
}

void SystemOpenDialog::cancel()
{
    answer = {};
    if (fileDialog && fileDialog->isVisible())
        fileDialog->reject();
}

bool SystemOpenDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == owner && (event->type() == QEvent::Hide || event->type() == QEvent::Close))
        cancel();
    return QObject::eventFilter(watched, event);
}

}  // namespace zoravi

#include "moc_system_open_dialog.cpp"
