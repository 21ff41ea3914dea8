// Qt's widget file dialog driven through its child widgets as a user would: the list of entries, the names it
// shows, and picking several of them.
#pragma once

#include <QStringList>

class QFileDialog;
class QListView;
class QModelIndex;

namespace zoravi::test {

QListView* listView(QFileDialog* dialog);

// The index of a path in the dialog's views (through the dialog's proxy model, when it has one).
QModelIndex viewIndex(QFileDialog* dialog, const QString& path);

// Names the dialog's list shows, sorted (the model loads in the background).
QStringList listedNames(QFileDialog* dialog);

// Clicks the entries in the dialog's list, the later ones with Ctrl held, as a user picks several.
void selectEntries(QFileDialog* dialog, const QStringList& paths);

}  // namespace zoravi::test
