// Opening a folder of results or received files in the desktop's file manager, with a word to the user when none
// answers (the transfer page and the cloud task list).
#pragma once

#include <QString>

class QWidget;

namespace zoravi {

// Hands the folder to the desktop; when nothing takes it, says so in a message box over the parent's window (not
// waiting for it, so rows refreshed meanwhile may go) and returns false.
bool openFolderOrSay(QWidget* parent, const QString& folder);

}  // namespace zoravi
