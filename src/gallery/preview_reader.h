// How the gallery's preview and comparison dialogs read a file in the background: the program's one preview
// decoder, without progress bands. A test hands in a reader of its own (one that holds a read back, say).
#pragma once

#include "imaging/load_preview.h"
#include "imaging/preview.h"

#include <QString>

#include <functional>

namespace zoravi {

using PreviewReader = std::function<Preview(const QString& path)>;

inline Preview readPreview(const QString& path)
{
    return loadPreview(path, {});
}

}  // namespace zoravi
