// The large gallery twin of the file-list dock (same model, same selection): drags its selected files and draws
// per-file status badges that other workspaces put on it.
#pragma once

#include <QColor>
#include <QHash>
#include <QListView>

namespace zoravi {

class FolderGalleryView : public QListView {
    Q_OBJECT

public:
    struct FileMark {
        QString text;  // empty: no badge
        QColor color;  // outline and text
    };

    explicit FolderGalleryView(QWidget* parent = nullptr);

    // Keys are paths normalised as markKey does. Repaints only when the marks changed.
    void setFileMarks(const QHash<QString, FileMark>& marks);
    FileMark fileMark(const QString& path) const;
    static QString markKey(const QString& path);

protected:
    void startDrag(Qt::DropActions supportedActions) override;

private:
    QHash<QString, FileMark> marks;
};

}  // namespace zoravi
