/*
 * Copies the chart built into the program to a path the user chose and compares the length and
 * SHA-256 of the copied bytes with built-in constants. copyColorCard passes the resource path to
 * copyPrintChart, which hashes each piece as it writes it and commits the save file only after the
 * comparison. Failure and cancelling both leave as a thrown QString.
 */
#include "cloud/print_chart.h"


#include "cloud/print_chart_constants.h"
#include "platform/running_sha256.h"

#include <QFile>
#include <QSaveFile>

namespace zoravi::cloud {
namespace {

constexpr qint64 CopyPieceBytes = 65536;

bool cancelled(const CancelFlag& cancel)
{
    // A null flag means that the copy cannot be cancelled.
    return cancel && cancel->load();
}

}  // namespace

qint64 printChartLength()
{
    return print_chart::expectedLength;
}

QString printChartSha256()
{
    return QString::fromLatin1(print_chart::expectedSha256);
}

FileResult copyPrintChart(const QString& source, const QString& path, const CancelFlag& cancel)
{
    QFile chart(source);
    if (!chart.open(QIODevice::ReadOnly))
        throw QStringLiteral("内置色卡无法读取，请检查软件文件");
    QSaveFile target(path);
    if (!target.open(QIODevice::WriteOnly))
        throw QStringLiteral("色卡保存位置无法写入，请重新选择位置");

    platform::RunningSha256 digest;
    qint64 copied = 0;
    QByteArray piece;
    while (!chart.atEnd()) {
        if (cancelled(cancel))
            throw QStringLiteral("色卡保存已取消");
        piece = chart.read(CopyPieceBytes);
        // An empty read before the end is a read error; without this test the loop might never
        // finish.
        if (piece.isEmpty() || target.write(piece) != piece.size())
            throw QStringLiteral("色卡保存失败，请检查磁盘空间");
        digest.addData(piece);
        copied += piece.size();
    }
    const QString sha256 = QString::fromLatin1(digest.result().toHex());
    // The save file is discarded when it goes out of scope uncommitted, so a bad copy leaves nothing at path.
    if (copied != printChartLength() || sha256 != printChartSha256())
        throw QStringLiteral("内置色卡完整性校验失败，请检查软件文件");
    // The last point at which cancelling works: commit puts the file at path.
    if (cancelled(cancel))
        throw QStringLiteral("色卡保存已取消");
    if (!target.commit())
        throw QStringLiteral("色卡保存失败，请重新选择位置");
    return FileResult { QJsonObject { { QStringLiteral("size"), printChartLength() },
                                      { QStringLiteral("sha256"), sha256 } },
                        path, {} };
}

FileResult copyColorCard(const QString& path, const CancelFlag& cancel)
{
    return copyPrintChart(QString::fromLatin1(PrintChartResource), path, cancel);
}

}  // namespace zoravi::cloud
