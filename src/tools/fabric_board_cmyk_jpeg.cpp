#include "tools/fabric_board_cmyk_jpeg.h"

#include "imaging/jpeg_loss_watch.h"
#include "platform/file_name_codec.h"

#include <QFile>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

namespace zoravi {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void onError(j_common_ptr info)
{
    longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void silence(j_common_ptr) {}

class File {
public:
    explicit File(const QString& path) : m_file(std::fopen(platform::encodeFileName(path).constData(), "rb")) {}
    ~File()
    {
        if (m_file)
            std::fclose(m_file);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* get() const { return m_file; }

private:
    FILE* m_file;
};

// libjpeg's state lives in a plain struct that longjmp can leave; destroying it here releases what it holds.
struct Decompressor {
    jpeg_decompress_struct info {};
    ErrorManager errors {};
    JpegLossWatch watch;  // a warning that blocks were lost ends the decode like an error: the rest would be grey
    bool created = false;
    ~Decompressor()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

// Errors leave by longjmp; the watch ends the decode on lost data; other warnings and traces are dropped.
void installQuietErrors(Decompressor& d)
{
    d.info.err = jpeg_std_error(&d.errors.base);
    d.errors.base.error_exit = onError;
    d.errors.base.output_message = silence;
}

// Called right after setjmp: a libjpeg error here returns there.
void startReading(Decompressor& d, FILE* file)
{
    jpeg_create_decompress(&d.info);
    d.created = true;
    d.watch.attach(d.info);
    jpeg_stdio_src(&d.info, file);
}

bool isFourChannel(J_COLOR_SPACE space)
{
    return space == JCS_CMYK || space == JCS_YCCK;
}

}  // namespace

namespace {

// The libjpeg calls run in frames that hold no object with a destructor, since a libjpeg error leaves them by
// longjmp; the callers own the file, the state and the buffers.
bool readHeaderInto(Decompressor& d, FILE* file, CmykJpegHeader* header)
{
    installQuietErrors(d);
    if (setjmp(d.errors.jump))
        return false;
    startReading(d, file);
    jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK)
        return false;
    header->cmyk = isFourChannel(d.info.jpeg_color_space);
    header->size = QSize(int(d.info.image_width), int(d.info.image_height));
    header->densityUnit = d.info.saw_JFIF_marker ? d.info.density_unit : 0;
    header->xDensity = d.info.X_density;
    header->yDensity = d.info.Y_density;
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&d.info, &icc, &iccLength) && icc) {
        header->iccProfile = QByteArray(reinterpret_cast<const char*>(icc), qsizetype(iccLength));
        std::free(icc);
    }
    return true;
}

bool decodeInto(Decompressor& d, FILE* file, QSize expected, const std::atomic<bool>* cancel,
                const std::function<bool(int, const uint8_t*)>& row, std::vector<uint8_t>& line)
{
    installQuietErrors(d);
    if (setjmp(d.errors.jump))
        return false;
    startReading(d, file);
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK || !isFourChannel(d.info.jpeg_color_space))
        return false;
    d.info.out_color_space = JCS_CMYK;
    if (d.info.image_width != JDIMENSION(expected.width()) || d.info.image_height != JDIMENSION(expected.height()))
        return false;
    if (!jpeg_start_decompress(&d.info) || d.info.output_components != 4
        || d.info.output_width != JDIMENSION(expected.width()) || d.info.output_height != JDIMENSION(expected.height()))
        return false;
    // Photoshop stores CMYK inverted and marks such files with its Adobe segment.
    const bool inverted = d.info.saw_Adobe_marker;
    line.resize(size_t(d.info.output_width) * 4);
    while (d.info.output_scanline < d.info.output_height) {
        if (cancel && cancel->load())
            return false;
        const int y = int(d.info.output_scanline);
        if (y < 0 || y >= expected.height())
            return false;
        JSAMPROW rows[] = { line.data() };
        if (jpeg_read_scanlines(&d.info, rows, 1) != 1)
            return false;
        if (inverted) {
            for (uint8_t& sample : line)
                sample = uint8_t(255 - sample);
        }
        if (!row(y, line.data()))
            return false;
    }
    d.watch.judgeScans(d.info);
    jpeg_finish_decompress(&d.info);
    return !d.watch.scansMissing();
}

}  // namespace

bool readCmykJpegHeader(const QString& path, CmykJpegHeader* header)
{
    File file(path);
    Decompressor d;
    return file.get() && readHeaderInto(d, file.get(), header);
}

bool decodeCmykJpeg(const QString& path, QSize expected, const std::atomic<bool>* cancel,
                    const std::function<bool(int, const uint8_t*)>& row)
{
    if (expected.width() <= 0 || expected.height() <= 0)
        return false;
    File file(path);
    Decompressor d;
    std::vector<uint8_t> line;
    return file.get() && decodeInto(d, file.get(), expected, cancel, row, line);
}

}  // namespace zoravi
