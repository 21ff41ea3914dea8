// The gallery's operations on files: to the trash, shown in the file manager, opened in Photoshop, put on the
// clipboard (or into a drag) as a copy or a cut, renamed inside their folder. Synchronous; failures come back as
// false with a Chinese text where the caller shows one.
#pragma once

#include <QString>
#include <QStringList>

class QMimeData;

namespace zoravi {

// True when the file or folder is no longer at path because it went to the trash (or vanished meanwhile); never
// deletes permanently.
bool moveToRecycleBin(const QString& path, QString* error);

// Shows the file selected in the desktop's file manager (D-Bus FileManager1), else opens its folder.
bool revealInExplorer(const QString& path);

// Whether handing the file to the desktop would start a program: the executable bit, a script (a "#!" line or a
// script type) or a launcher (.desktop), and the executable formats the desktop hands to a runner (.exe, .jar, ...).
bool isRunnableFile(const QString& path);

// Opens a file with the desktop's handler for its type, as a double-click on a file that is no image does. A
// runnable file is never handed over that way: its folder is shown instead, with the file selected.
bool openOutside(const QString& path);

// Starts Photoshop with the file when an installed desktop entry names it.
bool openInPhotoshop(const QString& path);
// The command of that entry (program first, file placeholders removed), found once per process; empty when none.
QStringList findPhotoshop();

// File URLs plus the drop-effect value (1 copy, 2 cut) and the Linux desktops' copied-files formats.
QMimeData* fileListMimeData(const QStringList& paths, bool cut);
void copyFilesToClipboard(const QStringList& paths, bool cut);

// Renames a file or folder inside its own folder, never replacing another entry.
bool renameWithinFolder(const QString& oldPath, const QString& newPath, QString* error);

}  // namespace zoravi
