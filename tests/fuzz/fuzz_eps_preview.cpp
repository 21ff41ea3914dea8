// The binary EPS reader: header, preview section bounds, then the TIFF preview through Qt's reader. PostScript is
// never run.
#include "fuzz_driver.h"

#include "imaging/eps_preview.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QImageReader>

#include <tiffio.h>

#include <cstdlib>

using namespace zoravi;

namespace {

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (8 * i));
    return bytes;
}

QByteArray tiffBytes(const test::TiffFixture& fixture)
{
    const QString path = fuzz::scratchPath(QStringLiteral("seed.tif"));
    if (!test::writeTiff(path, fixture).isEmpty())
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Header, a short PostScript section, then the TIFF preview.
QByteArray binaryEps(const QByteArray& preview)
{
    const QByteArray postscript = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n";
    return QByteArray("\xC5\xD0\xD3\xC6", 4) + le32(30) + le32(quint32(postscript.size())) + le32(0) + le32(0)
        + le32(quint32(30 + postscript.size())) + le32(quint32(preview.size())) + QByteArray("\xff\xff", 2)
        + postscript + preview;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(eps_preview)
{
    QList<QByteArray> seeds;
    test::TiffFixture fixture;
    fixture.width = 10;
    fixture.height = 8;
    fixture.compression = COMPRESSION_LZW;
    fixture.resolutionUnit = 2;
    fixture.xResolution = fixture.yResolution = 72;
    seeds << binaryEps(tiffBytes(fixture));
    fixture.compression = COMPRESSION_NONE;
    fixture.samplesPerPixel = 1;
    fixture.photometric = PHOTOMETRIC_MINISBLACK;
    fixture.bigEndian = true;
    seeds << binaryEps(tiffBytes(fixture));
    return seeds;
}

ZORAVI_FUZZ_TARGET(eps_preview)(const std::uint8_t* data, std::size_t size)
{
    // Less decoding per input than the program allows; its own pixel and section limits stay as they are.
    QImageReader::setAllocationLimit(16);
    const QString path = fuzz::scratchPath(QStringLiteral("input.eps"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    bool notBinaryEps = false;
    const Preview preview = epsPreview(path, &notBinaryEps);
    if (preview.image.isNull() == preview.error.isEmpty())
        std::abort();
    if (notBinaryEps && !preview.image.isNull())
        std::abort();
    if (preview.image.width() > previewBound || preview.image.height() > previewBound)
        std::abort();
    return 0;
}
