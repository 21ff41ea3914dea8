// Seed helper for the fuzz targets that read TIFF files: the file a fixture describes, written with libtiff.
#pragma once

#include "fuzz_driver.h"

#include "support/tiff_writer.h"

namespace zoravi::fuzz {

// Adds the TIFF file to the seeds; a fixture the writer refuses adds nothing.
inline void addTiffSeed(QList<QByteArray>& seeds, const test::TiffFixture& fixture,
                        const test::TiffRowFiller& fill = test::fillTestPattern)
{
    const QString path = scratchPath(QStringLiteral("seed"));
    if (test::writeTiff(path, fixture, fill).isEmpty())
        seeds << readFile(path);
}

}  // namespace zoravi::fuzz
