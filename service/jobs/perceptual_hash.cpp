#include "service/jobs/perceptual_hash.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

namespace zoravi::service {
namespace {

constexpr int HashSide = 32;
constexpr int Low = 8;
// Pictures with more pixels than this are not decoded at all (a hostile header cannot make us allocate).
constexpr qint64 MaxSourcePixels = qint64(1) << 30;

std::optional<quint64> hashFromReader(QImageReader& reader)
{
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid()) {
        if (qint64(size.width()) * size.height() > MaxSourcePixels)
            return std::nullopt;
        // A reduced decode keeps a JPEG at an eighth of its size while read; the final 32 x 32 is made below.
        const QSize reduced = size.scaled(QSize(256, 256), Qt::KeepAspectRatioByExpanding);
        if (reduced.width() < size.width())
            reader.setScaledSize(reduced);
    }
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    return perceptualHash(image);
}

}  // namespace

std::optional<quint64> perceptualHash(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    const QImage grey = image.convertToFormat(QImage::Format_ARGB32)
                            .scaled(HashSide, HashSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_Grayscale8);
    std::array<double, HashSide * HashSide> pixels {};
    for (int y = 0; y < HashSide; ++y) {
        const uchar* line = grey.constScanLine(y);
        for (int x = 0; x < HashSide; ++x)
            pixels[y * HashSide + x] = line[x];
    }
    // Only the lowest 8 x 8 coefficients of the 2-D DCT-II are needed.
    std::array<double, Low * HashSide> cosines {};
    for (int k = 0; k < Low; ++k) {
        for (int n = 0; n < HashSide; ++n)
            cosines[k * HashSide + n] = std::cos(std::numbers::pi / HashSide * (n + 0.5) * k);
    }
    std::array<double, Low * HashSide> rows {};  // DCT along x for each row: [u][y]
    for (int y = 0; y < HashSide; ++y) {
        for (int u = 0; u < Low; ++u) {
            double sum = 0;
            for (int x = 0; x < HashSide; ++x)
                sum += pixels[y * HashSide + x] * cosines[u * HashSide + x];
            rows[u * HashSide + y] = sum;
        }
    }
    std::array<double, Low * Low> coefficients {};
    for (int v = 0; v < Low; ++v) {
        for (int u = 0; u < Low; ++u) {
            double sum = 0;
            for (int y = 0; y < HashSide; ++y)
                sum += rows[u * HashSide + y] * cosines[v * HashSide + y];
            coefficients[v * Low + u] = sum;
        }
    }
    // The DC term says only how bright the picture is; the median of the others splits the bits evenly.
    std::array<double, Low * Low - 1> ac {};
    std::copy(coefficients.begin() + 1, coefficients.end(), ac.begin());
    std::nth_element(ac.begin(), ac.begin() + ac.size() / 2, ac.end());
    const double median = ac[ac.size() / 2];
    quint64 hash = 0;
    for (int i = 0; i < Low * Low; ++i) {
        if (coefficients[i] > median)
            hash |= quint64(1) << i;
    }
    return hash;
}

std::optional<quint64> perceptualHashOfFile(const QString& path)
{
    QImageReader reader(path);
    return hashFromReader(reader);
}

std::optional<quint64> perceptualHashOfBytes(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return hashFromReader(reader);
}

int hashDistance(quint64 a, quint64 b)
{
    return std::popcount(a ^ b);
}

}  // namespace zoravi::service
