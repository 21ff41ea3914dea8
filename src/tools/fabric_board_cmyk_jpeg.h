// Decodes a CMYK (or YCCK) JPEG with libjpeg into 8-bit CMYK rows, 0 meaning no ink, because Qt's reader turns
// such files into RGB.
#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

namespace zoravi {

struct CmykJpegHeader {
    bool cmyk = false;        // the file decodes to four channels
    QSize size;
    int densityUnit = 0;      // JFIF: 0 none, 1 per inch, 2 per centimetre
    int xDensity = 0;
    int yDensity = 0;
    QByteArray iccProfile;    // from the APP2 markers
};

// Reads the header; false when libjpeg cannot read it.
bool readCmykJpegHeader(const QString& path, CmykJpegHeader* header);

// Decodes the file row by row, handing each row (row number below expected.height(), expected.width() * 4 bytes
// of C, M, Y, K) to the callback; stops with false when the callback returns false, the cancel flag is set, the
// data is broken or the file no longer has the expected size (it may have changed since its header was read).
bool decodeCmykJpeg(const QString& path, QSize expected, const std::atomic<bool>* cancel,
                    const std::function<bool(int, const uint8_t*)>& row);

}  // namespace zoravi
