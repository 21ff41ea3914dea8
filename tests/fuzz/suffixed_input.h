// Input helper for the targets that read image files by their suffix: the first byte of an input picks the suffix
// from the target's list, the rest is the file.
#pragma once

#include "encoded_image.h"
#include "fuzz_driver.h"

#include "imaging/magick_runner.h"

#include <QFile>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace zoravi::fuzz {

// The raster formats the image readers dispatch on themselves.
inline const QStringList& rasterSuffixes()
{
    static const QStringList suffixes { QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("bmp"),
                                        QStringLiteral("webp"), QStringLiteral("tif") };
    return suffixes;
}

// The first byte that picks the suffix.
inline char suffixByte(const QStringList& suffixes, const char* suffix)
{
    return char(suffixes.indexOf(QLatin1String(suffix)));
}

// A seed: the byte that picks the suffix, then the file; nothing when the file could not be made.
inline QByteArray suffixedSeed(const QStringList& suffixes, const char* suffix, const QByteArray& file)
{
    return file.isEmpty() ? QByteArray() : suffixByte(suffixes, suffix) + file;
}

inline QByteArray rasterSeed(const char* suffix, const QByteArray& file)
{
    return suffixedSeed(rasterSuffixes(), suffix, file);
}

// One small gradient picture in each raster format but TIFF.
inline QList<QByteArray> gradientRasterSeeds()
{
    return { rasterSeed("png", encodedImage("PNG", { 23, 17 })), rasterSeed("jpg", encodedImage("JPEG", { 40, 24 })),
             rasterSeed("bmp", encodedImage("BMP", { 9, 5 })), rasterSeed("webp", encodedImage("WEBP", { 16, 16 })) };
}

// The seeds with the TIFF files appended as "tif" inputs, less the ones that could not be made.
inline QList<QByteArray> withTiffSeeds(QList<QByteArray> seeds, const QStringList& suffixes,
                                       const QList<QByteArray>& tiffs)
{
    for (const QByteArray& file : tiffs)
        seeds << suffixedSeed(suffixes, "tif", file);
    seeds.removeAll(QByteArray());
    return seeds;
}

// Writes the input's file as "input.<suffix>" in the scratch folder; empty when there is no input or it cannot be
// written.
inline QString writeSuffixedInput(const QStringList& suffixes, const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || suffixes.isEmpty())
        return {};
    const QString path = scratchPath(QStringLiteral("input.") + suffixes.at(data[0] % suffixes.size()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1)) != qint64(size - 1))
        return {};
    return path;
}

// The raster input as writeSuffixedInput writes it, for targets whose reader may hand a file to ImageMagick as the
// last fallback: that runs as a separate program, so it is switched off for the whole run.
inline QString writeRasterInput(const std::uint8_t* data, std::size_t size)
{
    static const bool noMagick = [] {
        setMagickProgramsForTesting(MagickPrograms {});
        return true;
    }();
    Q_UNUSED(noMagick);
    return writeSuffixedInput(rasterSuffixes(), data, size);
}

}  // namespace zoravi::fuzz
