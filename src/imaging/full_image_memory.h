// The memory behind a full-resolution image that a canvas paints detail from. When that memory is a mapping of the
// image file itself, another program may shorten the file under it: the canvas asks before and after painting, and
// maps the file again once it is whole.
#pragma once

#include <QImage>

#include <memory>

namespace zoravi {

class FullImageMemory;

struct FullImage {
    QImage image;  // released before its memory
    std::shared_ptr<const FullImageMemory> memory;
};

class FullImageMemory {
public:
    virtual ~FullImageMemory() = default;
    // False while the file is shorter than the image's bytes: touching them would read zeros.
    virtual bool fileWhole() const = 0;
    // True once part of the image read as zeros because the file had been shortened; those pages stay zeros.
    virtual bool damaged() const = 0;
    // The image mapped afresh from the file; a null image when the file no longer qualifies.
    virtual FullImage remap() const = 0;
};

}  // namespace zoravi
