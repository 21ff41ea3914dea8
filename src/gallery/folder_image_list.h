// The icon list of the file-list dock: drags its selected files to other programs as a de-duplicated
// "text/uri-list" (with the copy drop effect). A right press leaves the current item alone: making an item current
// opens it, and a right click only asks for the context menu.
#pragma once

#include <QListWidget>

namespace zoravi {

class FolderImageList : public QListWidget {
    Q_OBJECT

public:
    explicit FolderImageList(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;
};

}  // namespace zoravi
