// The header checks run before a file is handed to ImageMagick (TIFF, JPEG, PNG, BMP, PSD and PSB); ImageMagick
// itself is never run. The first input byte picks the coder, as the suffix does in the program, so any bytes reach
// any parser; the rest is the file.
#include "fuzz_driver.h"

#include "imaging/magick_input_check.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/psd_writer.h"
#include "support/tiff_writer.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

#include <tiffio.h>

#include <cstdlib>

using namespace zoravi;

namespace {

// The position is the tag byte: the seeds below pass 0 to 4 by hand, so reordering the names means
// changing those numbers too. A new name also shifts which coder the larger bytes select.
const char* const coders[] = { "TIFF", "JPEG", "PNG", "BMP", "PSD" };
constexpr int coderCount = int(sizeof coders / sizeof coders[0]);

// Empty bytes stay empty instead of becoming a lone tag.
QByteArray withCoder(int coder, const QByteArray& bytes)
{
    return bytes.isEmpty() ? QByteArray() : char(coder) + bytes;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(magick_input_check)
{
    QList<QByteArray> seeds;
    const QString path = fuzz::scratchPath(QStringLiteral("seed"));
    test::TiffFixture tiff;
    tiff.compression = COMPRESSION_LZW;
    // The fixture writers return an empty text on success, so isEmpty() here means the file was
    // written.
    if (test::writeTiff(path, tiff).isEmpty())
        seeds << withCoder(0, fuzz::readFile(path));
    // The fixture is reused, so this second TIFF keeps the LZW compression and adds four separated
    // samples, a profile and tiles.
    tiff.samplesPerPixel = 4;
    tiff.photometric = PHOTOMETRIC_SEPARATED;
    tiff.iccProfile = test::ghostscriptProfile(QStringLiteral("ps_cmyk.icc"));
    tiff.tileSize = QSize(16, 16);
    if (test::writeTiff(path, tiff).isEmpty())
        seeds << withCoder(0, fuzz::readFile(path));

    test::JpegFixture jpeg;
    seeds << withCoder(1, test::encodeJpeg(jpeg));
    jpeg.components = 4;
    jpeg.jfif = false;
    jpeg.iccProfile = test::ghostscriptProfile(QStringLiteral("ps_cmyk.icc"));
    seeds << withCoder(1, test::encodeJpeg(jpeg));

    test::PngFixture png;
    png.colorType = 6;
    if (test::writePng(path, png).isEmpty())
        seeds << withCoder(2, fuzz::readFile(path));

    // Encoded by Qt straight into memory, so this seed needs no scratch file.
    QImage bmp(7, 5, QImage::Format_RGB32);
    bmp.fill(Qt::darkCyan);
    QByteArray bmpBytes;
    QBuffer buffer(&bmpBytes);
    if (buffer.open(QIODevice::WriteOnly) && bmp.save(&buffer, "BMP"))
        seeds << withCoder(3, bmpBytes);

    test::PsdFixture psd;
    psd.width = 8;
    psd.height = 6;
    if (test::writePsd(path, psd).isEmpty())
        seeds << withCoder(4, fuzz::readFile(path));
    // Version 2 is the PSB layout; it shares the PSD tag, as the same coder name covers both.
    psd.version = 2;
    psd.channels = 1;
    psd.mode = 1;
    if (test::writePsd(path, psd).isEmpty())
        seeds << withCoder(4, fuzz::readFile(path));
    return seeds;
}

ZORAVI_FUZZ_TARGET(magick_input_check)(const std::uint8_t* data, std::size_t size)
{
    // The tag byte must exist before data[0] is read and size - 1 is taken. A single byte passes
    // and gives an empty file.
    if (size < 1)
        return 0;
    const QString path = fuzz::scratchPath(QStringLiteral("input"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    file.close();
    // The modulo maps every byte to a coder: 7 % 5 is 2, hence PNG.
    const MagickInputCheck check = checkMagickInput(path, QString::fromLatin1(coders[data[0] % coderCount]));
    // Accepting the file is fine, and so are these two refusals; a further refusal text in the
    // check has to be listed here, or inputs that trigger it abort.
    if (!check.refusal.isEmpty() && check.refusal != magickOversizedBlockText
        && check.refusal != magickDeclaredTooLargeText)
        std::abort();
    return 0;
}
