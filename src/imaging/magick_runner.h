// Runs ImageMagick as an outside process (resource limits, a time limit, interruption), and the general fallback
// preview built on it: size query, then a downsampled 8-bit RGBA PNG read back into a Preview.
#pragma once

#include "imaging/preview.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace zoravi {

// "-limit" memory 512MiB, map 1GiB, disk 2GiB, thread 2.
extern const QStringList magickPreviewLimits;

// The ImageMagick in use: ImageMagick 7's "magick" (identify as its sub-command), else Debian's ImageMagick 6
// "convert" and "identify" from one folder of PATH. Found once; empty paths when there is none.
struct MagickPrograms {
    QString convert;
    QString identify;
    bool subcommands = false;  // one "magick" program: identify runs as "magick identify ..."
};
MagickPrograms magickPrograms();

// The converting program (magick or convert); empty when ImageMagick is missing.
QString magickExecutable();

// The environment of every ImageMagick child: the program's own configuration folder (policy.xml), without
// ZORAVI_MAGICK_HOME.
QProcessEnvironment magickProcessEnvironment();

// The input coder for a file suffix (any letter case): "TIFF", "PNG", "JPEG", "BMP", "WEBP", "PSD", "PDF" for
// Illustrator files and "EPS"; empty for every other suffix. PDF and EPS stay refused by the policy.
QString magickInputCoder(const QString& suffix);

// Program and arguments of an identify run.
struct MagickCommand {
    QString program;
    QStringList arguments;
};
MagickCommand magickIdentifyCommand(const QStringList& arguments);

// Runs the program with the arguments (no shell) from the program's folder, with the program's own ImageMagick
// configuration folder. True only for a normal exit with code 0; then standardOutput holds what it wrote. Killed
// after 120 seconds or when the calling thread is asked to stop.
bool runMagick(const QString& program, const QStringList& arguments, QByteArray* standardOutput);

// Width and height from the "%w %h" output of a size query: the first two space-separated decimal numbers, both
// positive; false otherwise.
bool parseMagickSize(const QByteArray& output, QSize* size);

// The general fallback preview, never larger than the bound.
Preview magickLimitedPreview(const QString& path, const QSize& bound);

// The file handed to ImageMagick: a link with a fixed name in a private temporary folder, behind the coder fixed
// from the suffix, so that characters such as "*", "?" or "[" in the user's file name are never interpreted.
class MagickInput {
public:
    // Null when the temporary folder or the link cannot be made.
    static std::unique_ptr<MagickInput> create(const QString& path, const QString& coder);
    // For a file the program itself writes later as outputPath(name): the argument names it directly.
    static std::unique_ptr<MagickInput> createForOwnFile(const QString& name, const QString& coder);

    // Coder, ":", the link's path and "[0]" (first page or frame).
    QString argument() const { return m_argument; }
    // A path for an output file inside the same private folder.
    QString outputPath(const QString& name) const { return m_folder.filePath(name); }
    QString folderPath() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
    QString m_argument;
    explicit MagickInput(const QString& folderTemplate);
    static std::unique_ptr<MagickInput> createFolder();
};

// Test seams: replace the programs found on this system, and shorten the time limit.
void setMagickProgramsForTesting(std::optional<MagickPrograms> programs);
void setMagickTimeLimitForTesting(int milliseconds);

}  // namespace zoravi
