#include "indexing/filename_search_snapshot.h"

#include "imaging/preview.h"
#include "indexing/background_jobs.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QSet>
#include <QStringMatcher>
#include <QThread>
#include <QThreadPool>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace zoravi {

namespace {

constexpr int cancelCheckInterval = 256;
// Names scanned between two looks at the cancel flag; small enough to stop a query within a millisecond or so.
constexpr qsizetype scanBlock = 4096;
// Below this many names one thread is quicker than starting others.
constexpr qsizetype parallelThreshold = 65536;

QSet<QString> foldedImageSuffixes()
{
    QSet<QString> suffixes;
    for (const QString& filter : supportedImageFilters())
        suffixes.insert(filter.mid(2).toCaseFolded());
    return suffixes;
}

bool cancelledAt(qsizetype i, const CancelFlag& cancel)
{
    return i % cancelCheckInterval == 0 && cancel->load(std::memory_order_relaxed);
}

// One query's needle and filters, shared read-only by the workers.
class NameScan {
public:
    NameScan(const FilenameSearchSnapshot& snapshot, const QString& folded, bool allFileTypes, const QString& prefix)
        : snapshot(snapshot)
        , needle(folded)
        , matcher(folded)
        , allFileTypes(allFileTypes)
        , prefix(prefix)
    {
    }

    // Appends the matching entries of [first, last) to out, in order; false when cancelled.
    bool run(qsizetype first, qsizetype last, const CancelFlag& cancel, QList<qsizetype>& out) const
    {
        for (qsizetype block = first; block < last; block += scanBlock) {
            if (cancel->load(std::memory_order_relaxed))
                return false;
            scanNames(block, std::min(last, block + scanBlock), out);
        }
        return true;
    }

private:
    bool accepts(qsizetype i) const
    {
        if (!allFileTypes && !snapshot.imageFlags.testBit(i))
            return false;
        return prefix.isEmpty() || snapshot.paths.at(i).startsWith(prefix);
    }

    // The first occurrence of the needle in text at or after from; -1 when none.
    qsizetype find(QStringView text, qsizetype from) const
    {
        if (needle.size() == 1)
            return text.indexOf(needle.front(), from);
#if defined(__SSE2__)
        // Eight candidate starts at a time: those whose first and last characters both fit are compared in full.
        // Several times quicker than a Boyer-Moore search over the whole buffer, which no-match queries scan.
        const qsizetype length = needle.size();
        const auto* data = reinterpret_cast<const char16_t*>(text.utf16());
        const auto* wanted = reinterpret_cast<const char16_t*>(needle.utf16());
        const qsizetype lastStart = text.size() - length;
        const __m128i first = _mm_set1_epi16(short(wanted[0]));
        const __m128i last = _mm_set1_epi16(short(wanted[length - 1]));
        const size_t middleBytes = size_t(length - 2) * sizeof(char16_t);
        qsizetype i = from;
        for (; i + 7 <= lastStart; i += 8) {
            const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + length - 1));
            auto mask = unsigned(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi16(head, first), _mm_cmpeq_epi16(tail, last))));
            while (mask) {
                const int bit = __builtin_ctz(mask);  // even: each character sets two bits
                const qsizetype at = i + bit / 2;
                if (std::memcmp(data + at + 1, wanted + 1, middleBytes) == 0)
                    return at;
                mask &= ~(3u << bit);
            }
        }
        for (; i <= lastStart; ++i) {
            if (data[i] == wanted[0] && data[i + length - 1] == wanted[length - 1]
                && std::memcmp(data + i + 1, wanted + 1, middleBytes) == 0)
                return i;
        }
        return -1;
#else
        return matcher.indexIn(text, from);
#endif
    }

    void scanNames(qsizetype first, qsizetype last, QList<qsizetype>& out) const
    {
        const qsizetype* starts = snapshot.nameStarts.constData();
        if (needle.isEmpty()) {
            for (qsizetype i = first; i < last; ++i)
                if (accepts(i))
                    out.append(i);
            return;
        }
        // One search over the block's names back to back; a hit that runs past the end of its name is no match,
        // and no later start in that name can fit either, so the search goes on at the next name.
        const qsizetype base = starts[first];
        const QStringView text = QStringView(snapshot.foldedText).sliced(base, starts[last] - base);
        const qsizetype length = needle.size();
        qsizetype entry = first;
        qsizetype from = 0;
        while (from <= text.size() - length) {
            const qsizetype hit = find(text, from);
            if (hit < 0)
                break;
            const qsizetype at = base + hit;
            // Hits are in order and mostly in the next few names: walking forward beats a binary search.
            while (starts[entry + 1] <= at)
                ++entry;
            const qsizetype next = starts[entry + 1];
            if (at + length <= next && accepts(entry))
                out.append(entry);
            from = next - base;
            ++entry;
        }
    }

    const FilenameSearchSnapshot& snapshot;
    const QString needle;
    const QStringMatcher matcher;
    const bool allFileTypes;
    const QString prefix;
};

}  // namespace

QStringList FilenameMatches::paths(qsizetype from, qsizetype count) const
{
    QStringList page;
    if (!snapshot || from < 0 || count <= 0 || from >= entries.size())
        return page;
    const qsizetype end = from + std::min(count, entries.size() - from);
    page.reserve(end - from);
    for (qsizetype i = from; i < end; ++i)
        page.append(snapshot->paths.at(entries.at(i)));
    return page;
}

FilenameSnapshotPointer buildFilenameSearchSnapshot(const QStringList& paths, const CancelFlag& cancel,
                                                    const FilenameSnapshotPointer& previous)
{
    std::shared_ptr<FilenameSearchSnapshot> snapshot(new FilenameSearchSnapshot, releaseFilenameSearchSnapshot);
    const qsizetype n = paths.size();
    snapshot->paths = paths;
    snapshot->nameStarts.reserve(n + 1);
    snapshot->imageFlags.resize(n);
    if (previous)
        snapshot->foldedText.reserve(previous->foldedText.size() + previous->foldedText.size() / 8);
    const QSet<QString> suffixes = foldedImageSuffixes();
    QString& text = snapshot->foldedText;

    qsizetype j = 0;
    const qsizetype previousCount = previous ? previous->paths.size() : 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (cancelledAt(i, cancel))
            return nullptr;
        snapshot->nameStarts.append(text.size());
        const QString& path = paths.at(i);
        if (previous) {
            // The path order is total, so a surviving path is met exactly; its folded name is copied, not folded
            // again. A path that differs from an old one only in letter case gets its (equal) name computed anew.
            int order = 1;
            while (j < previousCount && (order = platform::comparePathOrder(previous->paths.at(j), path)) < 0)
                ++j;
            if (j < previousCount && order == 0) {
                text.append(previous->foldedName(j));
                snapshot->imageFlags.setBit(i, previous->imageFlags.testBit(j));
                continue;
            }
        }
        // A name whose bytes are not UTF-8 is searched by what the user sees of it.
        const QString name =
            platform::displayFileName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)).toCaseFolded();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        snapshot->imageFlags.setBit(i, dot >= 0 && suffixes.contains(name.mid(dot + 1)));
        text.append(name);
    }
    snapshot->nameStarts.append(text.size());
    if (text.capacity() - text.size() > text.size() / 4)
        text.squeeze();
    return snapshot;
}

FilenameMatches matchFilenameEntries(const FilenameSnapshotPointer& snapshot, const QString& query, bool allFileTypes,
                                     const CancelFlag& cancel, const QString& folder, int workers)
{
    QString prefix;
    if (!folder.isEmpty()) {
        prefix = QDir::cleanPath(folder);
        if (!prefix.endsWith(QLatin1Char('/')))
            prefix += QLatin1Char('/');
    }
    FilenameMatches matches;
    matches.snapshot = snapshot;
    const qsizetype n = snapshot->paths.size();
    if (n == 0 || cancel->load(std::memory_order_relaxed))
        return matches;
    const NameScan scan(*snapshot, query.toCaseFolded(), allFileTypes, prefix);

    if (workers <= 0)
        workers = std::max(1, QThread::idealThreadCount());
    const qsizetype chunks = n < parallelThreshold ? 1 : std::min<qsizetype>(workers, n / scanBlock + 1);
    // Chunks of equal text length, each ending on a name boundary.
    std::vector<qsizetype> bounds { 0 };
    const qsizetype* starts = snapshot->nameStarts.constData();
    for (qsizetype c = 1; c < chunks; ++c) {
        const qsizetype target = snapshot->foldedText.size() * c / chunks;
        bounds.push_back(std::max(bounds.back(), qsizetype(std::lower_bound(starts, starts + n, target) - starts)));
    }
    bounds.push_back(n);

    std::vector<QList<qsizetype>> parts(static_cast<size_t>(chunks));
    std::vector<char> finished(static_cast<size_t>(chunks), 0);
    {
        std::vector<std::jthread> threads;
        for (qsizetype c = 1; c < chunks; ++c)
            threads.emplace_back([&, c] { finished[c] = scan.run(bounds[c], bounds[c + 1], cancel, parts[c]); });
        finished[0] = scan.run(bounds[0], bounds[1], cancel, parts[0]);
    }
    if (std::find(finished.begin(), finished.end(), 0) != finished.end())
        return matches;
    if (chunks == 1) {
        matches.entries = std::move(parts[0]);
        return matches;
    }
    qsizetype total = 0;
    for (const QList<qsizetype>& part : parts)
        total += part.size();
    matches.entries.reserve(total);
    for (const QList<qsizetype>& part : parts)
        matches.entries.append(part);
    return matches;
}

QStringList matchFilenameSnapshot(const FilenameSnapshotPointer& snapshot, const QString& query, bool allFileTypes,
                                  const CancelFlag& cancel, const QString& folder)
{
    const FilenameMatches matches = matchFilenameEntries(snapshot, query, allFileTypes, cancel, folder);
    return matches.paths(0, matches.size());
}

void releaseFilenameSearchSnapshot(const FilenameSearchSnapshot* snapshot)
{
    if (!snapshot)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        jobPool(JobPool::SnapshotRelease)->start([snapshot] { delete snapshot; });
        return;
    }
    delete snapshot;
}

}  // namespace zoravi
