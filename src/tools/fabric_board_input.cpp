/*
 * Filters the job's source paths and serves a source's pixel rows to the code that builds the
 * boards. A row comes from a mapped temporary file when one is installed, otherwise it is decoded
 * on demand through the TIFF reader into one of two row slots. Copying the source into a pixel
 * file pulls each row through that same path, so orientation and 16-bit reduction are already
 * applied in the file. The view handed to the page writer refers back to the input and takes the
 * mapped address at that moment, so any pixel file has to be installed before the view is made.
 */
#include "tools/fabric_board_input.h"

#include "imaging/tiff_block_reader.h"
#include "imaging/tiff_region_render.h"
#include "platform/path_identity.h"
#include "tools/fabric_board_color_transform.h"

#include <QSet>
#include <QTemporaryFile>

#include <algorithm>

namespace zoravi {

namespace {

// The text after the last dot of the file name, as QFileInfo::suffix has it, without building a QFileInfo: the
// sources are checked again on every selection change, for every selected file.
QStringView suffixOf(const QString& path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot before the last slash belongs to a folder: in "/a.b/c" the dot is at 2 and the slash
    // at 4, so there is no suffix. Without any dot or slash both searches give -1, which is why
    // dot < 0 is tested by itself.
    if (dot < 0 || dot < path.lastIndexOf(QLatin1Char('/')))
        return {};
    // The view points into path's own characters, so it must not outlive that string.
    return QStringView(path).mid(dot + 1);
}

bool suffixIs(QStringView suffix, QStringView wanted)
{
    return suffix.compare(wanted, Qt::CaseInsensitive) == 0;
}

}  // namespace

bool isFabricBoardSourceFile(const QString& path)
{
    const QStringView suffix = suffixOf(path);
    return suffixIs(suffix, u"tif") || suffixIs(suffix, u"tiff") || suffixIs(suffix, u"png")
        || suffixIs(suffix, u"jpg");
}

bool isTiffFile(const QString& path)
{
    const QStringView suffix = suffixOf(path);
    return suffixIs(suffix, u"tif") || suffixIs(suffix, u"tiff");
}

QStringList collectFabricBoardSources(const QStringList& paths)
{
    QStringList sources;
    QSet<QString> seen;
    sources.reserve(paths.size());
    seen.reserve(paths.size());
    for (const QString& path : paths) {
        if (!isFabricBoardSourceFile(path))
            continue;
        const QString absolute = platform::pathKey(path);
        // A growing set tells that the path was new, which saves a separate lookup before the
        // insert.
        const qsizetype before = seen.size();
        seen.insert(absolute);
        if (seen.size() != before)
            sources.append(absolute);
    }
    return sources;
}

struct MappedPixelFile::File {
    QTemporaryFile file;
};

MappedPixelFile::MappedPixelFile(const QString& folder, const QString& nameTemplate)
    : m_file(std::make_unique<File>())
{
    m_file->file.setFileTemplate(folder + u'/' + nameTemplate);
    m_file->file.open();
}

MappedPixelFile::~MappedPixelFile()
{
    // The mapping is released while the file is still open, before the file is closed and deleted.
    if (m_data)
        m_file->file.unmap(m_data);
    m_file->file.close();
    m_file->file.remove();
}

bool MappedPixelFile::isOpen() const
{
    return m_file->file.isOpen();
}

bool MappedPixelFile::resize(qint64 size)
{
    return m_file->file.resize(size);
}

bool MappedPixelFile::seek(qint64 position)
{
    return m_file->file.seek(position);
}

bool MappedPixelFile::write(const uint8_t* data, qint64 size)
{
    return m_file->file.write(reinterpret_cast<const char*>(data), size) == size;
}

bool MappedPixelFile::flush()
{
    return m_file->file.flush();
}

uint8_t* MappedPixelFile::map(qint64 size)
{
    // A second call ends the earlier mapping, so pointers taken from it before become invalid; if
    // the new mapping fails, data() gives null.
    if (m_data)
        m_file->file.unmap(m_data);
    m_data = m_file->file.map(0, size);
    return m_data;
}

FabricBoardInput::FabricBoardInput() = default;

FabricBoardInput::~FabricBoardInput() = default;

void FabricBoardInput::setTiffReader(std::unique_ptr<tiff_detail::TiffBlockReader> reader)
{
    m_reader = std::move(reader);
    // Slots are matched by row number alone, so without this reset a row of the previous reader
    // would be returned as one of the new file.
    slotARow = -1;
    slotBRow = -1;
}

const uint8_t* FabricBoardInput::mappedPixels() const
{
    return m_mappedPixels ? m_mappedPixels->data() : nullptr;
}

void FabricBoardInput::setMappedPixels(std::unique_ptr<MappedPixelFile> pixels)
{
    m_mappedPixels = std::move(pixels);
}

const uint8_t* FabricBoardInput::row(int y)
{
    if (const uint8_t* mapped = mappedPixels())
        return y >= 0 && y < height ? mapped + qint64(y) * rowBytes() : nullptr;

    // The slotARow >= 0 test keeps a request for row -1 from matching an empty slot.
    if (y == slotARow && slotARow >= 0) {
        slotAUsedLast = true;
        return rowSlotA.data();
    }
    if (y == slotBRow && slotBRow >= 0) {
        slotAUsedLast = false;
        return rowSlotB.data();
    }
    if (y < 0 || y >= height)
        return nullptr;

    // An empty slot is filled first, then the one not used last is overwritten. Rows 0, 1, 2 go to
    // A, B, A, and row 1 is still intact in B when row 2 is returned.
    const bool useA = slotARow < 0 || (slotBRow >= 0 && !slotAUsedLast);
    std::vector<uint8_t>& slot = useA ? rowSlotA : rowSlotB;
    qint32& slotRow = useA ? slotARow : slotBRow;
    // Marked empty before decoding, so a failed read cannot leave half-written bytes under the old
    // row number.
    slotRow = -1;
    if (!decodeInto(slot, y))
        return nullptr;
    slotRow = y;
    slotAUsedLast = useA;
    return slot.data();
}

bool FabricBoardInput::decodeInto(std::vector<uint8_t>& slot, int y)
{
    // The slots are not grown here: whoever prepares the input must size both to at least
    // rowBytes().
    if (!m_reader || slot.size() < size_t(rowBytes()))
        return false;
    const tiff_detail::TiffLayout& layout = m_reader->layout();
    // Orientations 1 to 4 keep the stored rows whole: bottom-up ones are read from the end, mirrored ones reversed.
    const bool bottomUp = orientation == 3 || orientation == 4;
    // Orientation 3 needs both steps: with a height of 10, row 0 is stored row 9 read from right
    // to left.
    const bool mirrored = orientation == 2 || orientation == 3;
    const int stored = bottomUp ? height - 1 - y : y;
    const int sampleBytes = layout.bytesPerSample();
    m_stored.resize(size_t(rowBytes()) * size_t(sampleBytes));
    if (!m_reader->readRow(stored, 0, width, m_stored.data()))
        return false;
    if (sampleBytes == 2)
        tiff_detail::reduceTo8Bits(reinterpret_cast<const quint16*>(m_stored.data()), slot.data(), rowBytes());
    else
        std::copy_n(m_stored.data(), rowBytes(), slot.data());
    if (mirrored) {
        // Whole pixels are exchanged so the channel order survives; at width 5 pixels 0 and 4,
        // then 1 and 3 swap, and 2 stays.
        for (qint32 left = 0, right = width - 1; left < right; ++left, --right)
            std::swap_ranges(slot.data() + qint64(left) * channels, slot.data() + qint64(left + 1) * channels,
                             slot.data() + qint64(right) * channels);
    }
    return true;
}

bool FabricBoardInput::prepareRotated(const QString& folder, const std::atomic<bool>* cancel)
{
    if (mappedPixels())
        return true;
    // Held locally until complete: an early return deletes the partial file and leaves the input
    // reading as before.
    auto pixels = std::make_unique<MappedPixelFile>(folder, QStringLiteral("rotated-XXXXXX"));
    const qint64 size = rowBytes() * height;
    if (!pixels->isOpen() || size <= 0 || !pixels->resize(size))
        return false;
    for (int y = 0; y < height; ++y) {
        if (cancel && cancel->load())
            return false;
        const uint8_t* source = row(y);
        if (!source || !pixels->seek(qint64(y) * rowBytes()) || !pixels->write(source, rowBytes()))
            return false;
    }
    // The buffered writes must reach the file before it is mapped, or the mapping could miss the
    // last rows.
    if (!pixels->flush() || !pixels->map(size))
        return false;
    setMappedPixels(std::move(pixels));
    return true;
}

FabricBoardSource fabricBoardSourceOf(FabricBoardInput& input)
{
    FabricBoardSource source;
    source.path = input.path;
    source.width = input.width;
    source.height = input.height;
    source.channels = input.channels;
    source.photometric = input.photometric;
    source.dpiX = input.dpiX;
    source.dpiY = input.dpiY;
    source.colorTransform = input.colorTransform;
    source.rowReader = [&input](int y) { return input.row(y); };
    source.mappedPixels = input.mappedPixels();
    return source;
}

}  // namespace zoravi
