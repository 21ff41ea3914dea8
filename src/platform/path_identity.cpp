#include "platform/path_identity.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zoravi::platform {

namespace {

// Absolute, without "." or ".." segments and without doubled or trailing separators: already its own key. Most
// paths the program holds come from listings, and keys are asked for tens of thousands of them at once.
bool isCleanAbsolute(const QString& path)
{
    const qsizetype size = path.size();
    if (size == 0 || path.at(0) != QLatin1Char('/'))
        return false;
    if (size == 1)
        return true;
    if (path.at(size - 1) == QLatin1Char('/'))
        return false;
    const QChar* text = path.constData();
    for (qsizetype i = 0; i + 1 < size; ++i) {
        if (text[i] != QLatin1Char('/'))
            continue;
        if (text[i + 1] == QLatin1Char('/'))
            return false;
        if (text[i + 1] != QLatin1Char('.'))
            continue;
        // "/." or "/.." ending the path or followed by a separator.
        qsizetype end = i + 2;
        if (end < size && text[end] == QLatin1Char('.'))
            ++end;
        if (end == size || text[end] == QLatin1Char('/'))
            return false;
    }
    return true;
}

}  // namespace

QString pathKey(const QString& path)
{
    if (path.isEmpty())
        return QString();
    if (isCleanAbsolute(path))
        return path;
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool samePath(const QString& a, const QString& b)
{
    return pathKey(a) == pathKey(b);
}

bool pathIsWithin(const QString& path, const QString& root)
{
    const QString key = pathKey(path);
    const QString rootKey = pathKey(root);
    if (key.isEmpty() || rootKey.isEmpty())
        return false;
    if (key == rootKey)
        return true;
    if (!key.startsWith(rootKey))
        return false;
    // "/" already ends with the separator; any other cleaned key does not.
    return rootKey.endsWith(QLatin1Char('/')) || key.at(rootKey.size()) == QLatin1Char('/');
}

int comparePathOrder(const QString& a, const QString& b)
{
    // Same result as a case-insensitive QString::compare with a case-sensitive tie-break, but identical units
    // (long shared folder prefixes) and ASCII letters are compared directly: index sorts of millions of paths
    // spend their time here.
    const char16_t* pa = reinterpret_cast<const char16_t*>(a.constData());
    const char16_t* pb = reinterpret_cast<const char16_t*>(b.constData());
    const qsizetype la = a.size();
    const qsizetype lb = b.size();
    if (pa == pb && la == lb)
        return 0;  // shared copies of one string
    const qsizetype n = std::min(la, lb);
    // The identical start (a shared folder prefix) is skipped four units at a time.
    qsizetype i = 0;
    for (; i + 4 <= n; i += 4) {
        quint64 wa;
        quint64 wb;
        std::memcpy(&wa, pa + i, sizeof wa);
        std::memcpy(&wb, pb + i, sizeof wb);
        if (wa != wb)
            break;
    }
    int caseTie = 0;  // the first exact difference, which decides between case-insensitively equal paths
    for (; i < n; ++i) {
        const char16_t ca = pa[i];
        const char16_t cb = pb[i];
        if (ca == cb)
            continue;
        if (ca < 0x80 && cb < 0x80) {
            const int fa = ca >= 'A' && ca <= 'Z' ? ca + 32 : ca;
            const int fb = cb >= 'A' && cb <= 'Z' ? cb + 32 : cb;
            if (fa != fb)
                return fa - fb;
            if (caseTie == 0)
                caseTie = int(ca) - int(cb);
            continue;
        }
        const QStringView restA(pa + i, la - i);
        const QStringView restB(pb + i, lb - i);
        const int folded = restA.compare(restB, Qt::CaseInsensitive);
        if (folded != 0)
            return folded;
        return caseTie != 0 ? caseTie : restA.compare(restB, Qt::CaseSensitive);
    }
    if (la != lb)
        return la < lb ? -1 : 1;
    return caseTie;
}

void sortPaths(QStringList& paths)
{
    std::sort(paths.begin(), paths.end(), pathOrderLess);
}

}  // namespace zoravi::platform
