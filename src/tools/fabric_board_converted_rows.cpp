/*
 * Converts a source's rows through its colour transform on demand and stores them in a mapped
 * pixel file, so a stored row is not converted again. The constructor sizes and maps the file,
 * row() fills it, and view() returns a source whose reader calls row(). That reader holds a bare
 * this pointer, so the object must stay in place and outlive the view.
 */
#include "tools/fabric_board_converted_rows.h"

#include "tools/fabric_board_color_transform.h"

#include <algorithm>

namespace zoravi {

FabricBoardConvertedRows::FabricBoardConvertedRows(FabricBoardSource original, int channels, const QString& folder)
    : m_original(std::move(original))
    , m_channels(channels)
    , m_rowBytes(qint64(m_original.width) * channels)
    , m_file(folder, QStringLiteral("converted-XXXXXX"))
    , m_scratch(size_t(std::max<qint64>(m_rowBytes, 0)))
    , m_converted(size_t(std::max(m_original.height, 0)), false)
    , m_remaining(std::max(m_original.height, 0))
{
    // m_pixels stays null unless each step here succeeds, and isOpen() reports that.
    const qint64 size = m_rowBytes * m_original.height;
    // Sparse: only the rows the boards use take room on disk.
    if (m_original.colorTransform && m_original.rowReader && size > 0 && m_file.isOpen() && m_file.resize(size))
        m_pixels = m_file.map(size);
}

const uint8_t* FabricBoardConvertedRows::row(int y)
{
    if (!m_pixels || y < 0 || y >= m_original.height)
        return nullptr;
    const qint64 offset = qint64(y) * m_rowBytes;
    if (!m_converted[size_t(y)]) {
        const uint8_t* source = m_original.rowReader(y);
        if (!source)
            return nullptr;
        // Written, not stored through the mapping: a full disk is then an error, not a SIGBUS.
        convertFabricBoardPixels(m_original.colorTransform, source, m_scratch.data(), m_original.width);
        if (!m_file.seek(offset) || !m_file.write(m_scratch.data(), m_rowBytes) || !m_file.flush())
            return nullptr;
        // Marked after seek, write and flush succeed, so a failed row is tried again on the next
        // request.
        m_converted[size_t(y)] = true;
        --m_remaining;
    }
    return m_pixels + offset;
}

bool FabricBoardConvertedRows::convertAll(const std::atomic<bool>* cancel)
{
    // The count falls to 0 once each row is stored, which ends the scan early.
    for (int y = 0; y < m_original.height && m_remaining > 0; ++y) {
        if (cancel && cancel->load())
            return false;
        if (!row(y))
            return false;
    }
    return m_pixels != nullptr;
}

FabricBoardSource FabricBoardConvertedRows::view()
{
    FabricBoardSource source = m_original;
    source.channels = m_channels;
    source.colorTransform = nullptr;
    source.rowReader = [this](int y) { return row(y); };
    source.mappedPixels = m_remaining == 0 ? m_pixels : nullptr;
    return source;
}

}  // namespace zoravi
