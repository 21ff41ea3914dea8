// Opening a folder of the transfer page in the desktop's file manager, with a word to the user when none answers.
#pragma once

#include <QString>

class QWidget;

namespace zoravi::transfer {

// Hands the folder to the desktop; when nothing takes it, says so in a message box over the parent's window (not
// waiting for it, so rows refreshed meanwhile may go) and returns false.
bool openFolder(QWidget* parent, const QString& folder);

}  // namespace zoravi::transfer
