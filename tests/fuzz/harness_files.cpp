// The file helpers every fuzz target shares, whichever main it links.
#include "fuzz_driver.h"

#include <QDir>
#include <QFile>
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

bool zoravi::fuzz::writeSeeds(const QString& folder)
{
    const QList<QByteArray> all = seeds();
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
