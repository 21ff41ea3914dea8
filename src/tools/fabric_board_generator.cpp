/*
 * Runs a board job from checked options to files in the output folder. Sources are opened or
 * decoded into inputs, brought to one resolution and, when combined, to the first source's colour,
 * then laid out as placements on boards. Each board is written to a temporary page, read back and
 * compared with what was asked for. Delivery begins after the last page has passed, so an earlier
 * failure or cancel leaves no board behind. Cleanup relies on the order in which the locals are
 * declared.
 */
#include "tools/fabric_board_generator.h"

#include "tools/fabric_board_color_transform.h"
#include "tools/fabric_board_converted_rows.h"
#include "tools/fabric_board_delivery.h"
#include "tools/fabric_board_image_reader.h"
#include "tools/fabric_board_input.h"
#include "tools/fabric_board_tiff_reader.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <cmath>
#include <memory>
#include <optional>

namespace zoravi {

namespace {

constexpr double maxSidePixels = 100'000;
constexpr qint64 maxAreaPixels = 250'000'000;
constexpr size_t maxPrintsPerBoard = 100'000;
constexpr quint16 photometricRgb = 2;
constexpr quint16 photometricSeparated = 5;

FabricBoardResult failure(const QString& message, int boardCount = 0)
{
    return { false, boardCount, message };
}

struct Board {
    std::vector<FabricBoardPlacement> placements;
    QSize size;
};

QString pagePath(const QTemporaryDir& folder, size_t board)
{
    return folder.filePath(QStringLiteral("board-%1.tif").arg(board + 1, 4, 10, QLatin1Char('0')));
}

// Reads the page back with the same TIFF reader that opens the sources. Resolution may differ by
// up to 0.01 dpi, while size, photometric value and ICC bytes must match exactly.
bool verifyPage(const QString& path, const Board& board, double dpi, quint16 photometric, const QByteArray& icc)
{
    FabricBoardInput page;
    page.path = path;
    return openFabricBoardTiff(page).isEmpty() && page.width == board.size.width()
        && page.height == board.size.height() && std::abs(page.dpiX - dpi) <= 0.01
        && std::abs(page.dpiY - dpi) <= 0.01 && page.photometric == photometric && page.iccProfile == icc;
}

QString centimetres(double value)
{
    return QString::number(value, 'f', 2);
}

// The output folder and the missing parents a run creates; unless kept, they are removed again on the way out,
// each only while it is empty (a failed delivery keeps the boards it placed and so their folder).
class CreatedFolders {
public:
    CreatedFolders() = default;
    CreatedFolders(const CreatedFolders&) = delete;
    CreatedFolders& operator=(const CreatedFolders&) = delete;

    // Walks the list backwards because parents come before children in it; rmdir leaves a folder
    // that still has content.
    ~CreatedFolders()
    {
        for (auto folder = m_folders.crbegin(); folder != m_folders.crend(); ++folder)
            QDir().rmdir(*folder);
    }

    // Notes which folders are missing before mkpath creates them. If /a exists and /a/b/c is
    // requested, the list becomes /a/b, /a/b/c.
    bool make(const QString& path)
    {
        QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        QStringList missing;
        // exists() follows links, so a link with no target would look missing; the second test
        // stops the climb there.
        while (!QFileInfo(folder).exists() && !QFileInfo(folder).isSymLink()) {
            missing.prepend(folder);
            const QString parent = QFileInfo(folder).path();
            if (parent == folder)
                break;
            folder = parent;
        }
        const bool made = QDir().mkpath(path);
        // Runs even when mkpath failed, so parents it did create are still removed later.
        for (const QString& candidate : std::as_const(missing)) {
            if (QFileInfo(candidate).isDir())
                m_folders.append(candidate);
        }
        return made;
    }

    void keep() { m_folders.clear(); }

private:
    QStringList m_folders;
};

}  // namespace

// Rounds each side to the nearest pixel: 60 x 40 cm at 300 dpi gives 7086.61 x 4724.41, hence 7087
// x 4724.
QSize fabricBoardPixelSize(double widthCm, double heightCm, double dpi)
{
    const double w = widthCm * dpi / 2.54;
    const double h = heightCm * dpi / 2.54;
    // Tested as doubles, before the casts, because converting an out-of-range double to int is
    // undefined.
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w > maxSidePixels || h > maxSidePixels)
        return { -1, -1 };
    const auto width = int(std::floor(w + 0.5));
    const auto height = int(std::floor(h + 0.5));
    if (qint64(width) * height > maxAreaPixels)
        return { -1, -1 };
    return { width, height };
}

FabricBoardResult generateFabricBoards(const FabricBoardOptions& requested, const std::atomic<bool>& cancel,
                                       const FabricBoardProgress& progress)
{
    // Unsupported files are dropped without an error and the rest keep their order, which matters
    // because the first source sets the colour of a combined run.
    FabricBoardOptions options = requested;
    options.sources.clear();
    for (const QString& path : requested.sources) {
        if (isFabricBoardSourceFile(path))
            options.sources.append(path);
    }
    if (options.sources.isEmpty())
        return failure(QStringLiteral("没有可处理的 TIF、TIFF、PNG 或 JPG 文件。"));

    const double sizes[] = { options.boardWidthCm, options.boardHeightCm, options.printWidthCm,
                             options.printHeightCm };
    bool valid = std::isfinite(options.gapCm) && options.gapCm >= 0;
    for (double size : sizes)
        valid = valid && std::isfinite(size) && size > 0;
    if (!valid)
        return failure(QStringLiteral("板幅、单图打印尺寸或间距设置无效。"));

    if (options.outputDirectory.isEmpty())
        return failure(QStringLiteral("无法创建输出文件夹。"));

    // Declared in this order so that the inputs (and their pixel files in the temporary folder) go first, then the
    // temporary folder, and last the output folders a failed run made, once they are empty again.
    CreatedFolders created;
    // Optional because its folder goes inside the output folder, which may not exist yet at this
    // point.
    std::optional<QTemporaryDir> temporary;
    std::vector<std::unique_ptr<FabricBoardInput>> inputs;

    // TIFF sources are opened before anything is created, so a refused source leaves no folder behind.
    for (const QString& path : options.sources) {
        if (cancel.load())
            return failure(QStringLiteral("已取消。"));
        auto input = std::make_unique<FabricBoardInput>();
        input->path = path;
        // Image files are only recorded in this pass; their pixels need the temporary folder and
        // are read further down.
        if (isTiffFile(path)) {
            const QString error = openFabricBoardTiff(*input);
            if (!error.isEmpty())
                return failure(error);
        }
        inputs.push_back(std::move(input));
    }

    if (!created.make(options.outputDirectory))
        return failure(QStringLiteral("无法创建输出文件夹。"));
    const QDir outputFolder(options.outputDirectory);
    // Inside the output folder, the pages stay on the file system they are delivered to.
    temporary.emplace(outputFolder.filePath(QStringLiteral(".fabric-board-XXXXXX")));
    if (!temporary->isValid())
        return failure(QStringLiteral("无法创建安全的临时输出目录。"));

    // PNG and JPG sources keep their pixels in a cache file inside the temporary folder.
    for (const auto& input : inputs) {
        if (isTiffFile(input->path))
            continue;
        if (cancel.load())
            return failure(QStringLiteral("已取消。"));
        const QString error = readFabricBoardImage(*input, temporary->path(), &cancel);
        if (!error.isEmpty())
            return failure(error);
    }

    // The highest resolution on either axis of any source serves the whole run: sources at 150 and
    // 300 dpi both print on 300 dpi boards.
    double dpi = 0;
    for (const auto& input : inputs)
        dpi = std::max({ dpi, input->dpiX, input->dpiY });
    // The first source decides the colour mode and ICC profile written to the pages, so its own
    // pixels need no transform.
    const FabricBoardInput& first = *inputs.front();
    const bool cmyk = first.channels == 4;
    const quint16 photometric = cmyk ? photometricSeparated : photometricRgb;
    const int channels = cmyk ? 4 : 3;
    const bool combined = options.multipleSources != 0;

    bool approximated = false;
    if (combined) {
        for (const auto& input : inputs) {
            // Equal photometric value and profile bytes mean the pixels can be used as they are.
            if (input->photometric == first.photometric && input->iccProfile == first.iccProfile)
                continue;
            QString error;
            const bool inputCmyk = input->channels == 4;
            input->colorTransform =
                createFabricBoardColorTransform(input->iccProfile, inputCmyk, first.iccProfile, cmyk, &error);
            if (!input->colorTransform)
                return failure(QStringLiteral("无法将 %1 转换到首张图片的色彩模式与 ICC 配置：%2")
                                   .arg(QFileInfo(input->path).fileName(), error));
            // A CMYK side without a profile has no exact colour definition, so the final message
            // asks the user to check the print.
            if ((inputCmyk && input->iccProfile.isEmpty()) || (cmyk && first.iccProfile.isEmpty()))
                approximated = true;
        }
    }

    const QSize print = fabricBoardPixelSize(options.printWidthCm, options.printHeightCm, dpi);
    if (print.width() < 0)
        return failure(QStringLiteral("单图打印尺寸对应的像素数超出安全范围；请检查打印尺寸和源图 DPI。"));
    // Checked before the cast to int. A 0.5 cm gap at 300 dpi is 59.06 pixels and becomes 59.
    const double gapPixels = options.gapCm * dpi / 2.54;
    if (!std::isfinite(gapPixels) || gapPixels > maxSidePixels)
        return failure(QStringLiteral("图案间距对应的像素数超出安全范围。"));
    const int gap = int(std::round(gapPixels));
    const QSize boardSize = fabricBoardPixelSize(options.boardWidthCm, options.boardHeightCm, dpi);

    std::vector<Board> boards;
    if (combined) {
        if (boardSize.width() < 0)
            return failure(QStringLiteral("当前板幅和 DPI 对应的像素数超出安全范围；请降低 DPI 或板幅。"));
        std::vector<FabricBoardPlacement> placements;
        if (!layoutFabricBoards(boardSize, std::vector<QSize>(inputs.size(), print), gap, &placements))
            return failure(
                QStringLiteral("单图打印尺寸大于板幅，或无法完成自动排版；请检查板幅、单图尺寸和间距。"));
        for (const FabricBoardPlacement& placement : placements) {
            if (size_t(placement.board) >= boards.size())
                boards.resize(size_t(placement.board) + 1, Board{ {}, boardSize });
            boards[size_t(placement.board)].placements.push_back(placement);
        }
    } else {
        if (boardSize.width() < 0)
            return failure(QStringLiteral("板幅和统一 DPI 对应的像素数超出安全范围。"));
        // One board per source in the same order: the naming step below relies on boards[b]
        // belonging to inputs[b].
        for (size_t index = 0; index < inputs.size(); ++index) {
            Board board{ {}, boardSize };
            // A gap is counted between prints but not after the last one. On a 7087 pixel wide
            // board with 3307 pixel prints and a gap of 59, x takes 0 and 3366; the next start,
            // 6732, would end at 10039.
            for (qint64 y = 0; y + print.height() <= boardSize.height(); y += print.height() + gap) {
                for (qint64 x = 0; x + print.width() <= boardSize.width(); x += print.width() + gap) {
                    if (board.placements.size() >= maxPrintsPerBoard)
                        return failure(QStringLiteral("单张板幅中的图案数量过多；请增大单图打印尺寸。"));
                    board.placements.push_back({ qint32(index), 0, qint32(x), qint32(y), print.width(),
                                                 print.height(), false });
                }
            }
            if (board.placements.empty())
                return failure(QStringLiteral("单图打印尺寸大于板幅，无法在板幅内放置图案。"));
            boards.push_back(std::move(board));
        }
    }

    // Rotated prints read their source by columns, from a mapped copy kept in the temporary folder.
    std::vector<bool> rotated(inputs.size(), false);
    // One rotated placement anywhere marks the source, since its pixels are shared by all boards.
    for (const Board& board : boards) {
        for (const FabricBoardPlacement& placement : board.placements)
            rotated[size_t(placement.sourceIndex)] = rotated[size_t(placement.sourceIndex)] || placement.rotated;
    }
    for (size_t index = 0; index < inputs.size(); ++index) {
        if (!rotated[index] || inputs[index]->prepareRotated(temporary->path(), &cancel))
            continue;
        // A false result does not say why, so the flag tells a cancel from a storage failure.
        if (cancel.load())
            return failure(QStringLiteral("已取消。"));
        return failure(QStringLiteral("无法准备旋转排版的临时像素缓存。"));
    }

    // Sources in another colour are converted once for the whole run, not once per board pixel.
    std::vector<std::unique_ptr<FabricBoardConvertedRows>> converted;
    // Declared after converted so the views are destroyed first; their readers point into the row
    // objects, whose addresses stay fixed because the vector holds them by pointer.
    std::vector<FabricBoardSource> sources;
    sources.reserve(inputs.size());
    for (size_t index = 0; index < inputs.size(); ++index) {
        FabricBoardSource source = fabricBoardSourceOf(*inputs[index]);
        if (source.colorTransform) {
            auto rows = std::make_unique<FabricBoardConvertedRows>(source, channels, temporary->path());
            if (!rows->isOpen())
                return failure(QStringLiteral("无法创建颜色转换缓存。"));
            // Must come before view(), which hands out mapped pixels for column reads only when no
            // row is left to convert.
            if (rotated[index] && !rows->convertAll(&cancel)) {
                if (cancel.load())
                    return failure(QStringLiteral("已取消。"));
                return failure(QStringLiteral("读取源图像行数据失败：%1").arg(QFileInfo(source.path).fileName()));
            }
            source = rows->view();
            converted.push_back(std::move(rows));
        }
        sources.push_back(std::move(source));
    }

    // Names are chosen in board order before anything is delivered; two boards of one run never share a name.
    std::vector<FabricBoardPage> pages;
    QSet<QString> taken;
    for (size_t b = 0; b < boards.size(); ++b) {
        if (cancel.load())
            return failure(QStringLiteral("已取消。"));
        const QString page = pagePath(*temporary, b);
        const QString error = writeFabricBoardPage(page, boards[b].size, dpi, dpi, photometric, channels, sources,
                                                   boards[b].placements, first.iccProfile, options.stampFileName,
                                                   &cancel, progress, int(b), int(boards.size()));
        // The writer reports a cancel through this exact text, so changing it there would turn a
        // cancel into an ordinary error here.
        if (error == u"已取消")
            return failure(QStringLiteral("已取消，未生成输出文件。"));
        if (!error.isEmpty())
            return failure(error);
        if (!verifyPage(page, boards[b], dpi, photometric, first.iccProfile))
            return failure(QStringLiteral("输出 TIFF 校验失败，未交付文件。"));

        // Combined boards are numbered from 001. Otherwise flower.png with the default sizes gets
        // the base flower-60.00x40.00cm-28.00x28.00cm-米样.
        const QString base = combined
            ? QStringLiteral("米样打板-%1").arg(b + 1, 3, 10, QLatin1Char('0'))
            : QFileInfo(inputs[b]->path).completeBaseName()
                + QStringLiteral("-%1x%2cm-%3x%4cm-米样")
                      .arg(centimetres(options.boardWidthCm), centimetres(options.boardHeightCm),
                           centimetres(options.printWidthCm), centimetres(options.printHeightCm));
        pages.push_back({ page, base, freeFabricBoardName(outputFolder, base, taken) });
        taken.insert(pages.back().target);
    }

    const FabricBoardResult delivery = deliverFabricBoardPages(pages, outputFolder, cancel);
    if (!delivery.success)
        return delivery;

    // Called only after full success; on the earlier returns the destructor removes the folders
    // that are empty.
    created.keep();
    QString message = QStringLiteral("米样打板完成，共生成 %1 张 TIFF。").arg(boards.size());
    if (approximated)
        message += QStringLiteral("部分 CMYK 文件未嵌入 ICC，已按通用方式近似转换，请核对印样颜色。");
    return { true, int(boards.size()), message };
}

}  // namespace zoravi
