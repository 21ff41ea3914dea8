// The rules that keep received names and the paths the transfer code creates, opens or deletes inside the folder
// they belong in, and free of symbolic links anywhere on the way.
#pragma once

#include <QString>

namespace zoravi::transfer {

struct File;

// A usable name of one folder entry as it stands (Windows rules kept for the peers, plus what Linux needs:
// at most 255 UTF-8 bytes, no lone surrogate).
bool isSafeEntryName(const QString& name);
// A name a Windows peer may send: the Windows rules, at most 255 UTF-16 units. It may still need fitEntryName
// (and fitPath for a path) to be saved here.
bool isReceivableName(const QString& name);
// A name an entry on this computer may have (UTF-8, at most 255 bytes, no "/" or NUL, not "." or ".."): the names
// of the sender's own files, which may break the Windows rules.
bool isLocalEntryName(const QString& name);
// The name a local entry travels under: unchanged when it is safe, otherwise mapped as single file names are
// (safeName); empty when even the mapped form is unusable.
QString travelName(const QString& name);

// A received name shortened to what a Linux folder holds (255 UTF-8 bytes, minus `reserveBytes` for a number put
// in later): the part before the extension is cut by whole characters, the extension kept. Names that fit come
// back unchanged.
QString fitEntryName(const QString& name, int reserveBytes = 0);
// A received "/"-separated path of receivable names with every step fitted (fitEntryName); the same step always
// fits the same way, so the entries below a cut folder name stay below it.
QString fitPath(const QString& relative);

// The base, every folder above it and every step of relativePath ("/"-separated, each step a safe entry name)
// are free of symbolic links; a missing entry is no link. With createParents the folders on the way (all steps
// but the last) are created.
bool checkLinkFree(const QString& base, const QString& relativePath, bool createParents);

// Deletes <receive folder>/.zoravi-partial/<id>.folder, only when nothing in or above it is a link.
bool removePartialFolder(const QString& receiveFolder, const QString& id);

// Deletes the cached index files of a prepared folder source, only where they belong to the settings folder's
// transfer state of a user.
bool removeFolderSource(const File& source);

}  // namespace zoravi::transfer
