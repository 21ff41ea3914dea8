// Writes Photoshop fixtures byte by byte: PSD (version 1) or PSB (version 2) with colour mode data, image
// resources (thumbnail resources included) and planar 8- or 16-bit pixels, raw or run-length (PackBits per row),
// the way the format lays them out.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

namespace zoravi::test {

struct PsdResource {
    quint16 id = 0;
    QByteArray name;  // Pascal string without its length byte
    QByteArray data;
};

struct PsdFixture {
    int version = 1;   // 1 PSD, 2 PSB
    int width = 16;
    int height = 16;
    int channels = 3;  // with mode 3 (RGB); 1 with mode 1 (grey)
    int mode = 3;
    QByteArray colorModeData;
    QList<PsdResource> resources;
    bool sparsePixels = false;  // pixels as a hole of zeros (cheap huge files)
    int depth = 8;              // 8 or 16 bits per sample
    bool runLength = false;     // compression 1 with a row-length table instead of raw rows
};

// Channel value of pixel (x, y); channel 0 is red (or grey).
using PsdPixelFiller = std::function<uint8_t(int x, int y, int channel)>;

// Sample of pixel (x, y) on the 16-bit scale; 8-bit files store its high byte.
using PsdSampleFiller = std::function<quint16(int x, int y, int channel)>;

// Returns an error text, empty on success.
QString writePsd(const QString& path, const PsdFixture& fixture, const PsdPixelFiller& fill = {});
QString writePsdSamples(const QString& path, const PsdFixture& fixture, const PsdSampleFiller& fill);

// PackBits of one row as Photoshop writes it: literal runs and repeats of up to 128 bytes.
QByteArray psdPackBits(const QByteArray& row);

// One image resource block as stored: "8BIM", id, padded name, size, data padded to an even length.
QByteArray psdResourceBlock(const PsdResource& resource);

// The data of a thumbnail resource (1033/1036): the 28-byte header and the JPEG bytes.
QByteArray psdThumbnailData(const QByteArray& jpeg, int width, int height, int format = 1);

}  // namespace zoravi::test
