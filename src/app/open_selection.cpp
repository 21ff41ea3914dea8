#include "app/open_selection.h"

#include "platform/file_identity.h"
#include "platform/path_identity.h"
#include "ui_theme/file_dialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QPushButton>
#include <QSet>
#include <QSplitter>
#include <QToolButton>

namespace zoravi {
namespace {

constexpr int dialogWidth = 840;
constexpr int dialogHeight = 560;

// Room for the places of the sidebar ("计算机", the home folder, ...) beside the list.
constexpr int sidebarWidth = 170;

}  // namespace

QStringList existingFilesOnce(const QStringList& paths)
{
    QStringList files;
    QSet<QString> seen;
    for (const QString& path : paths) {
        // Through the name codec: Qt's own check cannot find a name that is not UTF-8.
        const auto identity = platform::fileIdentity(path);
        if (!identity || !identity->regularFile)
            continue;
        const QFileInfo info(path);
        const QString absolute = info.absoluteFilePath();
        const QString key = platform::pathKey(absolute);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        files.append(absolute);
    }
    return files;
}

QString shownFolder(const QFileDialog* dialog)
{
    const auto* model = dialog->findChild<const QFileSystemModel*>();
    if (model && model->rootPath().isEmpty())
        return QString();
    return dialog->directory().absolutePath();
}

QPushButton* dressOpenDialog(QFileDialog* dialog, const QString& acceptText, const QString& acceptName)
{
    QPushButton* accept = nullptr;
    if (auto* box = dialog->findChild<QDialogButtonBox*>()) {
        // Taken out of the box, not hidden: the box shows every button it holds whenever it lays itself out again.
        if (QPushButton* standard = box->button(QDialogButtonBox::Open)) {
            box->removeButton(standard);
            standard->setParent(dialog);
            standard->hide();
        }
        accept = box->addButton(acceptText, QDialogButtonBox::AcceptRole);
        accept->setObjectName(acceptName);
        accept->setMinimumHeight(34);
        accept->setDefault(true);
    }
    for (auto* button : dialog->findChildren<QToolButton*>())
        button->setIconSize(QSize(16, 16));
    ui_theme::dressFileDialog(dialog);
    const QSize size = ui_theme::dialogSizeForScreen(QSize(dialogWidth, dialogHeight),
                                                     dialog->parentWidget() ? dialog->parentWidget() : dialog);
    dialog->resize(size);
    if (auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter")))
        splitter->setSizes({ sidebarWidth, size.width() - sidebarWidth });
    return accept;
}

}  // namespace zoravi
