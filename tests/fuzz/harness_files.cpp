// The helpers the fuzz targets share, whichever main they link.
#include "fuzz_driver.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

QString zoravi::fuzz::scratchPath(const QString& name)
{
    static QTemporaryDir folder;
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
