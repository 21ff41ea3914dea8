// Paints the gallery's tiles: images with the view's icon size and their name in at most two lines; folders and other
// files as compact tiles with a smaller picture and their whole name wrapped below it; status badges and repeat-check
// frames. Edits names like its base.
#pragma once

#include "gallery/folder_filename_delegate.h"

#include <QCache>

namespace zoravi {

class FolderGalleryDelegate : public FolderFilenameDelegate {
    Q_OBJECT

public:
    struct WrappedName {
        QString text;  // lines joined by U+2028
        int height = 0;
    };

    explicit FolderGalleryDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static bool isCompactItem(const QModelIndex& index);
    WrappedName wrappedName(const QStyleOptionViewItem& option, const QModelIndex& index) const;
    // An image's name for a label `width` pixels wide: whole on one or two lines when it fits, else its start on the
    // first line and its end on the second with the middle of the rest elided. Names that differ near their end
    // (8位 and 16位, 带配置 and 无配置 before ".tif") stay apart.
    static QString imageLabel(const QString& name, const QFont& font, int width);

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    mutable QCache<QString, WrappedName> nameCache;
};

}  // namespace zoravi
