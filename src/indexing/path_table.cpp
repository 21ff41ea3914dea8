/*
 * Stores many paths compactly, each as a folder number plus the place and length of its name in
 * blocks of characters. A PathTableBuilder collects entries from strings, from a finished table or
 * from another builder, can sort them and drop repeats, and take() turns its data into a constant,
 * shared PathTable. Lookups and comparisons work on folder and name separately, so only at() and
 * toStringList() build whole paths. Folder numbers and name positions are valid only within the
 * data they were made for, which is why copying and merging translate them.
 */
#include "indexing/path_table.h"

#include "platform/path_identity.h"

#include <algorithm>
#include <cstring>

namespace zoravi {

namespace {

constexpr qsizetype firstBlockUnits = 256;
constexpr qsizetype largestBlockUnits = qsizetype(1) << 18;

// The slash stays with the folder, so plain joining restores the path: "/a/b.txt" gives "/a/" and
// "b.txt". Without a slash lastIndexOf returns -1, which makes the folder empty and the whole text
// the name.
std::pair<QStringView, QStringView> splitPath(QStringView path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return { path.left(slash + 1), path.sliced(slash + 1) };
}

}  // namespace

PathTable::PathTable()
{
    // Default-made tables share one empty Data, so the readers need no null check and an empty
    // table costs no allocation.
    static const std::shared_ptr<const Data> empty = std::make_shared<Data>();
    d = empty;
}

PathTable::PathTable(std::shared_ptr<const Data> data)
    : d(std::move(data))
{
}

PathTable PathTable::fromPaths(const QStringList& paths)
{
    PathTableBuilder builder;
    builder.reserve(paths.size());
    for (const QString& path : paths)
        builder.addPath(path);
    return builder.take();
}

QString PathTable::at(qsizetype i) const
{
    const QStringView head = folder(i);
    const QStringView tail = name(i);
    QString path;
    path.reserve(head.size() + tail.size());
    path.append(head).append(tail);
    return path;
}

int PathTable::compare(qsizetype i, QStringView path) const
{
    return platform::comparePathOrder(folder(i), name(i), path, {});
}

int PathTable::compare(qsizetype i, const PathTable& other, qsizetype j) const
{
    // Equal folder numbers prove equal folders only inside the same data; then the names alone
    // decide the order.
    if (d == other.d && folderNumber(i) == other.folderNumber(j))
        return platform::comparePathOrder(name(i), other.name(j));
    return platform::comparePathOrder(folder(i), name(i), other.folder(j), other.name(j));
}

bool PathTable::equals(qsizetype i, QStringView path) const
{
    const QStringView head = folder(i);
    const QStringView tail = name(i);
    // The length test comes first so that a path equal to the folder plus only part of the name,
    // or with extra text, cannot match.
    return path.size() == head.size() + tail.size() && path.startsWith(head) && path.sliced(head.size()) == tail;
}

bool PathTable::equals(qsizetype i, const PathTable& other, qsizetype j) const
{
    if (d == other.d && i == j)
        return true;
    const QStringView tail = name(i);
    if (tail != other.name(j))
        return false;
    // Different numbers do not prove different folders, since addFolder and append can list one
    // folder text twice; the texts then decide.
    return (d == other.d && folderNumber(i) == other.folderNumber(j)) || folder(i) == other.folder(j);
}

// This is a plain text test that ignores folder borders: "/a" also matches "/ab/c", so a caller
// who wants one subtree must end the prefix with a slash. For "/a/b.txt" and the prefix "/a/b",
// the folder "/a/" is matched first and the name is tested against "b".
bool PathTable::startsWith(qsizetype i, QStringView prefix) const
{
    const QStringView head = folder(i);
    if (prefix.size() <= head.size())
        return head.startsWith(prefix);
    return prefix.startsWith(head) && name(i).startsWith(prefix.sliced(head.size()));
}

// Binary search for the first entry in [from, to) that does not sort before path; returns to when
// there is none. The range must already be in the order of compare(), as sortUnique() leaves it.
qsizetype PathTable::lowerBound(QStringView path, qsizetype from, qsizetype to) const
{
    qsizetype count = to - from;
    while (count > 0) {
        const qsizetype step = count / 2;
        if (compare(from + step, path) < 0) {
            // The tested entry sorts before path, so it is dropped too: from 0 with count 5, step
            // 2 leads to from 3 and count 2.
            from += step + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return from;
}

QStringList PathTable::toStringList() const
{
    QStringList paths;
    paths.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        paths.append(at(i));
    return paths;
}

PathTableBuilder::PathTableBuilder()
    : data(std::make_unique<PathTable::Data>())
{
}

PathTableBuilder::~PathTableBuilder() = default;
PathTableBuilder::PathTableBuilder(PathTableBuilder&&) noexcept = default;
PathTableBuilder& PathTableBuilder::operator=(PathTableBuilder&&) noexcept = default;

void PathTableBuilder::reserve(qsizetype entries)
{
    data->entries.reserve(size_t(entries));
}

// Adds without looking for an equal folder and without telling the hash, so a later folderNumber()
// for the same text may give another number. The text needs its closing slash, because at() joins
// folder and name as they are.
quint32 PathTableBuilder::addFolder(const QString& folder)
{
    data->folders.append(folder);
    return quint32(data->folders.size() - 1);
}

quint64 PathTableBuilder::storeName(QStringView name)
{
    // An empty name needs no characters; its stored length of 0 makes the position irrelevant.
    if (name.isEmpty())
        return 0;
    // A name never spans two blocks, so the unused end of the old block is given up. Sizes double
    // from 256 to 512 and on up to 262144 units, and a longer name gets a block of its own length.
    if (blockSize - blockUsed < name.size()) {
        // Blocks grow with the table, so that a table of a few paths stays small and a large one has few blocks.
        blockSize = std::max(name.size(), std::clamp(blockSize * 2, firstBlockUnits, largestBlockUnits));
        data->blocks.push_back(std::make_unique_for_overwrite<char16_t[]>(size_t(blockSize)));
        blockUsed = 0;
    }
    // The upper 32 bits hold the block index and the lower 32 the offset in it: offset 40 in block
    // 2 becomes (2 << 32) | 40.
    const quint64 position = (quint64(data->blocks.size() - 1) << 32) | quint64(blockUsed);
    std::memcpy(data->blocks.back().get() + blockUsed, name.utf16(), size_t(name.size()) * sizeof(char16_t));
    blockUsed += name.size();
    return position;
}

void PathTableBuilder::addName(quint32 folder, QStringView name)
{
    data->entries.push_back({ storeName(name), folder, quint32(name.size()) });
}

quint32 PathTableBuilder::folderNumber(QStringView folder)
{
    // Paths mostly come folder by folder: the last folder is tried before the hash.
    if (hasLastFolder && data->folders.at(lastFolder) == folder)
        return lastFolder;
    const QString text = folder.toString();
    auto it = folderNumbers.constFind(text);
    if (it == folderNumbers.cend())
        it = folderNumbers.insert(text, addFolder(text));
    lastFolder = it.value();
    hasLastFolder = true;
    return lastFolder;
}

void PathTableBuilder::addPath(QStringView path)
{
    const auto [folder, name] = splitPath(path);
    addName(folderNumber(folder), name);
}

void PathTableBuilder::addEntry(const PathTable& table, qsizetype i)
{
    // Remembers, per source table, which number each of its folders got here, so a folder is
    // looked up once rather than for every entry. The key is the address of the table's data, so
    // source tables must stay alive while entries are being copied.
    std::vector<quint32>& numbers = copiedFolders[table.d.get()];
    const quint32 source = table.folderNumber(i);
    if (numbers.empty())
        numbers.assign(size_t(table.d->folders.size()), ~quint32(0));
    // All bits set marks a folder not copied yet.
    if (numbers[source] == ~quint32(0))
        numbers[source] = folderNumber(table.folder(i));
    addName(numbers[source], table.name(i));
}

void PathTableBuilder::append(PathTableBuilder&& other)
{
    // Both bases must be read before the lists grow, as they shift the other builder's numbers:
    // with 3 folders and 2 blocks here, its folder 1 becomes 4 and its block 0 becomes 2, offsets
    // unchanged.
    const auto folderBase = quint32(data->folders.size());
    const auto blockBase = quint64(data->blocks.size());
    data->folders.append(std::move(other.data->folders));
    for (std::unique_ptr<char16_t[]>& block : other.data->blocks)
        data->blocks.push_back(std::move(block));
    data->entries.reserve(data->entries.size() + other.data->entries.size());
    for (const PathTable::Entry& entry : other.data->entries)
        data->entries.push_back({ entry.name + (blockBase << 32), entry.folder + folderBase, entry.length });
    // Later names start a block of their own; the other builder's folder lookups are not carried over.
    blockUsed = blockSize;
    // Its data has been moved out, so the other builder starts afresh and can be used again.
    other = PathTableBuilder();
}

int PathTableBuilder::compare(const PathTable::Entry& a, const PathTable::Entry& b) const
{
    if (a.folder == b.folder)
        return platform::comparePathOrder(data->nameOf(a), data->nameOf(b));
    return platform::comparePathOrder(data->folders.at(a.folder), data->nameOf(a), data->folders.at(b.folder),
                                      data->nameOf(b));
}

bool PathTableBuilder::equal(const PathTable::Entry& a, const PathTable::Entry& b) const
{
    return a.length == b.length && data->nameOf(a) == data->nameOf(b)
        && (a.folder == b.folder || data->folders.at(a.folder) == data->folders.at(b.folder));
}

// Sorting first brings equal paths together, which std::unique needs as it only drops neighbours.
// Just the entries go; the characters of dropped names stay in their blocks.
void PathTableBuilder::sortUnique()
{
    std::vector<PathTable::Entry>& list = data->entries;
    std::sort(list.begin(), list.end(),
              [this](const PathTable::Entry& a, const PathTable::Entry& b) { return compare(a, b) < 0; });
    list.erase(std::unique(list.begin(), list.end(),
                           [this](const PathTable::Entry& a, const PathTable::Entry& b) { return equal(a, b); }),
               list.end());
}

PathTable PathTableBuilder::take()
{
    // Spare room is given back only above an eighth of the size, as shrinking may copy all
    // entries: with 1000 entries, a capacity of 1125 stays and 1126 shrinks.
    if (data->entries.capacity() - data->entries.size() > data->entries.size() / 8)
        data->entries.shrink_to_fit();
    // The move leaves data null, so the builder is replaced by a new one and can be filled again
    // without touching the finished table.
    std::shared_ptr<const PathTable::Data> done(std::move(data));
    *this = PathTableBuilder();
    return PathTable(std::move(done));
}

}  // namespace zoravi
