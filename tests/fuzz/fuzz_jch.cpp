// The JCH reader: header and block table, the layers' run-length rows composited into a bound, and the embedded
// JPEG preview, through the preview and thumbnail entry points.
#include "fuzz_driver.h"

#include "imaging/jch_file.h"
#include "support/jch_writer.h"
#include "support/jpeg_writer.h"

#include <QFile>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(jch)
{
    QList<QByteArray> seeds;
    test::JchFixture fixture;
    fixture.width = 20;
    fixture.height = 14;
    test::JchLayerFixture indexed;
    indexed.paletteCount = 256;
    indexed.palette = [](int index) { return QColor(index, 255 - index, index / 2); };
    indexed.pixel = [](int x, int y) { return uchar((x / 3 + y * 7) % 5 == 0 ? 0 : x * 11 + y); };
    test::JchLayerFixture mask;
    mask.depth = 1;
    mask.blend = 1;
    mask.level = 128;
    mask.colour = Qt::red;
    mask.pixel = [](int x, int y) { return uchar((x + y) % 4 < 2); };
    fixture.layers = { indexed, mask };
    seeds << test::buildJch(fixture);

    test::JpegFixture jpeg;
    jpeg.width = 10;
    jpeg.height = 7;
    fixture.previewJpeg = test::encodeJpeg(jpeg);
    fixture.layers = { mask };
    seeds << test::buildJch(fixture);
    return seeds;
}

ZORAVI_FUZZ_TARGET(jch)(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::scratchPath(QStringLiteral("input.jch"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    // Small bounds keep the work per input low; the reader's own limits are untouched.
    const QSize bound(64, 64);
    const Preview preview = jchPreview(path, bound);
    if (preview.image.isNull() == preview.error.isEmpty() || !fuzz::fitsInto(preview.image, bound))
        std::abort();
    const QSize thumbnailSize(32, 32);
    if (!fuzz::fitsInto(jchThumbnail(path, thumbnailSize), thumbnailSize))
        std::abort();
    return 0;
}
