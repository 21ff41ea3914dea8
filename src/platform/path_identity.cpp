#include "platform/path_identity.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <bit>
#include <cstring>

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

int comparePathOrder(QStringView a, QStringView b)
{
    if (a.utf16() == b.utf16() && a.size() == b.size())
        return 0;  // shared copies of one string
    return comparePathOrder(a, {}, b, {});
}

int comparePathOrder(QStringView aHead, QStringView aTail, QStringView bHead, QStringView bTail)
{
    // Same result as a case-insensitive QString::compare with a case-sensitive tie-break, but identical units
    // (long shared folder prefixes) and ASCII letters are compared directly: index sorts of millions of paths
    // spend their time here. Both joined strings are walked in stretches that are contiguous on both sides.
    QStringView a = aHead;
    QStringView b = bHead;
    bool aInTail = aTail.isEmpty();
    bool bInTail = bTail.isEmpty();
    int caseTie = 0;  // the first exact difference, which decides between case-insensitively equal paths
    char16_t previous = 0;  // the last unit both share before a and b
    for (;;) {
        if (a.isEmpty() && !aInTail) {
            a = aTail;
            aInTail = true;
        }
        if (b.isEmpty() && !bInTail) {
            b = bTail;
            bInTail = true;
        }
        if (a.isEmpty() || b.isEmpty())
            break;
        const qsizetype n = std::min(a.size(), b.size());
        const char16_t* pa = a.utf16();
        const char16_t* pb = b.utf16();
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
            // The rest of both is compared with Qt's folding; joined first only when it lies in two parts. A
            // shared high surrogate goes with it: Qt folds a letter beyond the BMP only as a whole pair.
            if (i > 0)
                previous = pa[i - 1];
            const QStringView pair = QChar::isHighSurrogate(previous) ? QStringView(&previous, 1) : QStringView();
            const auto rest = [&](QStringView part, bool inTail, QStringView tail, QString& joined) {
                if (pair.isEmpty() && inTail)
                    return part;
                joined = pair.toString().append(part).append(inTail ? QStringView() : tail);
                return QStringView(joined);
            };
            QString joinedA;
            QString joinedB;
            const QStringView restA = rest(a.sliced(i), aInTail, aTail, joinedA);
            const QStringView restB = rest(b.sliced(i), bInTail, bTail, joinedB);
            const int folded = restA.compare(restB, Qt::CaseInsensitive);
            if (folded != 0)
                return folded;
            return caseTie != 0 ? caseTie : restA.compare(restB, Qt::CaseSensitive);
        }
        previous = pa[n - 1];
        a = a.sliced(n);
        b = b.sliced(n);
    }
    const qsizetype la = aHead.size() + aTail.size();
    const qsizetype lb = bHead.size() + bTail.size();
    if (la != lb)
        return la < lb ? -1 : 1;
    return caseTie;
}

quint64 pathOrderKey(QStringView text)
{
    // Each unit below 0x80 folded as comparePathOrder folds it, every other unit as it is; the first unit in the
    // highest bits and 0 past the end, so that the keys compare as the folded starts do.
    quint64 key = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(text.size(), 4); ++i) {
        const char16_t unit = text.utf16()[i];
        key |= quint64(unit >= u'A' && unit <= u'Z' ? unit + 32 : unit) << (48 - 16 * i);
    }
    return key;
}

int comparePathOrder(quint64 keyA, QStringView a, quint64 keyB, QStringView b)
{
    // Where two keys first differ in two ASCII units, that difference is comparePathOrder's verdict: the units
    // before compare equal there too. Anything else is left to the strings themselves.
    if (keyA != keyB) {
        const int shift = 48 - std::countl_zero(keyA ^ keyB) / 16 * 16;
        const auto unitA = char16_t(keyA >> shift);
        const auto unitB = char16_t(keyB >> shift);
        if (unitA < 0x80 && unitB < 0x80)
            return unitA < unitB ? -1 : 1;
    }
    return comparePathOrder(a, b);
}

void sortPaths(QStringList& paths)
{
    std::sort(paths.begin(), paths.end(), pathOrderLess);
}

}  // namespace zoravi::platform
