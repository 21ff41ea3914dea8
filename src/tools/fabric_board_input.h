// One source of a fabric board job as the readers prepare it (FabricBoardInput, owning its TIFF reader, row slots
// and pixel cache) and the read-only view the page writer samples from (FabricBoardSource).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zoravi {

namespace tiff_detail {
class TiffBlockReader;
}

// Largest embedded ICC profile a board source may carry, in any of its formats.
constexpr qsizetype maxBoardIccBytes = 4'194'304;

class FabricBoardColorTransform;

// Suffix tests of the fabric board job: "tif", "tiff", "png" or "jpg" in any letter case ("jpeg" is not taken).
bool isFabricBoardSourceFile(const QString& path);
bool isTiffFile(const QString& path);

// The accepted paths made absolute, each kept once (exact comparison), in the order of first occurrence.
QStringList collectFabricBoardSources(const QStringList& paths);

// A memory-mapped temporary file holding a source's pixel rows top to bottom; deleted when released.
class MappedPixelFile;

class FabricBoardInput {
public:
    FabricBoardInput();
    ~FabricBoardInput();
    FabricBoardInput(const FabricBoardInput&) = delete;
    FabricBoardInput& operator=(const FabricBoardInput&) = delete;

    // The row's width * channels bytes, or null when it cannot be given. A TIFF source keeps the two rows asked
    // for last, so the rows of two consecutive calls stay valid together; mapped rows stay valid for the input's
    // life.
    const uint8_t* row(int y);

    // Makes sure every row lives in a mapped pixel file (needed to read the source by columns). The cancel flag,
    // when given, stops the copy.
    bool prepareRotated(const QString& folder, const std::atomic<bool>* cancel = nullptr);

    // The mapped rows, null without a pixel file.
    const uint8_t* mappedPixels() const;

    // Installs a pixel file, replacing (and deleting) an earlier one.
    void setMappedPixels(std::unique_ptr<MappedPixelFile> pixels);

    // Replaces the TIFF reader (the preview's block reader over the file's stored rows), dropping the row slots.
    void setTiffReader(std::unique_ptr<tiff_detail::TiffBlockReader> reader);
    bool hasTiffReader() const { return m_reader != nullptr; }

    qint64 rowBytes() const { return qint64(width) * channels; }

    QString path;
    qint32 width = 0;
    qint32 height = 0;
    qint32 channels = 0;
    quint16 photometric = 0;
    QByteArray iccProfile;
    std::shared_ptr<FabricBoardColorTransform> colorTransform;
    double dpiX = 0;
    double dpiY = 0;
    std::vector<uint8_t> rowSlotA;
    std::vector<uint8_t> rowSlotB;
    qint32 slotARow = -1;
    qint32 slotBRow = -1;
    bool slotAUsedLast = false;
    // How the stored rows are turned into the picture (TIFF Orientation 1 to 4: rows flipped or mirrored; the
    // others are copied into a pixel file when the TIFF is opened).
    int orientation = 1;

private:
    bool decodeInto(std::vector<uint8_t>& slot, int y);

    std::unique_ptr<tiff_detail::TiffBlockReader> m_reader;
    std::vector<uint8_t> m_stored;  // one stored row as the reader gives it (8 or 16-bit samples)
    std::unique_ptr<MappedPixelFile> m_mappedPixels;
};

class MappedPixelFile {
public:
    // Creates an empty temporary file from the template (for example "pixels-XXXXXX") in the folder; check
    // isOpen().
    MappedPixelFile(const QString& folder, const QString& nameTemplate);
    ~MappedPixelFile();
    MappedPixelFile(const MappedPixelFile&) = delete;
    MappedPixelFile& operator=(const MappedPixelFile&) = delete;

    bool isOpen() const;
    bool resize(qint64 size);
    bool seek(qint64 position);
    bool write(const uint8_t* data, qint64 size);
    bool flush();
    // Maps the whole file; null on failure.
    uint8_t* map(qint64 size);
    uint8_t* data() const { return m_data; }

private:
    struct File;
    std::unique_ptr<File> m_file;
    uint8_t* m_data = nullptr;
};

// The view of one prepared input that the pattern sampler, the page writer and the captions read.
struct FabricBoardSource {
    QString path;
    int width = 0;
    int height = 0;
    int channels = 0;
    quint16 photometric = 0;
    double dpiX = 0;
    double dpiY = 0;
    std::shared_ptr<FabricBoardColorTransform> colorTransform;
    std::function<const uint8_t*(int)> rowReader;
    const uint8_t* mappedPixels = nullptr;
};

// The view of an input; the input must outlive it.
FabricBoardSource fabricBoardSourceOf(FabricBoardInput& input);

}  // namespace zoravi
