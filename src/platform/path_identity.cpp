#include "platform/path_identity.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <bit>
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

int comparePathOrder(QStringView a, QStringView b)
{
    // Same result as a case-insensitive QString::compare with a case-sensitive tie-break, but identical units
    // (long shared folder prefixes) and ASCII letters are compared directly: index sorts of millions of paths
    // spend their time here.
    const char16_t* pa = a.utf16();
    const char16_t* pb = b.utf16();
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

int comparePathOrder(QStringView aHead, QStringView aTail, QStringView bHead, QStringView bTail)
{
    // comparePathOrder's walk, over stretches that are contiguous on both sides.
    QStringView a = aHead;
    QStringView b = bHead;
    bool aInTail = false;
    bool bInTail = false;
    int caseTie = 0;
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
            // Rare: the rest of both is joined and compared as comparePathOrder compares it.
            QString restA = a.sliced(i).toString();
            if (!aInTail)
                restA += aTail;
            QString restB = b.sliced(i).toString();
            if (!bInTail)
                restB += bTail;
            const int folded = restA.compare(restB, Qt::CaseInsensitive);
            if (folded != 0)
                return folded;
            return caseTie != 0 ? caseTie : restA.compare(restB, Qt::CaseSensitive);
        }
        a = a.sliced(n);
        b = b.sliced(n);
    }
    const qsizetype la = aHead.size() + aTail.size();
    const qsizetype lb = bHead.size() + bTail.size();
    if (la != lb)
        return la < lb ? -1 : 1;
    return caseTie;
}

namespace {

// One string of pathOrder with its key: every unit below 0x80 folded as comparePathOrder folds it, every other
// unit as it is. Where two keys first differ in two such ASCII units, that difference is comparePathOrder's
// verdict (the units before compare equal there too); where they first differ in another unit, the strings
// themselves are compared. Equal keys of equal length differ in letter case only: the exact units decide.
struct KeyedString {
    quint64 head;  // the first four key units, the first in the highest bits; 0 past the end
    const char16_t* key;
    const char16_t* text;
    quint32 length;
    quint32 index;
};

char16_t foldedUnit(char16_t unit)
{
    return unit >= u'A' && unit <= u'Z' ? char16_t(unit + 32) : unit;
}

int orderOfUnits(char16_t a, char16_t b, const KeyedString& x, const KeyedString& y)
{
    if (a < 0x80 && b < 0x80)
        return a < b ? -1 : 1;
    return comparePathOrder(QStringView(x.text, x.length), QStringView(y.text, y.length));
}

int compareKeyed(const KeyedString& a, const KeyedString& b)
{
    if (a.head != b.head) {
        const int shift = 48 - std::countl_zero(a.head ^ b.head) / 16 * 16;
        return orderOfUnits(char16_t(a.head >> shift), char16_t(b.head >> shift), a, b);
    }
    const qsizetype n = std::min(a.length, b.length);
    qsizetype i = 4;
    for (; i + 4 <= n; i += 4) {
        quint64 wa;
        quint64 wb;
        std::memcpy(&wa, a.key + i, sizeof wa);
        std::memcpy(&wb, b.key + i, sizeof wb);
        if (wa != wb)
            break;
    }
    for (; i < n; ++i) {
        if (a.key[i] != b.key[i])
            return orderOfUnits(a.key[i], b.key[i], a, b);
    }
    if (a.length != b.length)
        return a.length < b.length ? -1 : 1;
    return QStringView(a.text, a.length).compare(QStringView(b.text, b.length), Qt::CaseSensitive);
}

}  // namespace

std::vector<quint32> pathOrder(const QList<QStringView>& strings)
{
    qsizetype units = 0;
    for (const QStringView text : strings)
        units += text.size();
    std::vector<char16_t> keys(size_t(std::max<qsizetype>(units, 1)));
    std::vector<KeyedString> keyed;
    keyed.reserve(size_t(strings.size()));
    char16_t* next = keys.data();
    for (qsizetype i = 0; i < strings.size(); ++i) {
        const QStringView text = strings.at(i);
        quint64 head = 0;
        for (qsizetype u = 0; u < text.size(); ++u) {
            const char16_t unit = text.utf16()[u];
            next[u] = unit < 0x80 ? foldedUnit(unit) : unit;
            if (u < 4)
                head |= quint64(next[u]) << (48 - 16 * u);
        }
        keyed.push_back({ head, next, text.utf16(), quint32(text.size()), quint32(i) });
        next += text.size();
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const KeyedString& a, const KeyedString& b) { return compareKeyed(a, b) < 0; });
    std::vector<quint32> order;
    order.reserve(keyed.size());
    for (const KeyedString& entry : keyed)
        order.push_back(entry.index);
    return order;
}

void sortPaths(QStringList& paths)
{
    std::sort(paths.begin(), paths.end(), pathOrderLess);
}

}  // namespace zoravi::platform
