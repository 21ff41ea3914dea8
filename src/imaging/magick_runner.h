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

class QProcess;

#include <memory>
#include <optional>

namespace zoravi {

// "-limit" memory 512MiB, map 1GiB, disk 2GiB, thread 2.
extern const QStringList magickPreviewLimits;

// The ImageMagick in use: ImageMagick 7's "magick" (identify as its sub-command), else Debian's ImageMagick 6
// "convert" and "identify", from the system's program folders only (never from PATH, whose first entries any
// user or launcher may set). Found once; empty paths when there is none.
struct MagickPrograms {
    QString convert;
    QString identify;
    bool subcommands = false;  // one "magick" program: identify runs as "magick identify ..."
};
MagickPrograms magickPrograms();

// The converting program (magick or convert); empty when ImageMagick is missing.
QString magickExecutable();

// The system folders searched for ImageMagick, in order.
QStringList magickProgramFolders();
// The lookup itself, over the given folders: in each folder in turn "magick", else "convert" with "identify".
MagickPrograms findMagickPrograms(const QStringList& folders);

// The folder holding the program's own policy.xml: "ImageMagick" beside the executable (build tree) or
// "../share/zoravi/ImageMagick" from it (installed layout). Empty when neither has the file.
QString magickPolicyFolder();
QString magickPolicyFolderFor(const QString& programFolder);

// The start-up warning when the policy folder is missing; empty when it was found.
QString magickPolicyWarning();

// The environment of every ImageMagick child: the program's own configuration folder (policy.xml), without
// ZORAVI_MAGICK_HOME.
QProcessEnvironment magickProcessEnvironment();

// Prepares an ImageMagick child: the environment above, its cache files in `cacheFolder` (a private temporary
// folder, so they go with it also after a kill), and an address-space cap that stops a coder's own buffers, which
// ImageMagick's resource limits do not count, from taking the machine's memory.
void prepareMagickProcess(QProcess& process, const QString& cacheFolder);

// Arguments that convert a CMYK image with its embedded ICC profile to sRGB (Little CMS inside ImageMagick, the
// profile's rendering intent); the sRGB profile then replaces the embedded one. Writes Little CMS's sRGB profile
// into `folder` for it; empty when that file cannot be written.
QStringList magickSrgbConversion(const QString& folder);

// The input coder for a file suffix (any letter case): "TIFF", "PNG", "JPEG", "BMP", "WEBP", "PSD", "PDF" for
// Illustrator files and "EPS"; empty for every other suffix. PDF and EPS stay refused by the policy.
QString magickInputCoder(const QString& suffix);

// Program and arguments of an identify run.
struct MagickCommand {
    QString program;
    QStringList arguments;
};
MagickCommand magickIdentifyCommand(const QStringList& arguments);

// Runs the program with the arguments (no shell) from the program's folder, prepared as above with a cache
// folder of its own. True only for a normal exit with code 0; then standardOutput holds what it wrote. Killed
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
