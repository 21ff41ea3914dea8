// The answer of the open dialogs: several files, or one folder when no file was chosen; both empty when the user
// chose nothing.
#pragma once

#include <QString>
#include <QStringList>

class QFileDialog;
class QPushButton;

namespace zoravi {

struct OpenSelection {
    QStringList files;  // absolute, '/' separators, each path once
    QString folder;     // set only when files is empty

    bool isEmpty() const { return files.isEmpty() && folder.isEmpty(); }
};

// The existing regular files among paths, made absolute, in order, each path once. Folders and missing paths are
// skipped.
QStringList existingFilesOnce(const QStringList& paths);

// The absolute path of the folder a widget-based file dialog shows; empty while it shows the computer view, which
// is no folder (QFileDialog::directory() then answers the process's working directory).
QString shownFolder(const QFileDialog* dialog);

// What both open dialogs share: our accept button in place of QFileDialog's own Open button (which the dialog
// disables while nothing is named, and which a relayout of the button box would show again if it were only
// hidden), the dialog's size, and the look of every file dialog of the program.
QPushButton* dressOpenDialog(QFileDialog* dialog, const QString& acceptText, const QString& acceptName);

}  // namespace zoravi
