// Reads pixel spans of one open TIFF image through its tiles or strips, keeping decoded blocks in a small LRU
// cache; uncompressed strips are read straight from the file, exactly the requested span.
#pragma once

#include "imaging/tiff_layout.h"

#include <QByteArray>
#include <QCache>
#include <QFile>
#include <QString>

namespace zoravi::tiff_detail {

class TiffBlockReader {
public:
    static constexpr int cacheCostLimit = 32768;  // cost units of 1 KiB: 32 MiB of decoded blocks

    TiffBlockReader(TiffHandle tiff, TiffLayout layout, const QString& path);
    TiffBlockReader(const TiffBlockReader&) = delete;
    TiffBlockReader& operator=(const TiffBlockReader&) = delete;

    // Writes `count` pixels of source row y from column x on as pixels of `channels` samples to dst (16-bit
    // samples in native byte order). The span must lie
    // inside the image. False when the file or a block cannot be read.
    bool readRow(int y, int x, int count, uchar* dst);

    const TiffLayout& layout() const { return m_layout; }

private:
    bool readRawStripRow(int y, int x, int count, uchar* dst);
    const QByteArray* block(quint32 index, int y);

    TiffHandle m_tiff;
    TiffLayout m_layout;
    QCache<quint32, QByteArray> m_blocks;
    QFile m_file;
    QByteArray m_scratch;
    bool m_swapRawSamples = false;
};

}  // namespace zoravi::tiff_detail
