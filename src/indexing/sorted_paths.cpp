/*
 * Searches, merges and cuts path lists that share one order, platform::pathOrderLess. Callers must
 * pass lists already in that order, since nothing here checks it and the binary searches would
 * land in the wrong place. caseBlockBelow gives half-open index ranges in the form mergeOutside
 * takes for removal. Both merges build a new list, and both turn to binary search when one side is
 * more than 64 times longer than the other.
 */
#include "indexing/sorted_paths.h"

#include "platform/path_identity.h"

#include <algorithm>
#include <iterator>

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
    // Raising the final "/" to the next character, "0", gives the first possible string past the
    // block: for "/a" the bounds are "/a/" and "/a0". The prefix always ends in "/", so there is a
    // last character to raise.
    prefixEnd[prefixEnd.size() - 1] = QChar(prefixEnd.at(prefixEnd.size() - 1).unicode() + 1);
    return { lowerBound(paths, prefix), lowerBound(paths, prefixEnd) };
}

void sortUnique(QStringList& paths)
{
    platform::sortPaths(paths);
    // std::unique drops only neighbours, so the sort has to come first. "/a" and "/A" differ and
    // both stay.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

void appendShared(QStringList& out, const QStringList& from, qsizetype begin, qsizetype end)
{
    // Each copy touches its string's reference count somewhere on the heap; asking for those lines ahead of time
    // turns millions of sequential cache misses into overlapping ones.
    constexpr qsizetype ahead = 16;
    for (qsizetype i = begin; i < end; ++i) {
        // The bound keeps the look-ahead inside the range; the 1 asks for the line for writing, as
        // the copy raises the count.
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
    // 100 paths against 10000 take this branch (6400 < 10000); 200 paths do not (12800).
    if (small.size() * 64 < large.size()) {
        // A few paths into a long list: binary searches and copies of shared strings, few comparisons.
        auto from = large.cbegin();
        for (const QString& path : small) {
            const auto at = std::lower_bound(from, large.cend(), path, platform::pathOrderLess);
            appendShared(merged, large, from - large.cbegin(), at - large.cbegin());
            // An entry equal to path is not skipped: it stays at the front of the remaining part
            // and is copied with the next stretch. That is why path itself is appended only when
            // large lacks it; the comparison with the last merged entry catches repeats within
            // small.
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

QStringList mergeOutside(const QStringList& paths, std::vector<std::pair<qsizetype, qsizetype>> ranges,
                         const QStringList& found)
{
    using Range = std::pair<qsizetype, qsizetype>;
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> removed;  // disjoint and ordered
    for (const Range& range : ranges) {
        if (range.first >= range.second)
            continue;
        // Sorting by start means only the last joined range can touch the next one. [2,5), [5,8)
        // and [20,30) become [2,8) and [20,30).
        if (!removed.empty() && range.first <= removed.back().second)
            removed.back().second = std::max(removed.back().second, range.second);
        else
            removed.push_back(range);
    }
    // Only the last range starting at or before index can contain it. With [2,8) removed, 7 is
    // dropped and 8 is kept.
    const auto isKept = [&](qsizetype index) {
        const auto after = std::upper_bound(removed.cbegin(), removed.cend(), index,
                                            [](qsizetype value, const Range& range) { return value < range.first; });
        return after == removed.cbegin() || std::prev(after)->second <= index;
    };

    QStringList merged;
    merged.reserve(paths.size() + found.size());
    qsizetype cursor = 0;
    size_t next = 0;
    // Copies the kept entries before index upTo.
    const auto keepUpTo = [&](qsizetype upTo) {
        // cursor may jump beyond upTo when a removed range spans it; later calls with a smaller
        // upTo then copy nothing. With [2,8) removed, upTo 5 copies entries 0 and 1 and leaves
        // cursor at 8.
        while (cursor < upTo) {
            while (next < removed.size() && removed[next].second <= cursor)
                ++next;
            if (next < removed.size() && removed[next].first <= cursor) {
                cursor = removed[next].second;
                continue;
            }
            const qsizetype stop = std::min(upTo, next < removed.size() ? removed[next].first : paths.size());
            appendShared(merged, paths, cursor, stop);
            cursor = stop;
        }
    };
    // A few found paths go in by binary search; many by walking both lists.
    const bool fewFound = found.size() * 64 < paths.size();
    qsizetype at = 0;
    for (const QString& path : found) {
        if (fewFound) {
            at = std::lower_bound(paths.cbegin() + at, paths.cend(), path, platform::pathOrderLess) - paths.cbegin();
        } else {
            while (at < paths.size() && platform::pathOrderLess(paths.at(at), path))
                ++at;
        }
        keepUpTo(at);
        // When the equal entry lies in a removed range, path is appended in its place, so a path
        // both removed and found survives once.
        if (at < paths.size() && paths.at(at) == path && isKept(at))
            continue;  // the kept entry follows
        merged.append(path);
    }
    keepUpTo(paths.size());
    return merged;
}

}  // namespace zoravi::sorted_paths
