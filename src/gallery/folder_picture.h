// The folder picture: a drawn folder with the picture of one of its image files in a window on its front; and the
// system icon of a file, which this system does not offer.
#pragma once

#include "gallery/thumbnail_cache.h"

#include <QImage>
#include <QString>

namespace zoravi {

// Chooses the file to show (among the first image files listed within 250 ms and 512 entries; with fullDecode,
// failing those, the icon of one of its documents) and draws the folder; an empty entry when nothing gives a
// picture or the calling thread was asked to stop. A full decode that overruns the budget (when positive) passes
// over that file.
FolderThumbnailEntry composeFolderThumbnail(const QString& folder, bool fullDecode,
                                            std::chrono::milliseconds budget = {});

// Which documents of a folder are tried first for its picture: 0 links, programs and pages, 1 common documents
// and archives, 2 everything else.
int documentTypeRank(const QString& path);

// 112 x 110: the folder with child in its window, covering it (a file picture) or whole (an icon).
QImage drawFolderIcon(const QImage& child, bool iconChild);

// Always null: there is no shell icon service here, and asking a helper process per file would only cost time.
QImage readSystemIcon(const QString& path);

}  // namespace zoravi
