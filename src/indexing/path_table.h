// The index's path lists in compact form. Each folder is held once, as its text up to and including the last "/";
// each entry is the number of its folder and its name, the names packed back to back in large blocks. A million
// paths take about a fifth of the memory of a QStringList of them. A table is immutable, shared by its copies and
// read from any thread; a PathTableBuilder makes one on a single thread.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <memory>
#include <unordered_map>
#include <vector>

namespace zoravi {

class PathTable {
public:
    // One entry as the table keeps it; builders sort these in place.
    struct Entry {
        quint64 name;  // block number in the high half, position in the block in the low half
        quint32 folder;
        quint32 length;
    };

    PathTable();
    // The paths in the given order.
    static PathTable fromPaths(const QStringList& paths);

    qsizetype size() const { return qsizetype(d->entries.size()); }
    bool isEmpty() const { return d->entries.empty(); }
    QString at(qsizetype i) const;
    // Entry i's text up to and including its last "/" (empty when it has none), and the text after it.
    QStringView folder(qsizetype i) const { return d->folders.at(d->entries[size_t(i)].folder); }
    QStringView name(qsizetype i) const { return d->nameOf(d->entries[size_t(i)]); }
    // The folders by number: entries that share a number share their folder text (the converse need not hold).
    quint32 folderNumber(qsizetype i) const { return d->entries[size_t(i)].folder; }
    const QStringList& folders() const { return d->folders; }

    // Path order (platform::comparePathOrder) of entry i against a path, or against entry j of a table.
    int compare(qsizetype i, QStringView path) const;
    int compare(qsizetype i, const PathTable& other, qsizetype j) const;
    bool equals(qsizetype i, QStringView path) const;
    bool equals(qsizetype i, const PathTable& other, qsizetype j) const;
    bool startsWith(qsizetype i, QStringView prefix) const;
    // The first entry of [from, to) not before path in path order; the table must be in path order there.
    qsizetype lowerBound(QStringView path, qsizetype from, qsizetype to) const;
    qsizetype lowerBound(QStringView path) const { return lowerBound(path, 0, size()); }

    QStringList toStringList() const;
    bool isSameTable(const PathTable& other) const { return d == other.d; }

private:
    friend class PathTableBuilder;
    struct Data {
        QStringList folders;
        std::vector<Entry> entries;
        std::vector<std::unique_ptr<char16_t[]>> blocks;

        QStringView nameOf(const Entry& entry) const
        {
            if (entry.length == 0)
                return QStringView();  // a path that ends in "/" has no block
            return QStringView(blocks[size_t(entry.name >> 32)].get() + quint32(entry.name), entry.length);
        }
    };

    explicit PathTable(std::shared_ptr<const Data> data);

    std::shared_ptr<const Data> d;
};

// Gathers the entries of a table: folder by folder as a walk finds them, path by path, or copied from other tables.
// Folders added by text or copied are shared between entries; addFolder always starts a new one.
class PathTableBuilder {
public:
    PathTableBuilder();
    ~PathTableBuilder();
    PathTableBuilder(PathTableBuilder&&) noexcept;
    PathTableBuilder& operator=(PathTableBuilder&&) noexcept;

    qsizetype size() const { return qsizetype(data->entries.size()); }
    void reserve(qsizetype entries);

    // A folder (its text ending in "/") whose entries follow through addName.
    quint32 addFolder(const QString& folder);
    void addName(quint32 folder, QStringView name);
    // A path, split at its last "/".
    void addPath(QStringView path);
    // Entry i of table, copied.
    void addEntry(const PathTable& table, qsizetype i);
    // Moves the entries of other behind these.
    void append(PathTableBuilder&& other);

    // The entries so far, for a sort in place with compare (path order) and equal.
    std::vector<PathTable::Entry>& entries() { return data->entries; }
    int compare(const PathTable::Entry& a, const PathTable::Entry& b) const;
    bool equal(const PathTable::Entry& a, const PathTable::Entry& b) const;
    // Sorts in path order and drops exact duplicates, on this thread.
    void sortUnique();

    // The table; the builder is empty afterwards.
    PathTable take();

private:
    quint32 folderNumber(QStringView folder);
    quint64 storeName(QStringView name);

    std::unique_ptr<PathTable::Data> data;
    QHash<QString, quint32> folderNumbers;  // folders added by text or copied
    std::unordered_map<const void*, std::vector<quint32>> copiedFolders;  // per source table: its folders here
    quint32 lastFolder = 0;
    bool hasLastFolder = false;
    qsizetype blockUsed = 0;
    qsizetype blockSize = 0;
};

}  // namespace zoravi
