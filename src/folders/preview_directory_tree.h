// The folder tree of the workflow dock: "我的电脑" with the desktop and the drives, and below them the folders of
// the disk, listed through FolderScan the first time an item is expanded and inserted 64 per turn of the event
// loop. It follows the folder the dock shows, creating the chain of items down to it on demand.
#pragma once

#include "folders/computer_entry.h"

#include <QHash>
#include <QPersistentModelIndex>
#include <QStringList>
#include <QTreeWidget>

#include <memory>

namespace zoravi {

class FolderScan;

class PreviewDirectoryTree : public QTreeWidget {
    Q_OBJECT

public:
    enum Role {
        PathRole = Qt::UserRole,
        ComputerRole = Qt::UserRole + 2,
        LocationRole = Qt::UserRole + 3,
        RequestRole = Qt::UserRole + 4,
        LoadedRole = Qt::UserRole + 5,
        LoadingRole = Qt::UserRole + 6,
        CollapsedRole = Qt::UserRole + 7,
    };

    // An empty roots list means computerEntries(). The scan is not owned.
    PreviewDirectoryTree(FolderScan* scan, QWidget* parent = nullptr, QList<ComputerEntry> roots = {});
    ~PreviewDirectoryTree() override;

    void showComputer();
    void selectPath(const QString& path);
    // Shows a listing the caller already has for the path.
    void showDirectory(const QString& path, const QStringList& directories);
    // Never null: creates the items on the way.
    QTreeWidgetItem* ensurePathItem(const QString& path, bool select);
    void load(QTreeWidgetItem* item);

signals:
    void computerRequested();
    void locationRequested(QString path);
    void directoryRequested(QString path);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Batch {
        QPersistentModelIndex index;
        QHash<QString, QTreeWidgetItem*> existing;
        QStringList directories;
        quint64 request = 0;
        int next = 0;
    };

    void ensureComputerRoot();
    QTreeWidgetItem* childForPath(QTreeWidgetItem* parent, const QString& path);
    QTreeWidgetItem* makeFolderItem(const QString& path);
    void applyListing(QTreeWidgetItem* item, const QStringList& directories);
    void insertBatch(const std::shared_ptr<Batch>& batch);
    void activateItem(QTreeWidgetItem* item);

    FolderScan* scan = nullptr;
    QList<ComputerEntry> roots;
    quint64 requestCounter = 0;
    bool pressedOnItem = true;
};

}  // namespace zoravi
