#include "indexing/filename_search_snapshot.h"

#include "imaging/preview.h"
#include "indexing/background_jobs.h"
#include "platform/file_name_codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringMatcher>
#include <QThread>
#include <QThreadPool>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <thread>

namespace zoravi {

namespace {

constexpr int cancelCheckInterval = 256;
// Names scanned between two looks at the cancel flag; small enough to stop a query within a millisecond or so.
constexpr qsizetype scanBlock = 4096;
// Below this many names one thread is quicker than starting others.
constexpr qsizetype parallelThreshold = 65536;

bool cancelledAt(qsizetype i, const CancelFlag& cancel)
{
    return i % cancelCheckInterval == 0 && cancel->load(std::memory_order_relaxed);
}

class ImageSuffixes {
public:
    ImageSuffixes()
    {
        for (const QString& filter : supportedImageFilters())
            suffixes.append(filter.mid(2).toCaseFolded());
    }

    // Whether a folded name ends in "." and one of the suffixes.
    bool matches(QStringView folded) const
    {
        const qsizetype dot = folded.lastIndexOf(u'.');
        if (dot < 0)
            return false;
        const QStringView suffix = folded.sliced(dot + 1);
        return std::any_of(suffixes.cbegin(), suffixes.cend(), [&](const QString& known) { return known == suffix; });
    }

private:
    QStringList suffixes;
};

// Appends the searchable form of a name to text and tells whether it names an image. A name whose bytes are not
// UTF-8 is searched by what the user sees of it.
bool appendFoldedName(QString& text, QStringView name, const ImageSuffixes& images)
{
    const qsizetype start = text.size();
    const char16_t* units = name.utf16();
    const bool ascii = std::all_of(units, units + name.size(), [](char16_t unit) { return unit < 0x80; });
    if (ascii) {
        text.resize(start + name.size());
        char16_t* out = reinterpret_cast<char16_t*>(text.data()) + start;
        for (qsizetype i = 0; i < name.size(); ++i)
            out[i] = units[i] >= u'A' && units[i] <= u'Z' ? char16_t(units[i] + 32) : units[i];
    } else {
        text.append(platform::displayFileName(name.toString()).toCaseFolded());
    }
    return images.matches(QStringView(text).sliced(start));
}

// Builds a table entry by entry, in the order given: new entries have their names folded, copied ones bring theirs.
class FilenameTableBuilder {
public:
    explicit FilenameTableBuilder(qsizetype expected)
    {
        paths.reserve(expected);
        starts.reserve(expected + 1);
        flags.reserve(size_t(expected));
    }

    void addNew(const PathTable& table, qsizetype i)
    {
        paths.addEntry(table, i);
        starts.append(text.size());
        flags.push_back(appendFoldedName(text, table.name(i), images));
    }

    void addCopy(const FilenameTable& table, qsizetype i)
    {
        paths.addEntry(table.paths, i);
        starts.append(text.size());
        text.append(table.foldedName(i));
        flags.push_back(table.imageFlags.testBit(i));
    }

    FilenameTablePointer finish()
    {
        auto table = std::make_shared<FilenameTable>();
        table->paths = paths.take();
        starts.append(text.size());
        table->nameStarts = std::move(starts);
        text.squeeze();
        table->foldedText = std::move(text);
        table->imageFlags.resize(qsizetype(flags.size()));
        for (size_t i = 0; i < flags.size(); ++i) {
            if (flags[i])
                table->imageFlags.setBit(qsizetype(i));
        }
        return table;
    }

private:
    const ImageSuffixes images;
    PathTableBuilder paths;
    QString text;
    QList<qsizetype> starts;
    std::vector<bool> flags;
};

FilenameSnapshotPointer makeSnapshot(FilenameSearchSnapshot&& value)
{
    return FilenameSnapshotPointer(new FilenameSearchSnapshot(std::move(value)), releaseFilenameSearchSnapshot);
}

// The first index in [from, to) of table whose path is not before entry j of other.
qsizetype lowerBoundOf(const PathTable& table, qsizetype from, qsizetype to, const PathTable& other, qsizetype j)
{
    qsizetype count = to - from;
    while (count > 0) {
        const qsizetype step = count / 2;
        if (table.compare(from + step, other, j) < 0) {
            from += step + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return from;
}

// Drops from the ascending indices in out[from, end) those in removed (ascending).
void dropRemoved(QList<qsizetype>& out, qsizetype from, const std::vector<quint32>& removed)
{
    if (removed.empty() || from == out.size())
        return;
    auto gone = std::lower_bound(removed.cbegin(), removed.cend(), quint32(out.at(from)));
    qsizetype kept = from;
    for (qsizetype i = from; i < out.size(); ++i) {
        const qsizetype index = out.at(i);
        while (gone != removed.cend() && qsizetype(*gone) < index)
            ++gone;
        if (gone != removed.cend() && qsizetype(*gone) == index)
            continue;
        out[kept++] = index;
    }
    out.resize(kept);
}

// The indices of [begin, end) of a table whose paths lie at or below a folder prefix, or equal path; removed
// (ascending) are left out.
void addEntriesBelow(const PathTable& table, const QString& path, const std::vector<quint32>* removed,
                     std::vector<qsizetype>& out)
{
    const auto isRemoved = [&](qsizetype i) {
        return removed && std::binary_search(removed->cbegin(), removed->cend(), quint32(i));
    };
    const qsizetype exact = table.lowerBound(path);
    if (exact < table.size() && table.equals(exact, path) && !isRemoved(exact))
        out.push_back(exact);
    const QString prefix = path.endsWith(u'/') ? path : path + u'/';
    QString prefixEnd = prefix;
    prefixEnd[prefixEnd.size() - 1] = QChar(prefixEnd.at(prefixEnd.size() - 1).unicode() + 1);
    // Entries of folders whose names differ only in letter case share the block and are stepped over.
    const qsizetype begin = table.lowerBound(prefix);
    const qsizetype end = table.lowerBound(prefixEnd, begin, table.size());
    auto gone = removed ? std::lower_bound(removed->cbegin(), removed->cend(), quint32(begin))
                        : std::vector<quint32>::const_iterator();
    for (qsizetype i = begin; i < end; ++i) {
        if (removed) {
            while (gone != removed->cend() && qsizetype(*gone) < i)
                ++gone;
            if (gone != removed->cend() && qsizetype(*gone) == i)
                continue;
        }
        if (table.startsWith(i, prefix))
            out.push_back(i);
    }
}

// One query's needle and filters over one table, shared read-only by the workers.
class NameScan {
public:
    NameScan(const FilenameTable& table, const QString& folded, bool allFileTypes, const QString& prefix)
        : table(table)
        , needle(folded)
        , matcher(folded)
        , allFileTypes(allFileTypes)
    {
        if (prefix.isEmpty())
            return;
        // A name holds no "/": an entry lies inside the folder exactly when its folder text does.
        const QStringList& folders = table.paths.folders();
        inside.reserve(size_t(folders.size()));
        for (const QString& folder : folders)
            inside.push_back(folder.startsWith(prefix));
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
        if (!allFileTypes && !table.imageFlags.testBit(i))
            return false;
        return inside.empty() || inside[table.paths.folderNumber(i)];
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
        const qsizetype* starts = table.nameStarts.constData();
        if (needle.isEmpty()) {
            for (qsizetype i = first; i < last; ++i)
                if (accepts(i))
                    out.append(i);
            return;
        }
        // One search over the block's names back to back; a hit that runs past the end of its name is no match,
        // and no later start in that name can fit either, so the search goes on at the next name.
        const qsizetype base = starts[first];
        const QStringView text = QStringView(table.foldedText).sliced(base, starts[last] - base);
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

    const FilenameTable& table;
    const QString needle;
    const QStringMatcher matcher;
    const bool allFileTypes;
    std::vector<char> inside;  // per folder of the table, when a folder restricts the query
};

// The matches of the base table, in order and without the removed entries; false when cancelled.
bool matchBase(const FilenameSearchSnapshot& snapshot, const NameScan& scan, int workers, const CancelFlag& cancel,
               QList<qsizetype>& matches)
{
    const FilenameTable& table = *snapshot.base;
    const qsizetype n = table.paths.size();
    const qsizetype chunks = n < parallelThreshold ? 1 : std::min<qsizetype>(workers, n / scanBlock + 1);
    // Chunks of equal text length, each ending on a name boundary.
    std::vector<qsizetype> bounds { 0 };
    const qsizetype* starts = table.nameStarts.constData();
    for (qsizetype c = 1; c < chunks; ++c) {
        const qsizetype target = table.foldedText.size() * c / chunks;
        bounds.push_back(std::max(bounds.back(), qsizetype(std::lower_bound(starts, starts + n, target) - starts)));
    }
    bounds.push_back(n);

    std::vector<QList<qsizetype>> parts(static_cast<size_t>(chunks));
    std::vector<char> finished(static_cast<size_t>(chunks), 0);
    {
        const auto runChunk = [&](qsizetype c) {
            finished[size_t(c)] = scan.run(bounds[size_t(c)], bounds[size_t(c) + 1], cancel, parts[size_t(c)]);
            dropRemoved(parts[size_t(c)], 0, snapshot.removed);
        };
        std::vector<std::jthread> threads;
        for (qsizetype c = 1; c < chunks; ++c)
            threads.emplace_back(runChunk, c);
        runChunk(0);
    }
    if (std::find(finished.begin(), finished.end(), 0) != finished.end())
        return false;
    if (chunks == 1) {
        matches = std::move(parts[0]);
        return true;
    }
    qsizetype total = 0;
    for (const QList<qsizetype>& part : parts)
        total += part.size();
    matches.reserve(total);
    for (const QList<qsizetype>& part : parts)
        matches.append(part);
    return true;
}

// The text a folder restriction compares folder texts with: the cleaned folder and "/"; empty for none.
QString folderPrefix(const QString& folder)
{
    if (folder.isEmpty())
        return QString();
    QString prefix = QDir::cleanPath(folder);
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    return prefix;
}

// Puts the matches of the snapshot's added table among found (the base matches, in list order), each where path
// order puts it; false when cancelled.
bool mergeAddedMatches(const FilenameSearchSnapshot& snapshot, const QString& folded, bool allFileTypes,
                       const QString& prefix, const CancelFlag& cancel, QList<qsizetype>& found)
{
    if (!snapshot.added)
        return true;
    QList<qsizetype> inAdded;
    const FilenameTable& added = *snapshot.added;
    if (!NameScan(added, folded, allFileTypes, prefix).run(0, added.paths.size(), cancel, inAdded))
        return false;
    if (inAdded.isEmpty())
        return true;
    // The few added matches go in where binary searches over the base matches put them.
    const PathTable& basePaths = snapshot.base->paths;
    const qsizetype baseSize = basePaths.size();
    QList<qsizetype> merged;
    merged.reserve(found.size() + inAdded.size());
    auto from = found.cbegin();
    for (const qsizetype k : std::as_const(inAdded)) {
        const auto at = std::partition_point(from, found.cend(),
                                             [&](qsizetype i) { return basePaths.compare(i, added.paths, k) < 0; });
        merged.append(QList<qsizetype>(from, at));
        merged.append(baseSize + k);
        from = at;
    }
    merged.append(QList<qsizetype>(from, found.cend()));
    found = std::move(merged);
    return true;
}

}  // namespace

qsizetype FilenameSearchSnapshot::size() const
{
    return base->paths.size() - qsizetype(removed.size()) + addedSize();
}

std::pair<const FilenameTable*, qsizetype> FilenameSearchSnapshot::locate(qsizetype entry) const
{
    const qsizetype baseSize = base->paths.size();
    if (entry < baseSize)
        return { base.get(), entry };
    return { added.get(), entry - baseSize };
}

QString FilenameSearchSnapshot::path(qsizetype entry) const
{
    const auto [table, index] = locate(entry);
    return table->paths.at(index);
}

bool FilenameSearchSnapshot::samePath(qsizetype entry, const FilenameSearchSnapshot& other, qsizetype otherEntry) const
{
    const auto [table, index] = locate(entry);
    const auto [otherTable, otherIndex] = other.locate(otherEntry);
    // Versions built on one table share its entries: no text to compare.
    if (table == otherTable && index == otherIndex)
        return true;
    return table->paths.equals(index, otherTable->paths, otherIndex);
}

int FilenameSearchSnapshot::compare(qsizetype a, qsizetype b) const
{
    const auto [table, index] = locate(a);
    const auto [otherTable, otherIndex] = locate(b);
    return table->paths.compare(index, otherTable->paths, otherIndex);
}

bool FilenameSearchSnapshot::forEach(const std::function<bool(const FilenameTable&, qsizetype)>& visit) const
{
    const PathTable& basePaths = base->paths;
    const qsizetype baseSize = basePaths.size();
    auto gone = removed.cbegin();
    qsizetype cursor = 0;
    // The base entries before upTo, without the removed ones.
    const auto visitBase = [&](qsizetype upTo) {
        for (; cursor < upTo; ++cursor) {
            if (gone != removed.cend() && qsizetype(*gone) == cursor) {
                ++gone;
                continue;
            }
            if (!visit(*base, cursor))
                return false;
        }
        return true;
    };
    for (qsizetype k = 0; k < addedSize(); ++k) {
        // Each added path goes in where a binary search over the base puts it.
        if (!visitBase(lowerBoundOf(basePaths, cursor, baseSize, added->paths, k)) || !visit(*added, k))
            return false;
    }
    return visitBase(baseSize);
}

QStringList FilenameSearchSnapshot::pathList() const
{
    QStringList paths;
    paths.reserve(size());
    forEach([&](const FilenameTable& table, qsizetype i) {
        paths.append(table.paths.at(i));
        return true;
    });
    return paths;
}

std::vector<qsizetype> FilenameSearchSnapshot::entriesAtOrBelow(const QString& path) const
{
    std::vector<qsizetype> inBase;
    addEntriesBelow(base->paths, path, &removed, inBase);
    if (!added)
        return inBase;
    std::vector<qsizetype> inAdded;
    addEntriesBelow(added->paths, path, nullptr, inAdded);
    const qsizetype baseSize = base->paths.size();
    for (qsizetype& index : inAdded)
        index += baseSize;
    std::vector<qsizetype> merged;
    merged.reserve(inBase.size() + inAdded.size());
    std::merge(inBase.cbegin(), inBase.cend(), inAdded.cbegin(), inAdded.cend(), std::back_inserter(merged),
               [this](qsizetype a, qsizetype b) { return compare(a, b) < 0; });
    return merged;
}

QStringList FilenameMatches::paths(qsizetype from, qsizetype count) const
{
    QStringList page;
    if (!snapshot || from < 0 || count <= 0 || from >= entries.size())
        return page;
    const qsizetype end = from + std::min(count, entries.size() - from);
    page.reserve(end - from);
    for (qsizetype i = from; i < end; ++i)
        page.append(snapshot->path(entries.at(i)));
    return page;
}

FilenameSnapshotPointer buildFilenameSearchSnapshot(const PathTable& paths, const CancelFlag& cancel)
{
    auto table = std::make_shared<FilenameTable>();
    const qsizetype n = paths.size();
    table->paths = paths;
    table->nameStarts.reserve(n + 1);
    table->imageFlags.resize(n);
    qsizetype units = 0;
    for (qsizetype i = 0; i < n; ++i)
        units += paths.name(i).size();
    table->foldedText.reserve(units);
    const ImageSuffixes images;
    for (qsizetype i = 0; i < n; ++i) {
        if (cancelledAt(i, cancel))
            return nullptr;
        table->nameStarts.append(table->foldedText.size());
        if (appendFoldedName(table->foldedText, paths.name(i), images))
            table->imageFlags.setBit(i);
    }
    table->nameStarts.append(table->foldedText.size());
    if (table->foldedText.capacity() - table->foldedText.size() > table->foldedText.size() / 4)
        table->foldedText.squeeze();
    return makeSnapshot({ std::move(table), {}, nullptr });
}

FilenameSnapshotPointer buildFilenameSearchSnapshot(const QStringList& paths, const CancelFlag& cancel)
{
    if (!paths.isEmpty() && cancel->load(std::memory_order_relaxed))
        return nullptr;
    return buildFilenameSearchSnapshot(PathTable::fromPaths(paths), cancel);
}

FilenameSnapshotPointer applySnapshotChanges(const FilenameSnapshotPointer& snapshot,
                                             const std::vector<qsizetype>& taken, const PathTable& found,
                                             const std::function<bool(const PathTable&, qsizetype)>& skip,
                                             const CancelFlag& cancel, qsizetype foldLimit)
{
    const FilenameSnapshotPointer current = snapshot ? snapshot : buildFilenameSearchSnapshot(PathTable(), cancel);
    const qsizetype baseSize = current->base->paths.size();

    // What was taken out and is not found again goes; what is found and was not there comes.
    std::vector<quint32> goneFromBase;
    std::vector<qsizetype> goneFromAdded;
    std::vector<qsizetype> newlyFound;
    size_t t = 0;
    qsizetype f = 0;
    for (qsizetype step = 0; t < taken.size() || f < found.size(); ++step) {
        if (cancelledAt(step, cancel))
            return nullptr;
        if (f < found.size() && skip && skip(found, f)) {
            ++f;
            continue;
        }
        // Which comes first: the taken entry (below 0), the found one (above 0), or both are the same path.
        int order = -1;
        if (t == taken.size()) {
            order = 1;
        } else if (f < found.size()) {
            const auto [table, index] = current->locate(taken[t]);
            order = table->paths.compare(index, found, f);
        }
        if (order > 0) {
            newlyFound.push_back(f++);
            continue;
        }
        if (order < 0) {
            if (taken[t] < baseSize)
                goneFromBase.push_back(quint32(taken[t]));
            else
                goneFromAdded.push_back(taken[t] - baseSize);
        } else {
            ++f;
        }
        ++t;
    }
    if (goneFromBase.empty() && goneFromAdded.empty() && newlyFound.empty() && snapshot)
        return snapshot;

    FilenameSearchSnapshot next;
    next.base = current->base;
    next.removed.reserve(current->removed.size() + goneFromBase.size());
    std::merge(current->removed.cbegin(), current->removed.cend(), goneFromBase.cbegin(), goneFromBase.cend(),
               std::back_inserter(next.removed));
    const qsizetype oldAdded = current->addedSize();
    const qsizetype newAdded = oldAdded - qsizetype(goneFromAdded.size()) + qsizetype(newlyFound.size());
    if (newAdded > 0) {
        FilenameTableBuilder builder(newAdded);
        auto dropped = goneFromAdded.cbegin();
        auto fresh = newlyFound.cbegin();
        for (qsizetype k = 0; k < oldAdded || fresh != newlyFound.cend();) {
            if (k < oldAdded && dropped != goneFromAdded.cend() && *dropped == k) {
                ++dropped;
                ++k;
                continue;
            }
            if (fresh == newlyFound.cend()
                || (k < oldAdded && current->added->paths.compare(k, found, *fresh) < 0)) {
                builder.addCopy(*current->added, k++);
            } else {
                builder.addNew(found, *fresh++);
            }
        }
        next.added = builder.finish();
    }
    if (qsizetype(next.removed.size()) + newAdded <= foldLimit)
        return makeSnapshot(std::move(next));

    // Folded into one new table: every name is copied with its folded form, none is folded again.
    FilenameTableBuilder builder(next.size());
    qsizetype visited = 0;
    const bool complete = next.forEach([&](const FilenameTable& table, qsizetype i) {
        if (cancelledAt(visited++, cancel))
            return false;
        builder.addCopy(table, i);
        return true;
    });
    if (!complete)
        return nullptr;
    return makeSnapshot({ builder.finish(), {}, nullptr });
}

FilenameMatches matchFilenameEntries(const FilenameSnapshotPointer& snapshot, const QString& query, bool allFileTypes,
                                     const CancelFlag& cancel, const QString& folder, int workers)
{
    const QString prefix = folderPrefix(folder);
    FilenameMatches matches;
    matches.snapshot = snapshot;
    if (snapshot->size() == 0 || cancel->load(std::memory_order_relaxed))
        return matches;
    const QString folded = query.toCaseFolded();
    if (workers <= 0)
        workers = std::max(1, QThread::idealThreadCount());

    QList<qsizetype> found;
    if (!matchBase(*snapshot, NameScan(*snapshot->base, folded, allFileTypes, prefix), workers, cancel, found)
        || !mergeAddedMatches(*snapshot, folded, allFileTypes, prefix, cancel, found))
        return matches;
    matches.entries = std::move(found);
    return matches;
}

std::optional<FilenameMatches> rematchFilenameEntries(const FilenameMatches& previous,
                                                      const FilenameSnapshotPointer& next, const QString& query,
                                                      bool allFileTypes, const CancelFlag& cancel,
                                                      const QString& folder)
{
    const FilenameSearchSnapshot* before = previous.snapshot.get();
    // A base entry keeps its number and name in every version built on its table, and once taken out stays out;
    // anything else (a new table, an entry put back) needs the whole scan.
    if (!before || !next || before->base != next->base
        || !std::includes(next->removed.cbegin(), next->removed.cend(), before->removed.cbegin(),
                          before->removed.cend()))
        return std::nullopt;
    FilenameMatches matches;
    matches.snapshot = next;
    if (cancel->load(std::memory_order_relaxed))
        return matches;

    // The base matches of before: in list order, and so in ascending numbers; shared while nothing changes.
    const qsizetype baseSize = next->base->paths.size();
    QList<qsizetype> found = previous.entries;
    const auto isAdded = [baseSize](qsizetype entry) { return entry >= baseSize; };
    if (std::any_of(found.cbegin(), found.cend(), isAdded))
        found.removeIf(isAdded);
    std::vector<quint32> newlyRemoved;
    std::set_difference(next->removed.cbegin(), next->removed.cend(), before->removed.cbegin(),
                        before->removed.cend(), std::back_inserter(newlyRemoved));
    const bool lost = std::any_of(newlyRemoved.cbegin(), newlyRemoved.cend(), [&](quint32 entry) {
        return std::binary_search(found.cbegin(), found.cend(), qsizetype(entry));
    });
    if (lost)
        dropRemoved(found, 0, newlyRemoved);
    if (!mergeAddedMatches(*next, query.toCaseFolded(), allFileTypes, folderPrefix(folder), cancel, found))
        return matches;
    matches.entries = std::move(found);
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
