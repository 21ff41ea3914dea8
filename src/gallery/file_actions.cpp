#include "gallery/file_actions.h"

#include "platform/no_replace_move.h"
#include "platform/same_entry.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QMimeDatabase>
#include <QProcess>
#include <QRandomGenerator>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QtEndian>

#include <cerrno>

namespace zoravi {

namespace {

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Splits a desktop entry's Exec value into arguments (double quotes with backslash escapes, blanks between) and
// drops the field codes, which name the files to open.
QStringList execArguments(const QString& exec)
{
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool started = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
                current.append(exec.at(++i));
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                current.append(c);
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            started = true;
        } else if (c.isSpace()) {
            if (started)
                arguments.append(current);
            current.clear();
            started = false;
        } else {
            current.append(c);
            started = true;
        }
    }
    if (started)
        arguments.append(current);
    QStringList result;
    for (const QString& argument : std::as_const(arguments)) {
        if (argument.size() == 2 && argument.at(0) == QLatin1Char('%'))
            continue;  // %f %F %u %U %i %c %k and the like
        result.append(argument);
    }
    return result;
}

// The keys of a desktop entry's main group. (QSettings would take commas and quotes in values for list syntax.)
QHash<QString, QString> desktopEntry(const QString& fileName)
{
    QHash<QString, QString> keys;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > 1024 * 1024)
        return keys;
    bool inEntry = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (inEntry && equals > 0)
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return keys;
}

QStringList searchPhotoshop()
{
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        const QDir dir(folder);
        for (const QString& name : dir.entryList({ QStringLiteral("*.desktop") }, QDir::Files, QDir::Name)) {
            const QHash<QString, QString> entry = desktopEntry(dir.filePath(name));
            const QString exec = entry.value(QStringLiteral("Exec"));
            if (!entry.value(QStringLiteral("Name")).contains(QLatin1String("photoshop"), Qt::CaseInsensitive)
                && !exec.contains(QLatin1String("photoshop"), Qt::CaseInsensitive))
                continue;
            const QStringList command = execArguments(exec);
            if (!command.isEmpty() && !QStandardPaths::findExecutable(command.first()).isEmpty())
                return command;
        }
    }
    return {};
}

// Where a trashed file must land: <data home>/Trash/files/<name>, or files/<name> in a ".Trash-<uid>" or
// ".Trash/<uid>" folder at the top of its mount. (Qt 6.4 puts the file into "./files" below the current folder
// when it cannot create the home trash.)
bool isTrashLocation(const QString& pathInTrash)
{
    const QFileInfo info(pathInTrash);
    if (pathInTrash.isEmpty() || info.isRelative())
        return false;
    const QString path = QDir::cleanPath(info.absoluteFilePath());
    const QString home = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    if (!home.isEmpty() && path.startsWith(home + QLatin1String("/Trash/files/")))
        return true;
    static const QRegularExpression topTrash(QStringLiteral("/(\\.Trash-\\d+|\\.Trash/\\d+)/files/[^/]+$"));
    return topTrash.match(path).hasMatch();
}

// Puts a file that went somewhere else back where it was, with the record Qt wrote beside it.
void undoStrayTrash(const QString& stray, const QString& original)
{
    if (platform::moveFileNoReplace(stray, original) != platform::NoReplaceMove::Moved)
        return;
    const QFileInfo info(stray);
    QDir files = info.absoluteDir();
    QDir top = files;
    if (files.dirName() != QLatin1String("files") || !top.cdUp())
        return;
    QFile::remove(top.filePath(QStringLiteral("info/") + info.fileName() + QLatin1String(".trashinfo")));
    top.rmdir(QStringLiteral("info"));
    top.rmdir(QStringLiteral("files"));
}

}  // namespace

bool moveToRecycleBin(const QString& path, QString* error)
{
    if (!QFileInfo::exists(path)) {
        setError(error, QStringLiteral("文件不存在或已被移动"));
        return false;
    }
    QString pathInTrash;
    if (QFile::moveToTrash(path, &pathInTrash)) {
        if (isTrashLocation(pathInTrash))
            return true;
        undoStrayTrash(pathInTrash, QFileInfo(path).absoluteFilePath());
        setError(error, QStringLiteral("无法移到回收站：回收站不可用"));
        return false;
    }
    if (!QFileInfo::exists(path))
        return true;
    setError(error, QStringLiteral("无法移到回收站：回收站不可用"));
    return false;
}

bool revealInExplorer(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    // The file manager is told without waiting for its answer: a busy one must not freeze the window.
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service).value()) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           service, QStringLiteral("ShowItems"));
        call << QStringList(QUrl::fromLocalFile(info.absoluteFilePath()).toString()) << QString();
        if (bus.send(call))
            return true;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
}

bool isRunnableFile(const QString& path)
{
    const QFileInfo info(path);
    // Pipes and devices are never opened (a read could block); a folder is browsed, not run.
    if (!info.isFile())
        return false;
    if (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther))
        return true;
    QFile file(info.absoluteFilePath());
    if (file.open(QIODevice::ReadOnly) && file.read(2) == "#!")
        return true;
    // Types the desktop hands to an interpreter, a runner or an installer rather than to a viewer.
    static const char* const runnableTypes[] = {
        "application/x-desktop",        "application/x-executable",  "application/x-sharedlib",
        "application/x-shellscript",    "application/x-perl",        "application/x-ruby",
        "text/x-python",                "text/x-python3",            "application/x-ms-dos-executable",
        "application/x-msdownload",     "application/x-msi",         "application/java-archive",
        "application/x-java-jnlp-file", "application/vnd.debian.binary-package",
        "application/x-rpm",            "application/vnd.appimage",
    };
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
    for (const char* runnable : runnableTypes) {
        if (type.inherits(QLatin1String(runnable)))
            return true;
    }
    return false;
}

bool openOutside(const QString& path)
{
    if (isRunnableFile(path))
        return revealInExplorer(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QStringList findPhotoshop()
{
    static const QStringList command = searchPhotoshop();
    return command;
}

bool openInPhotoshop(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    QStringList command = findPhotoshop();
    if (command.isEmpty())
        return false;
    const QString program = QStandardPaths::findExecutable(command.takeFirst());
    return QProcess::startDetached(program, command << info.absoluteFilePath(), QString());
}

QMimeData* fileListMimeData(const QStringList& paths, bool cut)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    QByteArray gnome = cut ? QByteArray("cut") : QByteArray("copy");
    for (const QString& path : paths) {
        const QUrl url = QUrl::fromLocalFile(path);
        urls.append(url);
        gnome += '\n' + url.toEncoded();
    }
    data->setUrls(urls);
    QByteArray effect(4, '\0');
    qToLittleEndian<quint32>(cut ? 2 : 1, effect.data());
    data->setData(QStringLiteral("application/x-qt-windows-mime;value=\"Preferred DropEffect\""), effect);
    data->setData(QStringLiteral("x-special/gnome-copied-files"), gnome);
    if (cut)
        data->setData(QStringLiteral("application/x-kde-cutselection"), QByteArray("1"));
    return data;
}

void copyFilesToClipboard(const QStringList& paths, bool cut)
{
    if (paths.isEmpty())
        return;
    QGuiApplication::clipboard()->setMimeData(fileListMimeData(paths, cut), QClipboard::Clipboard);
}

namespace {

// The entry goes to a free temporary name in its folder and from there to the new spelling, each step refusing to
// replace anything; when the second step fails the entry returns to its old name.
bool renameThroughTemporaryName(const QString& oldPath, const QString& newPath, QString* error)
{
    const QFileInfo oldInfo(oldPath);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString temporary = oldInfo.absolutePath() + QStringLiteral("/.") + oldInfo.fileName()
            + QStringLiteral(".rename-") + QString::number(QRandomGenerator::global()->generate(), 36);
        const platform::NoReplaceMove away = platform::moveFileNoReplace(oldPath, temporary);
        if (away == platform::NoReplaceMove::TargetExists)
            continue;
        if (away != platform::NoReplaceMove::Moved)
            break;
        const platform::NoReplaceMove back = platform::moveFileNoReplace(temporary, newPath);
        if (back == platform::NoReplaceMove::Moved)
            return true;
        const int code = errno;
        platform::moveFileNoReplace(temporary, oldPath);
        setError(error, back == platform::NoReplaceMove::TargetExists ? QStringLiteral("同名文件已经存在")
                                                                      : qt_error_string(code));
        return false;
    }
    setError(error, qt_error_string(errno));
    return false;
}

}  // namespace

bool renameWithinFolder(const QString& oldPath, const QString& newPath, QString* error)
{
    const QFileInfo oldInfo(oldPath);
    const QFileInfo newInfo(newPath);
    if (!oldInfo.exists()) {
        setError(error, QStringLiteral("原文件不存在"));
        return false;
    }
    if (oldInfo.absolutePath() != newInfo.absolutePath()) {
        setError(error, QStringLiteral("只能在当前文件夹内重命名"));
        return false;
    }
    if (oldInfo.absoluteFilePath() == newInfo.absoluteFilePath())
        return true;
    // Refused by the file system when the name is taken, also by a file that appeared a moment ago.
    switch (platform::moveFileNoReplace(oldInfo.absoluteFilePath(), newInfo.absoluteFilePath())) {
    case platform::NoReplaceMove::Moved:
        return true;
    case platform::NoReplaceMove::TargetExists:
        // A case-insensitive volume finds the old entry under the new spelling: a change of letter case only.
        if (platform::isSameEntry(oldInfo.absoluteFilePath(), newInfo.absoluteFilePath()))
            return renameThroughTemporaryName(oldInfo.absoluteFilePath(), newInfo.absoluteFilePath(), error);
        setError(error, QStringLiteral("同名文件已经存在"));
        return false;
    case platform::NoReplaceMove::Failed:
        break;
    }
    const int code = errno;
    setError(error, qt_error_string(code));
    return false;
}

}  // namespace zoravi
