/*
 * Decodes a PNG or TIFF file row by row into a scaled-down RGBA preview, so the full-size picture
 * never has to be in memory as one image. The first bytes of the file pick a row source, which
 * opens the file, describes it in a SourceInfo and then yields rows. The decode loop feeds those
 * rows in order to an AreaScaler that fills the preview, and passes finished stretches to an
 * optional callback. A source declines layouts it does not handle by failing to open, which makes
 * the whole decode return false. Stage timings are collected on the way and posted after the last
 * row.
 */
#include "imaging/wic_preview_decoder.h"

#include "diagnostics/diagnostics.h"
#include "imaging/area_scaler.h"
#include "imaging/tiff_layout.h"
#include "platform/file_name_codec.h"
#include "platform/qt_compat.h"

#include <QColorSpace>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUuid>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

#include <png.h>
#include <tiffio.h>

namespace zoravi {
namespace {

// Largest ICC profile accepted. A bigger one makes the TIFF source fail to open, while the PNG
// source opens and marks the colour unusable; the decode returns false either way.
constexpr qsizetype maxProfileBytes = 4 * 1024 * 1024;
// Budget for one decoded strip or tile row at four bytes a pixel.
constexpr qint64 maxTiffChunkBytes = 64 * 1024 * 1024;

// What a row source tells about its image before the pixels are read.
struct SourceInfo {
    QSize size;
    // Stays invalid when the file names no colour space; the preview is then left untagged.
    QColorSpace colorSpace;
    // False when a profile is present but cannot describe RGB rows, for instance an unparsable or
    // CMYK one.
    bool colorUsable = true;
    // Zero means unknown, and the preview then keeps its default resolution.
    int dotsPerMeterX = 0;
    int dotsPerMeterY = 0;
    AreaScaler::Alpha alpha = AreaScaler::Alpha::Opaque;
};

// Delivers the image's rows top to bottom as RGBA8888.
class RowSource {
public:
    virtual ~RowSource() = default;
    // Must succeed before nextRow is called; info is complete only when this returns true.
    virtual bool open(const QString& path, SourceInfo* info) = 0;
    // The row lives in a buffer the source reuses, so the pointer holds only until the next call.
    virtual const uchar* nextRow() = 0;  // null on failure
};

// ---- PNG through libpng ---------------------------------------------------------------------------------------

void pngErrorExit(png_structp png, png_const_charp)
{
    // libpng requires that an error handler does not return. The jump lands in the setjmp armed
    // last, so that frame must still be running.
    png_longjmp(png, 1);
}

// Swallows warnings, which libpng would otherwise print to stderr; decoding carries on after them.
void pngWarning(png_structp, png_const_charp) {}

class PngRowSource final : public RowSource {
public:
    ~PngRowSource() override
    {
        // Also frees the info struct, and copes with m_info still being null after a half-finished
        // open.
        if (m_png)
            png_destroy_read_struct(&m_png, &m_info, nullptr);
        if (m_file)
            std::fclose(m_file);
    }

    bool open(const QString& path, SourceInfo* info) override
    {
        m_file = std::fopen(platform::encodeFileName(path).constData(), "rbe");
        if (!m_file)
            return false;
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngErrorExit, pngWarning);
        if (!m_png)
            return false;
        m_info = png_create_info_struct(m_png);
        if (!m_info)
            return false;
        png_uint_32 width = 0;
        png_uint_32 height = 0;
        int interlace = 0;
        bool hasAlpha = false;
        QByteArray profile;
        bool srgb = false;
        // png_get_pHYs leaves these untouched when the file has no such chunk, so the zeros carry
        // through as an unknown resolution.
        png_uint_32 resX = 0;
        png_uint_32 resY = 0;
        int unit = 0;
        // The profile and the other results live in this frame, outside the reach of longjmp, so
        // they are destroyed normally when the header fails.
        if (!readHeader(&width, &height, &interlace, &hasAlpha, &profile, &srgb, &resX, &resY, &unit))
            return false;
        // Adam7 needs the whole image before any row is final; leave such files to the other decoders.
        if (interlace != PNG_INTERLACE_NONE || width > 0x7fffffffu || height > 0x7fffffffu)
            return false;
        info->size = QSize(int(width), int(height));
        info->alpha = hasAlpha ? AreaScaler::Alpha::Straight : AreaScaler::Alpha::Opaque;
        if (!profile.isEmpty()) {
            info->colorSpace = QColorSpace::fromIccProfile(profile);
            const compat::ColorModel model = compat::colorModel(info->colorSpace);
            info->colorUsable = profile.size() <= maxProfileBytes && model != compat::ColorModel::Undefined
                && model != compat::ColorModel::Cmyk;
        } else if (srgb) {
            info->colorSpace = QColorSpace(QColorSpace::SRgb);
        }
        // With any other unit the two values give only the pixel aspect ratio, not a density.
        if (unit == PNG_RESOLUTION_METER) {
            info->dotsPerMeterX = resX <= 0x7fffffffu ? int(resX) : 0;
            info->dotsPerMeterY = resY <= 0x7fffffffu ? int(resY) : 0;
        }
        m_row.resize(size_t(width) * 4);
        return true;
    }

    const uchar* nextRow() override { return readRow(m_row.data()) ? m_row.data() : nullptr; }

private:
    // libpng reports errors by longjmp: nothing with a destructor may live in these two frames.
    bool readHeader(png_uint_32* width, png_uint_32* height, int* interlace, bool* hasAlpha, QByteArray* profile,
                    bool* srgb, png_uint_32* resX, png_uint_32* resY, int* unit)
    {
        if (setjmp(png_jmpbuf(m_png)))
            return false;
        png_init_io(m_png, m_file);
        png_read_info(m_png, m_info);
        int depth = 0;
        int colorType = 0;
        png_get_IHDR(m_png, m_info, width, height, &depth, &colorType, interlace, nullptr, nullptr);
        png_charp name = nullptr;
        int compression = 0;
        png_bytep data = nullptr;
        png_uint_32 length = 0;
        // The profile data belongs to the info struct, so it is copied. The temporary is gone
        // before the next libpng call that could jump.
        if (png_get_iCCP(m_png, m_info, &name, &compression, &data, &length) && data && length > 0)
            *profile = QByteArray(reinterpret_cast<const char*>(data), qsizetype(length));
        int intent = 0;
        *srgb = png_get_sRGB(m_png, m_info, &intent) != 0;
        png_get_pHYs(m_png, m_info, resX, resY, unit);
        *hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(m_png, m_info, PNG_INFO_tRNS);
        // These transforms bring every colour type to 8-bit RGBA: palette and low-bit grey are
        // expanded, tRNS becomes an alpha channel, 16-bit samples are scaled to 8 and grey is
        // tripled.
        png_set_expand(m_png);
        png_set_scale_16(m_png);
        png_set_gray_to_rgb(m_png);
        // Images without any transparency get an opaque fourth byte, so their rows have the same
        // layout as the others.
        if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(m_png, m_info, PNG_INFO_tRNS))
            png_set_filler(m_png, 0xff, PNG_FILLER_AFTER);
        png_read_update_info(m_png, m_info);
        // Guards the row buffer: png_read_row writes this many bytes, and the buffer holds width *
        // 4. A 100-pixel row must come to exactly 400.
        return png_get_rowbytes(m_png, m_info) == size_t(*width) * 4;
    }

    // Arms its own setjmp for each row, because the frame that readHeader armed has already
    // returned.
    bool readRow(uchar* row)
    {
        if (setjmp(png_jmpbuf(m_png)))
            return false;
        png_read_row(m_png, row, nullptr);
        return true;
    }

    FILE* m_file = nullptr;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    std::vector<uchar> m_row;
};

// ---- TIFF through libtiff's RGBA interface, one strip or tile row at a time -------------------------------------

class TiffRowSource final : public RowSource {
public:
    ~TiffRowSource() override
    {
        // Runs before the members are destroyed, so the RGBA state is released while the TIFF
        // handle it refers to is still open.
        if (m_begun)
            TIFFRGBAImageEnd(&m_image);
    }

    bool open(const QString& path, SourceInfo* info) override
    {
        m_tiff = tiff_detail::openTiff(path);
        if (!m_tiff)
            return false;
        TIFF* tiff = m_tiff.get();
        uint32_t width = 0;
        uint32_t height = 0;
        uint16_t photometric = 0;
        uint16_t compression = 0;
        uint16_t orientation = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        // The defaulted getters supply the TIFF defaults, no compression and top-left orientation,
        // for files that omit these tags.
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
        // CMYK is left to the colour-managed block source; other orientations to the readers that rotate.
        if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu
            || photometric == PHOTOMETRIC_SEPARATED || orientation != ORIENTATION_TOPLEFT
            || !tiff_detail::isAllowedCompression(compression) || !TIFFIsCODECConfigured(compression)
            || tiff_detail::tiffBlocksOverlap(tiff))
            return false;

        uint32_t profileLength = 0;
        void* profile = nullptr;
        // A file without a profile passes with an invalid colour space and colorUsable still true.
        if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profileLength, &profile)) {
            if (!profile || profileLength < 1 || profileLength > quint32(maxProfileBytes))
                return false;
            info->colorSpace = QColorSpace::fromIccProfile(QByteArray(static_cast<const char*>(profile),
                                                                      qsizetype(profileLength)));
            const compat::ColorModel model = compat::colorModel(info->colorSpace);
            info->colorUsable = model != compat::ColorModel::Undefined && model != compat::ColorModel::Cmyk;
        }

        char message[1024] = {};
        if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&m_image, tiff, 0, message))
            return false;
        // Set only after a successful begin, since the destructor must not end an image that was
        // never begun.
        m_begun = true;
        // libtiff's default is bottom-left, which would deliver each chunk upside down.
        m_image.req_orientation = ORIENTATION_TOPLEFT;
        uint32_t chunk = 0;
        if (TIFFIsTiled(tiff))
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &chunk);
        else
            TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &chunk);
        // A missing rows-per-strip tag reads as the largest 32-bit value and is cut to the height,
        // meaning one strip; the lower bound keeps a zero from stalling nextRow. A 4000 x 5000
        // image in one strip needs 80,000,000 bytes, over the 67,108,864 allowed, and is declined.
        m_chunkRows = std::min(std::max<uint32_t>(chunk, 1), height);
        // Each block row is decoded exactly once; one that does not fit the budget goes to another decoder.
        if (quint64(width) * m_chunkRows * 4 > quint64(maxTiffChunkBytes))
            return false;
        m_buffer.resize(size_t(width) * m_chunkRows);
        m_width = width;
        m_height = height;

        info->size = QSize(int(width), int(height));
        // Both alpha kinds count as premultiplied because libtiff's RGBA interface multiplies
        // unassociated alpha into the colours itself.
        info->alpha = m_image.alpha == EXTRASAMPLE_UNASSALPHA || m_image.alpha == EXTRASAMPLE_ASSOCALPHA
            ? AreaScaler::Alpha::Premultiplied
            : AreaScaler::Alpha::Opaque;
        tiff_detail::readTiffResolution(tiff, &info->dotsPerMeterX, &info->dotsPerMeterY);
        return true;
    }

    const uchar* nextRow() override
    {
        // Refills the buffer once its rows are used up. With 100 rows in chunks of 64, calls 1 and
        // 65 decode 64 and 36 rows, and call 101 returns null.
        if (m_rowInChunk >= m_rowsInChunk) {
            if (m_nextChunkRow >= m_height)
                return nullptr;
            m_rowsInChunk = std::min(m_chunkRows, m_height - m_nextChunkRow);
            // Offsets are multiples of the chunk height, so a read starts on a strip or tile
            // boundary and no block is decoded for two reads.
            m_image.row_offset = int(m_nextChunkRow);
            m_image.col_offset = 0;
            if (!TIFFRGBAImageGet(&m_image, m_buffer.data(), m_width, m_rowsInChunk))
                return nullptr;
            m_nextChunkRow += m_rowsInChunk;
            m_rowInChunk = 0;
        }
        return reinterpret_cast<const uchar*>(m_buffer.data() + size_t(m_rowInChunk++) * m_width);
    }

private:
    tiff_detail::TiffHandle m_tiff;
    TIFFRGBAImage m_image {};
    bool m_begun = false;
    std::vector<uint32_t> m_buffer;  // ABGR words: bytes R, G, B, A in memory
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_chunkRows = 1;
    uint32_t m_rowsInChunk = 0;
    uint32_t m_rowInChunk = 0;
    uint32_t m_nextChunkRow = 0;
};

// Goes by content, not by file extension. The file is closed again on return, and the chosen
// source opens the path itself.
std::unique_ptr<RowSource> rowSourceFor(const QString& path)
{
    QFile file;
    if (!platform::openForReading(file, path))
        return nullptr;
    const QByteArray magic = file.read(8);
    if (magic.startsWith("\x89PNG\r\n\x1a\n"))
        return std::make_unique<PngRowSource>();
    if (magic.startsWith("II") || magic.startsWith("MM"))
        return std::make_unique<TiffRowSource>();
    return nullptr;
}

// Times consecutive stages. Both timers must be started before the first record; only the stage
// timer restarts, so total keeps running.
struct StageClock {
    QElapsedTimer total;
    QElapsedTimer stage;
    QList<QPair<QString, qint64>> stages;

    void record(const QString& name)
    {
        stages.append({ name, stage.elapsed() });
        stage.restart();
    }
};

}  // namespace

// Returns true only for a complete preview, and writes image only then. Bands may already have
// reached onBand when a later row fails, so a receiver must be ready to drop them. rawSized
// reports whether the file is at least as large as its pixels at three bytes each: 30,000 bytes
// for 100 x 100.
bool decodeWicRasterPreview(const QString& path, const QSize& sourceSize, const QSize& targetSize, QImage* image,
                            bool* rawSized, const std::function<void(QImage, int, QSize)>& onBand)
{
    if (!image || !rawSized || sourceSize.width() < 0 || sourceSize.height() < 0 || targetSize.width() < 0
        || targetSize.height() < 0)
        return false;
    *rawSized = false;
    StageClock clock;
    clock.total.start();
    clock.stage.start();

    std::unique_ptr<RowSource> source = rowSourceFor(path);
    clock.record(QStringLiteral("factory-creation"));
    SourceInfo info;
    // The size must match the caller's exactly, because the scaler and the row loop below are both
    // driven by sourceSize.
    if (!source || !source->open(path, &info) || info.size != sourceSize)
        return false;
    clock.record(QStringLiteral("source-decoder"));
    if (!info.colorUsable)
        return false;
    clock.record(QStringLiteral("color-context"));

    // 4000 x 3000 into 800 x 800 gives 800 x 600. A very thin source can round to nothing: 10000 x
    // 1 into 100 x 100 gives 100 x 0, which is refused.
    const QSize previewSize = sourceSize.scaled(targetSize, Qt::KeepAspectRatio);
    if (previewSize.isEmpty())
        return false;
    const QString traceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    clock.record(QStringLiteral("scaler-converter-setup"));

    QImage preview(previewSize, QImage::Format_RGBA8888);
    if (preview.isNull() || preview.sizeInBytes() > 4294967295LL)
        return false;
    // This only tags the preview; the pixel values stay in the file's own colour space.
    if (info.colorSpace.isValid())
        preview.setColorSpace(info.colorSpace);
    if (info.dotsPerMeterX > 0)
        preview.setDotsPerMeterX(info.dotsPerMeterX);
    if (info.dotsPerMeterY > 0)
        preview.setDotsPerMeterY(info.dotsPerMeterY);
    // The scaler holds a pointer to preview, so the image must stay in place until the last row is
    // added.
    AreaScaler scaler(sourceSize, &preview, info.alpha);
    clock.record(QStringLiteral("output-allocation"));

    std::unique_ptr<ResourceSample> sample = sampleResourceUsage();
    int delivered = 0;  // preview rows handed out as bands
    // Matches no band number, so the first check comes before the first row is read.
    int checkedBand = -1;
    for (int y = 0; y < sourceSize.height(); ++y) {
        // A stop request is honoured before each band is produced.
        if (onBand && delivered / previewBandRows != checkedBand) {
            checkedBand = delivered / previewBandRows;
            if (QThread::currentThread()->isInterruptionRequested())
                return false;
        }
        const uchar* row = source->nextRow();
        if (!row)
            return false;
        // Counts all preview rows completed so far, not just those this source row completed.
        const int finished = scaler.addRow(row);
        // Full bands go out as soon as they are ready, and a shorter one only at the end: 150
        // preview rows in bands of 64 give 64, 64 and 22. The loop covers a source row that
        // completes more than one band.
        while (onBand
               && (finished - delivered >= previewBandRows || (finished == previewSize.height() && finished > delivered))) {
            const int rows = std::min(previewBandRows, finished - delivered);
            // A deep copy, so the receiver can keep the band while the scaler goes on writing to
            // preview.
            QImage band = preview.copy(0, delivered, previewSize.width(), rows);
            if (band.isNull())
                return false;
            onBand(band, delivered, previewSize);
            if (delivered == 0)
                reportWicStage(traceId, QStringLiteral("M"), QStringLiteral("production-progressive-first-band"),
                               clock.total.elapsed(), previewSize.width(), previewSize.height(),
                               QJsonObject { { QStringLiteral("bandHeight"), rows } });
            delivered += rows;
        }
    }
    if (scaler.finishedRows() != previewSize.height())
        return false;
    clock.record(QStringLiteral("copy-pixels"));

    const QJsonObject empty;
    // Matched by position to the six stages recorded above, so adding or reordering a record call
    // means changing this list too; an index past its end gives an empty string.
    const QStringList hypotheses { "A", "A", "C", "C", "D", "B" };
    for (int i = 0; i < clock.stages.size(); ++i) {
        const bool copy = clock.stages[i].first == QLatin1String("copy-pixels");
        reportWicStage(traceId, hypotheses.value(i), clock.stages[i].first, clock.stages[i].second,
                       previewSize.width(), previewSize.height(), copy ? resourceUsageSince(*sample) : empty);
    }
    reportWicStage(traceId, QStringLiteral("B"), QStringLiteral("wic-total"), clock.total.elapsed(),
                   previewSize.width(), previewSize.height(), empty);

    *rawSized = QFileInfo(path).size() >= qint64(sourceSize.width()) * sourceSize.height() * 3;
    *image = std::move(preview);
    return true;
}

void reportWicStage(const QString& traceId, const QString& hypothesisId, const QString& stage, qint64 elapsedMs,
                    int previewWidth, int previewHeight, const QJsonObject& data)
{
    // Without a server address nothing is built or posted.
    if (qEnvironmentVariableIsEmpty("DEBUG_SERVER_URL"))
        return;
    // Starts from the caller's data; the keys inserted next replace any of the same name.
    QJsonObject payload = data;
    payload.insert(QStringLiteral("stage"), stage);
    payload.insert(QStringLiteral("elapsedMs"), elapsedMs);
    payload.insert(QStringLiteral("previewWidth"), previewWidth);
    payload.insert(QStringLiteral("previewHeight"), previewHeight);
    postDebugEvent(QJsonObject { { QStringLiteral("sessionId"), qEnvironmentVariable("DEBUG_SESSION_ID") },
                                 { QStringLiteral("runId"), qEnvironmentVariable("DEBUG_RUN_ID") },
                                 { QStringLiteral("hypothesisId"), hypothesisId },
                                 { QStringLiteral("location"),
                                   QStringLiteral("wic_tiff_preview:decodeWicRasterPreview") },
                                 { QStringLiteral("msg"), QStringLiteral("[DEBUG] PNG decoder timing") },
                                 { QStringLiteral("traceId"), traceId },
                                 { QStringLiteral("ts"), QDateTime::currentMSecsSinceEpoch() },
                                 { QStringLiteral("data"), payload } },
                   1000);
}

}  // namespace zoravi
