// The recent locations (the two newest files or folders opened through the open command) and the saved folders,
// kept in an INI file written off the GUI thread, and the menu behind the toolbar's recent-locations button.
#pragma once

#include "folders/location_save_queue.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

#include <QAbstractButton>
#include <QMainWindow>
#include <QMenu>

class QSettings;

namespace zoravi {

class FolderLibrary : public QObject {
    Q_OBJECT

public:
    using RecentLocation = zoravi::RecentLocation;
    using OpenCallback = std::function<void(const QString& path, bool isDirectory)>;

    // An empty settingsPath means ZORAVI_FOLDER_LIBRARY_SETTINGS, else the per-user INI file of the program.
    // Without a menu button there is no menu.
    FolderLibrary(QAbstractButton* menuButton, QMainWindow* window, OpenCallback open,
                  const QString& settingsPath = QString(), QObject* parent = nullptr);
    ~FolderLibrary() override;

    void addRecentFile(const QString& path) { addRecent(path, false); }
    void addRecentFolder(const QString& path) { addRecent(path, true); }
    void addRecent(const QString& path, bool isFolder);
    bool removeRecent(const QString& path);
    // True when the path is an existing folder, whether newly saved or saved before.
    bool addSavedFolder(const QString& path);
    bool removeSavedFolder(const QString& path);

    const QList<RecentLocation>& recentLocations() const { return recent; }
    const QStringList& savedFolders() const { return folders; }
    QString settingsFileName() const;
    QMenu* locationsMenu() const { return menu; }

    // Opens through the callback, or warns that the location is gone.
    void openLocation(const QString& path);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void load();
    void scheduleSave();
    void rebuildMenu();
    void addLocationRow(const RecentLocation& entry, int number, bool saved);
    void chooseSavedFolder();

    QPointer<QAbstractButton> menuButton;
    QPointer<QMainWindow> window;
    QPointer<QMenu> menu;  // a child of the button, which may go first
    QSettings* settings = nullptr;
    OpenCallback open;
    QList<RecentLocation> recent;
    QStringList folders;
};

}  // namespace zoravi
