// Process-wide settings for the fuzz targets that render TIFF files: inputs are small images, so renders use two
// workers (the parallel paths, on kept threads, rather than one per processor) and colour caches of a
// few thousand slots instead of the eight-megabyte ones meant for print files, whose mapping and unmapping under
// AddressSanitizer cost more than a small image's whole render.
#pragma once

#include "imaging/cmyk_color_transform.h"
#include "imaging/tiff_parallel_render.h"

namespace zoravi::fuzz {

inline void useSmallTiffRenders()
{
    static const bool once = [] {
        tiff_detail::setAvailableRenderThreadsForTesting(2);
        CmykColorTransform::setCacheSlotBits(CmykColorTransform::trialSlotBits);
        return true;
    }();
    Q_UNUSED(once);
}

}  // namespace zoravi::fuzz
