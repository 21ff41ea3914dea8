// The reduced-size PSD/PSB composite reader: header, resources, layer section length, row-length table and
// PackBits rows, at the gallery's and the preview's bounds.
#include "fuzz_driver.h"

#include "imaging/psd_composite_reader.h"
#include "support/psd_writer.h"

#include <QBuffer>

#include <cstdlib>

using namespace zoravi;

namespace {

// Goes through a scratch file because the writer takes a path; a reported error yields an empty
// array.
QByteArray psdBytes(const test::PsdFixture& fixture)
{
    const QString path = fuzz::scratchPath(QStringLiteral("seed.psd"));
    // The cast wraps at 65536: x 8, y 6, channel 3 gives 32792 + 13878 + 36000 = 82670, stored as
    // 17134.
    const auto fill = [](int x, int y, int channel) { return quint16(x * 4099 + y * 257 * 9 + channel * 12000); };
    return test::writePsdSamples(path, fixture, fill).isEmpty() ? fuzz::readFile(path) : QByteArray();
}

}  // namespace

ZORAVI_FUZZ_SEEDS(psd_composite)
{
    QList<QByteArray> seeds;
    test::PsdFixture fixture;
    fixture.width = 9;
    fixture.height = 7;
    seeds << psdBytes(fixture);
    // Settings carry over from seed to seed, so the third one keeps the run-length rows and the
    // resource set here.
    fixture.runLength = true;
    fixture.depth = 16;
    fixture.mode = 4;
    fixture.channels = 4;
    // The explicit length is needed because the data begins with a zero byte, where a plain
    // literal would end.
    fixture.resources = { test::PsdResource { 1057, "", QByteArray("\0\0\0\1\1", 5) } };
    seeds << psdBytes(fixture);
    fixture.version = 2;
    fixture.depth = 8;
    fixture.mode = 1;
    fixture.channels = 1;
    seeds << psdBytes(fixture);
    return seeds;
}

ZORAVI_FUZZ_TARGET(psd_composite)(const std::uint8_t* data, std::size_t size)
{
    // Wraps the input without copying; data outlives the buffer, which is opened for reading only.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return 0;
    for (const QSize bound : { QSize(112, 110), QSize(2560, 2560) }) {
        const PsdReducedComposite composite = readPsdComposite(&buffer, bound);
        if (composite.image.isNull())
            continue;
        // The size must match psdTargetSize exactly, so a picture that is too small aborts as
        // well.
        if (composite.image.width() > bound.width() || composite.image.height() > bound.height()
            || composite.image.size() != psdTargetSize(composite.sourceSize, bound)
            || composite.image.format() != QImage::Format_RGBA8888)
            std::abort();
    }
    return 0;
}
