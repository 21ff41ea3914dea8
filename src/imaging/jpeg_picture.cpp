#include "imaging/jpeg_picture.h"

#include "imaging/image_completeness.h"
#include "imaging/jpeg_loss_watch.h"

#include <QBuffer>
#include <QColorSpace>
#include <QIODevice>
#include <QTransform>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jerror.h>

namespace zoravi {

namespace {

constexpr qint64 pictureChunkBytes = 256 * 1024;
// libjpeg's own memory for one picture (a progressive file keeps every coefficient).
constexpr long maxPictureDecodeMemory = 1024L * 1024 * 1024;

struct PictureErrors {
    jpeg_error_mgr base;
    jmp_buf jump;
};

[[noreturn]] void leavePictureDecode(j_common_ptr info)
{
    longjmp(reinterpret_cast<PictureErrors*>(info->err)->jump, 1);
}

void dropPictureMessage(j_common_ptr) {}

// libjpeg reads the device a chunk at a time; at its end it is handed an end-of-image marker with libjpeg's own
// warning, as its file source does, and the watch judges whether anything was lost.
struct DeviceSource {
    jpeg_source_mgr base;
    QIODevice* device;
    JOCTET* buffer;
};

void startDeviceSource(j_decompress_ptr) {}
void endDeviceSource(j_decompress_ptr) {}

boolean fillFromDevice(j_decompress_ptr info)
{
    auto* source = reinterpret_cast<DeviceSource*>(info->src);
    qint64 got = source->device->read(reinterpret_cast<char*>(source->buffer), pictureChunkBytes);
    if (got <= 0) {
        WARNMS(info, JWRN_JPEG_EOF);
        source->buffer[0] = 0xff;
        source->buffer[1] = JPEG_EOI;
        got = 2;
    }
    source->base.next_input_byte = source->buffer;
    source->base.bytes_in_buffer = size_t(got);
    return TRUE;
}

void skipDeviceInput(j_decompress_ptr info, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr* source = info->src;
    while (count > long(source->bytes_in_buffer)) {
        count -= long(source->bytes_in_buffer);
        fillFromDevice(info);
    }
    source->next_input_byte += count;
    source->bytes_in_buffer -= size_t(count);
}

// libjpeg's state in plain members that longjmp may leave; destroying it releases what libjpeg holds.
struct PictureDecoder {
    jpeg_decompress_struct info {};
    PictureErrors errors {};
    DeviceSource source {};
    JpegLossWatch watch;
    bool created = false;
    PictureDecoder() = default;
    PictureDecoder(const PictureDecoder&) = delete;
    PictureDecoder& operator=(const PictureDecoder&) = delete;
    ~PictureDecoder()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

struct HeaderFacts {
    JOCTET* icc = nullptr;  // malloc'd by libjpeg
    unsigned int iccLength = 0;
    bool fourChannel = false;
    bool inverted = false;  // Photoshop's CMYK, marked by its Adobe segment
};

bool isFourChannelSpace(J_COLOR_SPACE space)
{
    return space == JCS_CMYK || space == JCS_YCCK;
}

// The libjpeg calls run in frames that hold no object with a destructor: an error leaves them by longjmp.
bool readPictureHeader(PictureDecoder& d, QIODevice& device, JOCTET* buffer, const std::atomic<bool>* cancel,
                       HeaderFacts& facts)
{
    d.info.err = jpeg_std_error(&d.errors.base);
    d.errors.base.error_exit = leavePictureDecode;
    d.errors.base.output_message = dropPictureMessage;
    if (setjmp(d.errors.jump))
        return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
    d.watch.attach(d.info, cancel);
    d.info.mem->max_memory_to_use = maxPictureDecodeMemory;
    d.source.base.init_source = startDeviceSource;
    d.source.base.fill_input_buffer = fillFromDevice;
    d.source.base.skip_input_data = skipDeviceInput;
    d.source.base.resync_to_restart = jpeg_resync_to_restart;
    d.source.base.term_source = endDeviceSource;
    d.source.device = &device;
    d.source.buffer = buffer;
    d.info.src = &d.source.base;
    jpeg_save_markers(&d.info, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xffff);
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK)
        return false;
    facts.fourChannel = isFourChannelSpace(d.info.jpeg_color_space);
    facts.inverted = facts.fourChannel && d.info.saw_Adobe_marker;
    if (!facts.fourChannel)
        jpeg_read_icc_profile(&d.info, &facts.icc, &facts.iccLength);
    if (facts.fourChannel)
        d.info.out_color_space = JCS_CMYK;
    else if (d.info.jpeg_color_space == JCS_GRAYSCALE)
        d.info.out_color_space = JCS_GRAYSCALE;
    else
        d.info.out_color_space = JCS_EXT_RGBX;
    return true;
}

// The smallest of libjpeg's scales that still covers the target; the rest is a smooth scale.
bool setPictureScale(PictureDecoder& d, QSize target)
{
    if (setjmp(d.errors.jump))
        return false;
    unsigned int denominator = 8;
    while (denominator > 1
           && ((d.info.image_width + denominator - 1) / denominator < unsigned(target.width())
               || (d.info.image_height + denominator - 1) / denominator < unsigned(target.height())))
        denominator /= 2;
    d.info.scale_num = 1;
    d.info.scale_denom = denominator;
    jpeg_calc_output_dimensions(&d.info);
    return true;
}

bool decodePictureRows(PictureDecoder& d, uchar* bits, qsizetype bytesPerLine, const HeaderFacts& facts,
                       JSAMPLE* cmykRow)
{
    if (setjmp(d.errors.jump))
        return false;
    if (!jpeg_start_decompress(&d.info))
        return false;
    while (d.info.output_scanline < d.info.output_height) {
        uchar* line = bits + qsizetype(d.info.output_scanline) * bytesPerLine;
        JSAMPROW rows[] = { facts.fourChannel ? cmykRow : line };
        if (jpeg_read_scanlines(&d.info, rows, 1) != 1)
            return false;
        if (!facts.fourChannel)
            continue;
        auto* out = reinterpret_cast<QRgb*>(line);
        for (JDIMENSION x = 0; x < d.info.output_width; ++x) {
            const JSAMPLE* ink = cmykRow + 4 * x;
            int c = ink[0], m = ink[1], y = ink[2], k = ink[3];
            if (!facts.inverted) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            out[x] = qRgb(c * k / 255, m * k / 255, y * k / 255);
        }
    }
    d.watch.judgeScans(d.info);
    jpeg_finish_decompress(&d.info);
    return true;
}

unsigned int exifValue(const JOCTET* data, unsigned int at, int size, bool little)
{
    unsigned int value = 0;
    for (int i = 0; i < size; ++i)
        value |= unsigned(data[at + unsigned(little ? i : size - 1 - i)]) << (8 * i);
    return value;
}

// The Exif Orientation tag of the first directory; 1 (as stored) when there is none.
int exifOrientation(const jpeg_decompress_struct& info)
{
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 14
            || std::memcmp(marker->data, "Exif\0\0", 6) != 0)
            continue;
        const JOCTET* tiff = marker->data + 6;
        const unsigned int size = marker->data_length - 6;
        const bool little = tiff[0] == 'I' && tiff[1] == 'I';
        if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
            return 1;
        const unsigned int directory = exifValue(tiff, 4, 4, little);
        if (directory > size - 2)
            return 1;
        const unsigned int entries = exifValue(tiff, directory, 2, little);
        for (unsigned int i = 0; i < entries; ++i) {
            const unsigned int entry = directory + 2 + 12 * i;
            if (entry > size - 12)
                break;
            if (exifValue(tiff, entry, 2, little) == 0x0112) {
                const unsigned int value = exifValue(tiff, entry + 8, 2, little);
                return value >= 1 && value <= 8 ? int(value) : 1;
            }
        }
        return 1;
    }
    return 1;
}

// Orientations 5 to 8 stand the stored picture on its side.
bool turnsSideways(int orientation)
{
    return orientation >= 5;
}

QImage oriented(QImage image, int orientation)
{
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.mirrored(true, true);
    case 4:
        return image.mirrored(false, true);
    case 5:
        return image.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7:
        return image.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8:
        return image.transformed(QTransform().rotate(270));
    default:
        return image;
    }
}

QString lostDataRefusal(bool endReached)
{
    return endReached ? cutShortImageText(QStringLiteral("JPEG")) : damagedJpegText;
}

}  // namespace

JpegPicture readJpegPicture(QIODevice& device, QSize bound, qint64 maxPixels, const std::atomic<bool>* cancel)
{
    JpegPicture result;
    PictureDecoder d;
    std::vector<JOCTET> buffer(static_cast<size_t>(pictureChunkBytes));
    HeaderFacts facts;
    const bool headerRead = readPictureHeader(d, device, buffer.data(), cancel, facts);
    if (!headerRead) {
        std::free(facts.icc);
        if (d.watch.lost())
            result.refusal = lostDataRefusal(d.watch.endReached());
        result.cancelled = d.watch.cancelled();
        return result;
    }
    const QByteArray icc(reinterpret_cast<const char*>(facts.icc), facts.icc ? qsizetype(facts.iccLength) : 0);
    std::free(facts.icc);
    const int orientation = exifOrientation(d.info);
    const QSize stored(int(d.info.image_width), int(d.info.image_height));
    result.size = turnsSideways(orientation) ? stored.transposed() : stored;
    if (maxPixels > 0 && qint64(stored.width()) * stored.height() > maxPixels) {
        result.tooLarge = true;
        return result;
    }
    QSize target = stored;
    if (bound.isValid() && (result.size.width() > bound.width() || result.size.height() > bound.height())) {
        target = result.size.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        if (turnsSideways(orientation))
            target.transpose();
    }
    if (!setPictureScale(d, target))
        return result;
    const QImage::Format format = facts.fourChannel ? QImage::Format_RGB32
        : d.info.out_color_space == JCS_GRAYSCALE   ? QImage::Format_Grayscale8
                                                    : QImage::Format_RGBX8888;
    QImage image(int(d.info.output_width), int(d.info.output_height), format);
    if (image.isNull())
        return result;
    std::vector<JSAMPLE> cmykRow(facts.fourChannel ? size_t(d.info.output_width) * 4 : 0);
    const bool decoded = decodePictureRows(d, image.bits(), image.bytesPerLine(), facts, cmykRow.data());
    result.cancelled = d.watch.cancelled();
    if (d.watch.lost() || (decoded && d.watch.scansMissing())) {
        result.refusal = lostDataRefusal(d.watch.endReached());
        return result;
    }
    if (!decoded)
        return result;
    if (!icc.isEmpty() && format != QImage::Format_Grayscale8) {
        const QColorSpace space = QColorSpace::fromIccProfile(icc);
        if (space.isValid())
            image.setColorSpace(space);
    }
    if (d.info.saw_JFIF_marker && d.info.X_density > 0 && d.info.Y_density > 0
        && (d.info.density_unit == 1 || d.info.density_unit == 2)) {
        const double perMetre = d.info.density_unit == 1 ? 1 / 0.0254 : 100.0;
        image.setDotsPerMeterX(int(d.info.X_density * perMetre + 0.5));
        image.setDotsPerMeterY(int(d.info.Y_density * perMetre + 0.5));
    }
    if (image.size() != target)
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    result.image = oriented(std::move(image), orientation);
    return result;
}

JpegPicture readJpegPicture(const QByteArray& bytes, QSize bound, qint64 maxPixels)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    return readJpegPicture(buffer, bound, maxPixels);
}

}  // namespace zoravi
