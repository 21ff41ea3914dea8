#include "recolor/png_export.h"

#include "platform/new_file_mode.h"
#include "platform/no_replace_move.h"

#include <QFileInfo>
#include <QImageWriter>
#include <QTemporaryFile>

namespace zoravi::recolor {
namespace {

const QString exportCancelledText = QStringLiteral("已取消导出。");
const QString occupiedText = QStringLiteral("请使用未占用的 PNG 文件名；不会覆盖已有文件。");
const QString cannotCreateText = QStringLiteral("无法在目标目录创建文件，请检查目录和可用空间。");
const QString writeFailedText = QStringLiteral("保存失败；未交付不完整结果。");
const QString moveFailedText = QStringLiteral("目标文件已存在或不可写，请选择新文件名。");

}  // namespace

QString exportPng(const QImage& working, const Settings& settings, const QString& targetPath,
                  const std::atomic<bool>* cancel)
{
    const Result result = recolorImage(working, settings, cancel);
    if (result.cancelled)
        return exportCancelledText;
    if (!result.error.isEmpty())
        return result.error;

    const QFileInfo target(targetPath);
    if (target.exists() || target.isSymLink()
        || target.suffix().compare(QLatin1String("png"), Qt::CaseInsensitive) != 0)
        return occupiedText;

    // Written beside the target, so that the last step is a move within one file system.
    QTemporaryFile temporary(target.absolutePath() + QStringLiteral("/.zoravi-recolor-XXXXXX"));
    temporary.setAutoRemove(true);
    if (!temporary.open())
        return cannotCreateText;
    QImageWriter writer(&temporary, "png");
    if (!writer.write(result.image) || !temporary.flush())
        return writeFailedText;
    // The temporary file is private; the delivered file gets the mode of any new file of the user.
    temporary.setPermissions(platform::newFilePermissions());
    temporary.close();
    if (cancel && cancel->load())
        return exportCancelledText;

    // Until now the file may have had no name at all (an unnamed temporary file); asking for it gives it the
    // template's name in the target folder, from where it moves without ever replacing a file.
    const QString written = temporary.fileName();
    if (platform::moveFileNoReplace(written, target.absoluteFilePath())
        != platform::NoReplaceMove::Moved)
        return moveFailedText;
    temporary.setAutoRemove(false);
    return QString();
}

}  // namespace zoravi::recolor
