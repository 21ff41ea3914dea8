// Edits a file's or folder's name in place in the dock's list and the gallery: selects the base name, checks the new
// name, renames the entry on disk inside its folder and reports it; the owner updates the item.
#pragma once

#include <QStyledItemDelegate>

namespace zoravi {

class FolderFilenameDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // A name the file system and the user can live with: not empty, not "." or "..", no control characters,
    // none of " < > : / \ | ? *, not ending with ".".
    static bool isValidFileName(const QString& name);

signals:
    void fileRenamed(QString oldFilename, QString newFilename);
};

}  // namespace zoravi
