// Process-wide settings for the fuzz targets that render TIFF files: inputs are small images, so renders use two
// workers (the parallel paths, on kept threads, rather than one per processor) and colour caches of a
// few thousand slots instead of the eight-megabyte ones meant for print files, whose mapping and unmapping under
// AddressSanitizer cost more than a small image's whole render. Nearly every input carries a profile of its own, so
// the 16-bit transforms sample their colour table on a coarse grid: building the default one for each input took a
// third of the processor time, while the steps that read the profile and make the transform are the same.
#pragma once

#include "imaging/cmyk_color_transform.h"
#include "imaging/deep_color_transform.h"
#include "imaging/tiff_parallel_render.h"

namespace zoravi::fuzz {

inline void useSmallTiffRenders()
{
    static const bool once = [] {
        tiff_detail::setAvailableRenderThreadsForTesting(2);
        CmykColorTransform::setCacheSlotBits(CmykColorTransform::trialSlotBits);
        DeepColorTransform::setTableGridPointsForTesting(6);
        return true;
    }();
    Q_UNUSED(once);
}

}  // namespace zoravi::fuzz
