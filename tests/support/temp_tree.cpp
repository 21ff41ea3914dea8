/*
 * Creates test files and folders on disk and stops at the first failure, leaving what was already
 * made in place.
 */
#include "support/temp_tree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

namespace zoravi::test {

bool writeFile(const QString& path, const QByteArray& content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    // WriteOnly truncates an existing file, so the new content replaces the old.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool makeTree(const QString& root, const QStringList& entries, const QByteArray& content)
{
    const QDir dir(root);
    for (const QString& entry : entries) {
        // Entries may come in any order, since writeFile makes missing parents: "a/b.txt" works
        // before "a/".
        const bool ok = entry.endsWith(QLatin1Char('/')) ? dir.mkpath(entry) : writeFile(dir.filePath(entry), content);
        if (!ok) {
            qWarning() << "cannot create" << dir.filePath(entry);
            return false;
        }
    }
    return true;
}

}  // namespace zoravi::test
