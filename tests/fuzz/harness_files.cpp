// The helpers the fuzz targets share, whichever main they link.
#include "fuzz_driver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

// In memory where the system offers a place for it: targets rewrite their input file hundreds of times a second,
// and a disk file system turns every truncation and rewrite into block bookkeeping.
QString scratchTemplate()
{
    const QFileInfo memory(QStringLiteral("/dev/shm"));
    if (memory.isDir() && memory.isWritable())
        return memory.filePath() + QStringLiteral("/zoravi-fuzz-XXXXXX");
    return {};
}

}  // namespace

QString zoravi::fuzz::scratchPath(const QString& name)
{
    static const QString where = scratchTemplate();
    static QTemporaryDir folder = where.isEmpty() ? QTemporaryDir() : QTemporaryDir(where);
    return folder.filePath(name);
}

QByteArray zoravi::fuzz::readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool zoravi::fuzz::writeSeeds(const QList<QByteArray>& all, const QString& folder)
{
    if (all.isEmpty() || !QDir().mkpath(folder))
        return false;
    for (qsizetype i = 0; i < all.size(); ++i) {
        QFile file(QDir(folder).filePath(QStringLiteral("seed-%1").arg(i)));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(all[i]) != all[i].size()
            || !file.flush())
            return false;
    }
    return true;
}

QByteArray zoravi::fuzz::taggedFile(char kind, const QString& path, const QString& writeError)
{
    return writeError.isEmpty() ? kind + readFile(path) : QByteArray();
}

bool zoravi::fuzz::fitsInto(const QImage& image, const QSize& bound)
{
    return image.width() <= bound.width() && image.height() <= bound.height();
}

QByteArray zoravi::fuzz::compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
