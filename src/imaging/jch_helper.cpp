/*
 * Decodes a JCH file at full size and writes it as PNG; a throw on the way becomes an error file
 * and exit status 1.
 */
#include "imaging/jch_helper.h"

#include "imaging/jch_file.h"

#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>

#include <stdexcept>

namespace zoravi {
namespace {

constexpr qsizetype maxErrorBytes = 2048;

}  // namespace

int writeJchErrorFile(const QString& targetPath, const QString& message)
{
    QSaveFile file(targetPath + QStringLiteral(".error"));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(message.toUtf8().left(maxErrorBytes));
    file.commit();
    return 1;
}

int decodeJchToPng(const QString& sourcePath, const QString& targetPath)
{
    try {
        // commit would replace an existing file, so a target that is already there is refused
        // first.
        jchRequire(!QFileInfo::exists(targetPath), "JCH 转换临时目标已存在");
        JchFile file(sourcePath);
        file.open(false);
        const QImage image = file.composite(QSize(-1, -1));
        QSaveFile target(targetPath);
        jchRequire(target.open(QIODevice::WriteOnly), "无法创建 JCH 转换临时文件");
        QImageWriter writer(&target, "PNG");
        jchRequire(writer.write(image), "JCH 原图编码失败");
        // Until commit the PNG is in a temporary file, which QSaveFile discards when a throw
        // leaves this scope.
        jchRequire(target.commit(), "JCH 转换临时文件保存失败");
        return 0;
    } catch (const std::exception& error) {
        return writeJchErrorFile(targetPath, QString::fromUtf8(error.what()));
    }
}

}  // namespace zoravi
