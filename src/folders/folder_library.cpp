/*
 * Keeps the recently opened locations and the saved folders, stores them in an INI file and offers
 * both in a popup menu under a button. The lists are loaded once in the constructor and from then
 * on are the working copy: each change queues a save of both, and the menu is rebuilt from them
 * whenever it is about to show. Paths are normalized on the way in, so plain string comparison
 * finds duplicates and entries to remove.
 */
#include "folders/folder_library.h"

#include "ui_theme/file_dialog.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QWidgetAction>

#include <algorithm>

namespace zoravi {

namespace {

constexpr int maxRecent = 2;

// The explicit path wins, then the environment variable, then the user's default INI file. The
// parent owns the returned object.
QSettings* openSettings(const QString& settingsPath, QObject* parent)
{
    QString path = settingsPath;
    if (path.isEmpty())
        path = qEnvironmentVariable("ZORAVI_FOLDER_LIBRARY_SETTINGS");
    if (!path.isEmpty())
        return new QSettings(path, QSettings::IniFormat, parent);
    return new QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("KorvexZoravi"),
                         QStringLiteral("KorvexZoravi"), parent);
}

// A location as the file holds it, in its stored form; empty when it names none the program could have stored: a
// relative path (resolved against the working folder, or as a Qt resource after a leading ':'), or one holding a NUL,
// which no path can (the file system would see the shorter path before it).
QString storedLocation(const QString& raw)
{
    if (!raw.startsWith(QLatin1Char('/')) || raw.contains(QChar(u'\0')))
        return QString();
    return normalizedLocationPath(raw);
}

// The indexes of the array (opened by beginReadArray with its stated size) that the file holds entries for, in
// order. The size alone may say two billion: stepping through the missing entries would hold up start-up for hours.
QList<int> storedIndexes(const QSettings& settings, int size)
{
    QList<int> indexes;
    for (const QString& group : settings.childGroups()) {
        bool ok = false;
        // QSettings numbers array groups from 1 but setArrayIndex() counts from 0. With size 3 and
        // groups "1", "3" and "7" the result is 0 and 2. The comparison with the printed number
        // turns away spellings such as "01", which setArrayIndex() would never address.
        const int number = group.toInt(&ok);
        if (ok && number >= 1 && number <= size && group == QString::number(number))
            indexes.append(number - 1);
    }
    // Group names need not come in numeric order: as text, "10" sorts before "2".
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

}  // namespace

FolderLibrary::FolderLibrary(QAbstractButton* menuButton, QMainWindow* window, OpenCallback open,
                             const QString& settingsPath, QObject* parent)
    : QObject(parent), menuButton(menuButton), window(window), open(std::move(open))
{
    settings = openSettings(settingsPath, this);
    load();
    // Without a button the lists still load and save; menu stays null and rebuildMenu() returns at
    // once.
    if (!menuButton)
        return;

    menu = new QMenu(menuButton);
    menu->setObjectName(QStringLiteral("recentLocationsMenu"));
    // An open popup receives mouse presses made outside it, so the press on the button is caught
    // here and not at the button.
    menu->installEventFilter(this);
    connect(menu, &QMenu::aboutToShow, this, [this] {
        // eventFilter() may have switched replay off at the last closing; each opening starts with
        // it on again.
        menu->setAttribute(Qt::WA_NoMouseReplay, false);
        rebuildMenu();
    });
    connect(menuButton, &QAbstractButton::clicked, this, [this] {
        if (menu->isVisible())
            menu->hide();
        else
            menu->popup(this->menuButton->mapToGlobal(QPoint(0, this->menuButton->height())));
    });
    rebuildMenu();
}

// scheduleSave() only queues the write, so the queue is waited for before the object goes.
FolderLibrary::~FolderLibrary()
{
    waitForLocationSaves();
}

QString FolderLibrary::settingsFileName() const
{
    return settings->fileName();
}

void FolderLibrary::load()
{
    // A save still queued for this file is newer than what the file holds, so its lists are taken
    // and the file is not read.
    if (const auto pending = pendingLocationSave(settings->fileName())) {
        recent = pending->recent;
        folders = pending->folders;
        return;
    }
    const int recentCount = settings->beginReadArray(QStringLiteral("folderLibrary/recent"));
    for (const int i : storedIndexes(*settings, recentCount)) {
        // Counts accepted entries only: skipped ones leave room for later ones. From "x", "/a",
        // "/a", "/b" the list becomes /a, /b.
        if (recent.size() >= maxRecent)
            break;
        settings->setArrayIndex(i);
        const QString path = storedLocation(settings->value(QStringLiteral("path")).toString());
        if (path.isEmpty())
            continue;
        const bool known = std::any_of(recent.cbegin(), recent.cend(),
                                       [&](const RecentLocation& entry) { return entry.path == path; });
        if (!known)
            recent.append({ path, settings->value(QStringLiteral("isFolder"), false).toBool() });
    }
    settings->endArray();

    const int folderCount = settings->beginReadArray(QStringLiteral("folderLibrary/folders"));
    for (const int i : storedIndexes(*settings, folderCount)) {
        settings->setArrayIndex(i);
        const QString path = storedLocation(settings->value(QStringLiteral("path")).toString());
        if (path.isEmpty())
            continue;
        // Saved folders keep their stored order and, unlike the recent ones, have no upper limit.
        if (!folders.contains(path))
            folders.append(path);
    }
    settings->endArray();
}

void FolderLibrary::addRecent(const QString& rawPath, bool isFolder)
{
    if (rawPath.trimmed().isEmpty())
        return;
    const QString path = normalizedLocationPath(rawPath);
    // Reopening the newest location changes nothing, so no save is queued. A different isFolder
    // goes on and replaces the entry, as a path may have turned from file into folder.
    if (!recent.isEmpty() && recent.first().isFolder == isFolder && recent.first().path == path)
        return;
    // Removing the old entry first keeps each path unique. With A, B stored, adding B gives B, A,
    // while adding C gives C, A and drops B.
    recent.removeIf([&](const RecentLocation& entry) { return entry.path == path; });
    recent.prepend({ path, isFolder });
    while (recent.size() > maxRecent)
        recent.removeLast();
    scheduleSave();
}

bool FolderLibrary::removeRecent(const QString& rawPath)
{
    // Normalized like the stored paths, otherwise another spelling of the same location would not
    // match.
    const QString path = normalizedLocationPath(rawPath);
    for (qsizetype i = 0; i < recent.size(); ++i) {
        if (recent.at(i).path == path) {
            recent.removeAt(i);
            scheduleSave();
            return true;
        }
    }
    return false;
}

bool FolderLibrary::addSavedFolder(const QString& rawPath)
{
    // Only an existing folder is accepted. One already saved keeps its place and still returns
    // true, so false means the path was not usable.
    if (rawPath.isEmpty() || !QFileInfo(rawPath).isDir())
        return false;
    const QString path = normalizedLocationPath(rawPath);
    if (!folders.contains(path)) {
        folders.prepend(path);
        scheduleSave();
    }
    return true;
}

bool FolderLibrary::removeSavedFolder(const QString& rawPath)
{
    if (!folders.removeOne(normalizedLocationPath(rawPath)))
        return false;
    scheduleSave();
    return true;
}

void FolderLibrary::scheduleSave()
{
    // Both lists go with every request, so a change to one carries the other along. The file name
    // is the key load() uses to look for a pending save.
    queueLocationSave(settings->fileName(), recent, folders);
}

void FolderLibrary::rebuildMenu()
{
    if (!menu)
        return;
    // Deletes the actions the menu owns together with their row widgets, so no pointer to a row
    // may be kept across a rebuild.
    menu->clear();
    menu->addSection(QStringLiteral("最近打开"));
    if (recent.isEmpty()) {
        menu->addAction(QStringLiteral("暂无最近记录"))->setEnabled(false);
    } else {
        for (int i = 0; i < recent.size(); ++i)
            addLocationRow(recent.at(i), i + 1, false);
    }
    if (!folders.isEmpty()) {
        menu->addSection(QStringLiteral("保存的路径"));
        for (int i = 0; i < folders.size(); ++i)
            addLocationRow({ folders.at(i), true }, i + 1, true);
    }
    menu->addSeparator();
    // clear() removed this action too, so it is created and connected anew each time.
    connect(menu->addAction(QStringLiteral("保存文件夹路径...")), &QAction::triggered, this,
            &FolderLibrary::chooseSavedFolder);
}

void FolderLibrary::addLocationRow(const RecentLocation& entry, int number, bool saved)
{
    auto* row = new QWidget(menu);
    row->setObjectName(QStringLiteral("recentLocationRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(4);

    // The number shows only on recent rows; saved ones carry a fixed prefix instead.
    const QString prefix = saved ? QStringLiteral("保存：") : QStringLiteral("%1. ").arg(number);
    auto* openButton = new QToolButton(row);
    openButton->setObjectName(QStringLiteral("recentLocationOpen"));
    openButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    openButton->setText(prefix
                        + openButton->fontMetrics().elidedText(QDir::toNativeSeparators(entry.path), Qt::ElideMiddle,
                                                               440));
    openButton->setToolTip(entry.path);
    openButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    openButton->setMinimumWidth(300);
    // Checked when the row is built, so a location that is gone appears greyed out but can still
    // be removed with the X button.
    openButton->setEnabled(QFileInfo::exists(entry.path));
    // The lambdas need their own copy: entry may refer to a temporary or to a list element that is
    // gone by the time of the click.
    const QString path = entry.path;
    connect(openButton, &QToolButton::clicked, this, [this, path] {
        menu->close();
        openLocation(path);
    });

    auto* removeButton = new QToolButton(row);
    removeButton->setObjectName(QStringLiteral("recentLocationRemove"));
    removeButton->setText(QStringLiteral("X"));
    removeButton->setToolTip(saved ? QStringLiteral("删除已保存路径") : QStringLiteral("从最近记录中删除"));
    removeButton->setAccessibleName(QStringLiteral("删除路径"));
    removeButton->setFixedSize(26, 26);
    connect(removeButton, &QToolButton::clicked, this, [this, path, saved] {
        menu->close();
        if (saved)
            removeSavedFolder(path);
        else
            removeRecent(path);
        // Rebuilding deletes the row holding the button whose click is being handled, so it waits
        // until control is back in the event loop.
        QTimer::singleShot(0, this, &FolderLibrary::rebuildMenu);
    });

    layout->addWidget(openButton, 1);
    layout->addWidget(removeButton, 0);
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(row);
    menu->addAction(action);
}

void FolderLibrary::openLocation(const QString& path)
{
    // Looked at again, because the location may have vanished since the menu was built.
    const QFileInfo info(path);
    if (info.exists()) {
        if (open)
            open(path, info.isDir());
        return;
    }
    QMessageBox::warning(window, QStringLiteral("位置不存在"), QStringLiteral("该文件或文件夹已不存在。"),
                         QMessageBox::Ok, QMessageBox::NoButton);
}

void FolderLibrary::chooseSavedFolder()
{
    const QString path = ui_theme::existingFolder(window, QStringLiteral("保存文件夹路径"));
    // An empty path adds nothing and brings no warning.
    if (!path.isEmpty() && !addSavedFolder(path)) {
        QMessageBox::warning(window, QStringLiteral("无法添加"), QStringLiteral("请选择有效的文件夹。"),
                             QMessageBox::Ok, QMessageBox::NoButton);
    }
}

bool FolderLibrary::eventFilter(QObject* watched, QEvent* event)
{
    // A press on the button while the menu is open only closes the menu; replayed, it would reopen it.
    // Found by casting what is watched: a menu being destroyed is no longer a QMenu and is left alone.
    auto* pressedMenu = event->type() == QEvent::MouseButtonPress ? qobject_cast<QMenu*>(watched) : nullptr;
    if (pressedMenu && pressedMenu == menu.get() && pressedMenu->isVisible() && menuButton) {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton) {
            // The press is reported to the menu, so its global position is translated to tell
            // whether it lies on the button.
            const QPoint local = menuButton->mapFromGlobal(press->globalPosition().toPoint());
            if (menuButton->rect().contains(local)) {
                // Set before hiding, so that it already holds when the popup closes. Presses
                // elsewhere take the normal route below.
                pressedMenu->setAttribute(Qt::WA_NoMouseReplay, true);
                pressedMenu->hide();
                event->accept();
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace zoravi

#include "moc_folder_library.cpp"
