/*
 * Renames a file in place from an item of a view. The view asks for a line editor, which is filled
 * with the file name, and on commit the name is checked, the file renamed within its folder and
 * the success announced by a signal. The model is not written here: the receiver of the signal
 * updates the item, so a refused or failed rename leaves the shown name alone.
 */
#include "gallery/folder_filename_delegate.h"

#include "folders/file_items.h"
#include "gallery/file_actions.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace zoravi {

namespace {

// The base name without its last suffix, or everything when there is none (".hidden", "README") or the entry is
// a folder, whose dots are part of its name.
void selectBaseName(QLineEdit* editor, bool folder)
{
    const QString name = editor->text();
    const qsizetype dot = folder ? -1 : name.lastIndexOf(QLatin1Char('.'));
    // In "archive.tar.gz" the last dot is at 11, so "archive.tar" is selected. A dot at 0 does not
    // count as the start of a suffix.
    if (dot >= 1)
        editor->setSelection(0, int(dot));
    else
        editor->selectAll();
}

void warn(QWidget* editor, const QString& text)
{
    // With the editor gone, the box opens without a parent.
    QMessageBox::warning(editor ? editor->window() : nullptr, QStringLiteral("重命名失败"), text, QMessageBox::Ok);
}

}  // namespace

// Applies the Windows rules for characters and the final dot on any platform. Refusing both
// slashes also keeps the name from leading into another folder.
bool FolderFilenameDelegate::isValidFileName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.endsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringLiteral("\"<>:/\\|?*").contains(c))
            return false;
    }
    return true;
}

QWidget* FolderFilenameDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* editor = new QLineEdit(parent);
    editor->setObjectName(QStringLiteral("galleryFilenameEditor"));
    editor->setFrame(true);
    ui_theme::installThemeHook(editor, [editor] {
        const ui_theme::ThemeColors& colors = ui_theme::colors();
        QColor control = QColor::fromString(colors.control);
        // An opaque background keeps the item's own text from showing through.
        control.setAlpha(255);
        editor->setStyleSheet(QStringLiteral("QLineEdit { background:%1; color:%2; border:1px solid %3;"
                                             "border-radius:3px; padding:2px; }")
                                  .arg(control.name(), colors.text, colors.accentBorder));
    });
    return editor;
}

void FolderFilenameDelegate::setEditorData(QWidget* widget, const QModelIndex& index) const
{
    auto* editor = qobject_cast<QLineEdit*>(widget);
    if (!editor)
        return;
    editor->setText(QFileInfo(index.data(Qt::UserRole).toString()).fileName());
    const bool folder = index.data(IsDirectoryRole).toBool();
    selectBaseName(editor, folder);
    // The view selects the whole text when it shows the editor; select the base name again after that.
    QTimer::singleShot(0, editor, [editor, folder] { selectBaseName(editor, folder); });
}

void FolderFilenameDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                  const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    QStyledItemDelegate::initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
    QRect geometry(option.rect.left(), text.top(), std::max(text.width(), option.rect.width()),
                   editor->sizeHint().height());
    // Keeps the editor in sight at the lower edge: in a parent 600 high, an editor 24 high at 590
    // would end at 613 and is moved up to end at 600.
    if (editor->parentWidget() && geometry.bottom() > editor->parentWidget()->height())
        geometry.moveBottom(editor->parentWidget()->height());
    editor->setGeometry(geometry);
}

void FolderFilenameDelegate::setModelData(QWidget* widget, QAbstractItemModel*, const QModelIndex& index) const
{
    auto* editor = qobject_cast<QLineEdit*>(widget);
    if (!editor)
        return;
    const QString oldPath = index.data(Qt::UserRole).toString();
    const QString newName = editor->text().trimmed();
    const QFileInfo oldInfo(oldPath);
    // Surrounding spaces are already trimmed, so adding only those counts as no change.
    if (newName == oldInfo.fileName())
        return;
    if (!isValidFileName(newName)) {
        warn(editor, QStringLiteral("请输入有效的文件名。"));
        return;
    }
    const QString newPath = oldInfo.dir().absoluteFilePath(newName);
    QString error;
    // The editor may be gone once the box's own event loop returns.
    QPointer<QLineEdit> guard(editor);
    // The signal goes out only once the rename has reported success. The cast is needed because
    // this method is const and the signal is not.
    if (renameWithinFolder(oldPath, newPath, &error))
        emit const_cast<FolderFilenameDelegate*>(this)->fileRenamed(oldPath, newPath);
    else
        warn(guard, error);
}

}  // namespace zoravi

#include "moc_folder_filename_delegate.cpp"
