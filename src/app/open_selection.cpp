#include "app/open_selection.h"

#include "platform/path_identity.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QSet>

namespace zoravi {

QStringList existingFilesOnce(const QStringList& paths)
{
    QStringList files;
    QSet<QString> seen;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.isFile())
            continue;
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

}  // namespace zoravi
