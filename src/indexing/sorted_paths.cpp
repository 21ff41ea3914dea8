#include "indexing/sorted_paths.h"

#include "platform/path_identity.h"

#include <algorithm>

namespace zoravi::sorted_paths {

qsizetype lowerBound(const QStringList& paths, const QString& value)
{
    return std::lower_bound(paths.cbegin(), paths.cend(), value, platform::pathOrderLess) - paths.cbegin();
}

QString folderPrefix(const QString& folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

std::pair<qsizetype, qsizetype> caseBlockBelow(const QStringList& paths, const QString& folder)
{
    const QString prefix = folderPrefix(folder);
    QString prefixEnd = prefix;
    prefixEnd[prefixEnd.size() - 1] = QChar(prefixEnd.at(prefixEnd.size() - 1).unicode() + 1);
    return { lowerBound(paths, prefix), lowerBound(paths, prefixEnd) };
}

void sortUnique(QStringList& paths)
{
    platform::sortPaths(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

void appendShared(QStringList& out, const QStringList& from, qsizetype begin, qsizetype end)
{
    // Each copy touches its string's reference count somewhere on the heap; asking for those lines ahead of time
    // turns millions of sequential cache misses into overlapping ones.
    constexpr qsizetype ahead = 16;
    for (qsizetype i = begin; i < end; ++i) {
        if (i + ahead < end)
            __builtin_prefetch(from.at(i + ahead).constData(), 1);
        out.append(from.at(i));
    }
}

QStringList mergeUnique(const QStringList& a, const QStringList& b)
{
    const QStringList& large = a.size() >= b.size() ? a : b;
    const QStringList& small = a.size() >= b.size() ? b : a;
    QStringList merged;
    merged.reserve(a.size() + b.size());
    if (small.size() * 64 < large.size()) {
        // A few paths into a long list: binary searches and copies of shared strings, few comparisons.
        auto from = large.cbegin();
        for (const QString& path : small) {
            const auto at = std::lower_bound(from, large.cend(), path, platform::pathOrderLess);
            appendShared(merged, large, from - large.cbegin(), at - large.cbegin());
            from = at;
            if ((at == large.cend() || *at != path) && (merged.isEmpty() || merged.constLast() != path))
                merged.append(path);
        }
        appendShared(merged, large, from - large.cbegin(), large.size());
        return merged;
    }
    std::merge(a.cbegin(), a.cend(), b.cbegin(), b.cend(), std::back_inserter(merged), platform::pathOrderLess);
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    return merged;
}

}  // namespace zoravi::sorted_paths
