/*
 * Walks a folder once and turns it into the cache files and the payload description a folder2
 * transfer is sent from. buildIndex checks the folder and the cache place, then runs an
 * IndexBuilder that recurses through open directory descriptors and appends to the caches while it
 * feeds the payload digest. The digest takes the root name first, the entry records in walk order,
 * then the count and the size, so nothing has to be read twice. The JSON manifest follows once the
 * other caches are flushed, and a failure after the caches were created removes them. parseEntry
 * and the digest helpers fix the byte format that the folder2 writer's replay also depends on.
 */
#include "transfer/payload/folder2_index.h"

#include "platform/directory_chain.h"
#include "platform/directory_reader.h"
#include "platform/running_sha256.h"
#include "platform/system_error_text.h"
#include "transfer/payload/path_guard.h"
#include "transfer/payload/safe_paths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zoravi::transfer::folder2 {

namespace {

// The chosen folder is depth 0, so items at depth 256 are still accepted and one at 257 is
// refused. This bounds the recursion and the number of directory descriptors open at once.
constexpr int maxDepth = 257;
constexpr qint64 maxEntriesFile = 8LL * 1024 * 1024 * 1024;
constexpr qint64 maxNamesFile = 64LL * 1024 * 1024;
constexpr qint64 progressIntervalMs = 500;
constexpr qint64 nameLimit = 223;  // 240 minus the suffix

const QString cancelText = QStringLiteral("已取消文件夹准备");
const QString unreadableText = QStringLiteral("目录包含不可读取项或链接：%1");
const QString tooDeepText = QStringLiteral("目录路径过深或文件名不受支持：%1");
const QString tooLargeText = QStringLiteral("目录索引超出可用范围，请分批发送");
const QString writeText = QStringLiteral("无法写入目录索引，请检查软件缓存磁盘空间");
const QString sameNameText = QStringLiteral("“%1”与“%2”换成 Windows 可用的名称后重名，请改名后再发送");

// The function-local static is built on first use, so setting the hook does not depend on the
// order in which static objects are initialised.
std::function<void(const QString&)>& listingHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

// The manifest comes last: written only when the others are complete.
const char* const cacheSuffixes[] = {".entries", ".index", ".dirs", ".names", ".json"};
// Positions in the list above serve as numbers: buildIndex creates 0 to 3 by index and writes the
// manifest as 4. Reordering the suffixes means changing those uses as well.
constexpr int cacheFileCount = 5;
constexpr int manifestFile = 4;

// Counted in UTF-16 units; the encoded record is checked in bytes against maxRecord separately.
constexpr qsizetype maxRelativePath = 30000;

// The entry record exactly as encodeRecord writes it, without building a JSON document for each of millions of
// entries: a safe relative path holds no character that compact JSON escapes (no control character, quote or
// backslash), so its UTF-8 goes in as it is.
QByteArray entryRecord(const QString& safePath, bool isDir, qint64 size)
{
    // The first four bytes are reserved here and filled at the end, when the text length is known.
    // For "a/b.txt" with 5 bytes the text is {"d":false,"p":"a/b.txt","s":5}, 31 bytes, so the
    // prefix says 31 and the record has 35. The keys stand in the sorted order QJsonObject uses.
    QByteArray record(4, Qt::Uninitialized);
    record += isDir ? QByteArrayView("{\"d\":true,\"p\":\"") : QByteArrayView("{\"d\":false,\"p\":\"");
    record += safePath.toUtf8();
    record += "\",\"s\":";
    record += QByteArray::number(size);
    record += '}';
    qToBigEndian<quint32>(quint32(record.size() - 4), record.data());
    return record;
}

bool isWithin(const QString& inner, const QString& outer)
{
    // The added slash keeps "/a/bc" from counting as inside "/a/b". Equal paths give false.
    return inner.startsWith(outer + QLatin1Char('/'));
}

// The folder holds the cache, or lies inside it; tried on the paths as given and as the file system resolves them.
bool touchesCache(const QString& folder, const QString& cache)
{
    if (isWithin(cache, folder) || folder.startsWith(cache))
        return true;
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    QString realCache = cache;
    // The cache may not exist yet: resolve the deepest folder of it that does.
    QString missing;
    // With cache "/c/s/7/f" and only "/c/s" existing, the first round gives missing "/f", the
    // second "/7/f", and the loop stops at "/c/s". The missing part is put back after links in the
    // existing part are resolved.
    while (!realCache.isEmpty() && !QFileInfo::exists(realCache)) {
        missing = QLatin1Char('/') + QFileInfo(realCache).fileName() + missing;
        realCache = QFileInfo(realCache).absolutePath();
        if (realCache == QLatin1String("/"))
            break;
    }
    realCache = QFileInfo(realCache).canonicalFilePath() + missing;
    // canonicalFilePath gives an empty text for a path it cannot resolve, which leaves realCache
    // equal to missing; there is then nothing to compare.
    if (realFolder.isEmpty() || realCache == missing)
        return false;
    return isWithin(realCache, realFolder) || realFolder.startsWith(realCache);
}

QString payloadName(const QString& folderName)
{
    QString name = folderName.left(nameLimit);
    // The cut counts UTF-16 units and may fall inside a surrogate pair. Dropping the stranded
    // first half leaves 222 units, and 239 with the suffix.
    if (!name.isEmpty() && name.back().isHighSurrogate())
        name.chop(1);
    return name + folder2SourceSuffix;
}

// The walk over one folder tree: one open descriptor per directory level, children in the order the file system
// lists them, every entry appended to the caches and the payload digest as it is met.
class IndexBuilder {
public:
    // The four files are kept by reference, so they must be open before the walk and outlive the
    // builder.
    IndexBuilder(QFile& entries, QFile& index, QFile& dirs, QFile& names, const CancelFlag& cancel,
                 const Progress& progress)
        : m_entries(entries), m_index(index), m_dirs(dirs), m_names(names), m_cancel(cancel), m_progress(progress)
    {
    }

    // Must run before walk: it seeds the digest with the root name, sets the device that entries
    // are compared with and starts the progress timer.
    void begin(const QString& root, quint64 device)
    {
        beginDigest(m_sha, root);
        m_device = device;
        m_timer.start();
    }

    // relative: the path as it travels (names mapped); local: the path as it stands on this computer.
    bool walk(const QString& relative, const QString& local, const platform::EntryStatus& status, int depth,
              int parentFd, const QByteArray& name);

    const QString& error() const { return m_error; }
    qint64 count() const { return m_count; }
    qint64 mapped() const { return m_mapped; }
    qint64 bodyTotal() const { return m_bodyTotal; }
    // The latest status change among the entries met: a later one means an entry was written since.
    qint64 latestChange() const { return m_latestChange; }
    // Still open after the walk; finishDigest has to add the count and size before the result is
    // usable.
    platform::RunningSha256& sha() { return m_sha; }

private:
    bool failWith(const QString& text)
    {
        m_error = text;
        return false;
    }
    // Appends one entry to the index, the entries cache and the digest, keeping all three in the
    // same order.
    bool addEntry(const QString& relative, const QString& local, const PathAttributes& attributes);
    bool addMappedName(const QString& relative, const QString& name);
    bool walkDirectory(const QString& relative, const QString& local, int depth, int parentFd,
                       const QByteArray& name);

    QString m_error;
    QFile& m_entries;
    QFile& m_index;
    QFile& m_dirs;
    QFile& m_names;
    CancelFlag m_cancel;
    Progress m_progress;
    platform::RunningSha256 m_sha;
    QElapsedTimer m_timer;
    qint64 m_count = 0;
    // Body bytes described so far, which is also the body offset of the next entry. It stays
    // within maxBodySize.
    qint64 m_bodyTotal = 0;
    qint64 m_mapped = 0;
    quint64 m_device = 0;
    qint64 m_latestChange = 0;
};

// Adds the entry itself before descending, so a folder's record precedes those of its contents. A
// false return travels up through all levels unchanged, which keeps the first error text.
bool IndexBuilder::walk(const QString& relative, const QString& local, const platform::EntryStatus& status,
                        int depth, int parentFd, const QByteArray& name)
{
    if (cancelled(m_cancel))
        return failWith(cancelText);
    // Only plain files and folders can be sent; a link, a device, a pipe or a mount of another file system is
    // refused like an unreadable item.
    const PathAttributes attributes = attributesOf(status);
    // The root is left out of the device test because m_device was read from that folder itself.
    if (!status.exists || status.symlink || (!status.directory && !status.regular)
        || (depth > 0 && status.device != m_device))
        return failWith(unreadableText.arg(local));
    if (depth == maxDepth)
        return failWith(tooDeepText.arg(local));
    // Stands before the root is told apart, so a status change of the chosen folder counts too.
    m_latestChange = std::max(m_latestChange, status.changedNs);
    // An empty relative path marks the root. It gets no entry of its own, since its name travels
    // in the header.
    if (!relative.isEmpty()) {
        if (!addEntry(relative, local, attributes))
            return false;
        if (!attributes.isDirectory)
            return true;
    }
    return walkDirectory(relative, local, depth, parentFd, name);
}

bool IndexBuilder::addEntry(const QString& relative, const QString& local, const PathAttributes& attributes)
{
    // The folders above were checked when they were met: only the new last part and the length are left.
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
    // Without a slash lastIndexOf gives -1, so mid(0) checks the whole name.
    if (relative.size() > maxRelativePath || !isSafeEntryName(relative.mid(slash + 1)))
        return failWith(tooDeepText.arg(local));
    // parseEntry refuses a folder with a non-zero size, so the size the file system reports for a
    // directory is not passed on.
    const qint64 size = attributes.isDirectory ? 0 : attributes.size;
    const QByteArray record = entryRecord(relative, attributes.isDirectory, size);
    if (record.size() > maxRecord || m_count + 1 > maxCount)
        return failWith(tooLargeText);
    const qint64 entriesPosition = m_entries.pos();
    if (entriesPosition > maxEntriesFile)
        return failWith(tooLargeText);
    // A file takes up its record, its contents and a digest in the body; a folder takes up its
    // record alone. parseEntry computes the same length, and the two must agree or later entry
    // offsets shift.
    const qint64 length = attributes.isDirectory ? record.size() : record.size() + size + digestSize;
    // Compared by subtraction so that no sum can overflow; the right side cannot be negative
    // because m_bodyTotal has passed this test each time it grew.
    if (length > maxBodySize - m_bodyTotal)
        return failWith(writeText);

    const QByteArray line = bigEndian64(m_bodyTotal) + bigEndian64(entriesPosition) + bigEndian64(length);
    const QByteArray stored = bigEndian64(attributes.modified) + record;
    if (m_index.write(line) != line.size() || m_entries.write(stored) != stored.size())
        return failWith(writeText);

    // Only the record is hashed: path, kind and size. The modification time stored in front of it
    // stays in the cache, and file contents are not read during the walk.
    m_sha.addData(record);
    m_bodyTotal += length;
    ++m_count;
    // Looked at only when an entry is added, so a walk that finishes within the interval reports
    // nothing.
    if (m_timer.elapsed() > progressIntervalMs) {
        if (m_progress)
            m_progress(m_count, QStringLiteral("正在读取目录：%1 个条目").arg(m_count));
        m_timer.restart();
    }
    return true;
}

bool IndexBuilder::addMappedName(const QString& relative, const QString& name)
{
    // "p" is the full path as it travels, while "n" is just the last part as it stands on disk;
    // the parents have records of their own if they were mapped.
    const QByteArray record = encodeRecord({{QStringLiteral("p"), relative}, {QStringLiteral("n"), name}});
    if (m_names.pos() + record.size() > maxNamesFile)
        return failWith(tooLargeText);
    if (m_names.write(record) != record.size())
        return failWith(writeText);
    ++m_mapped;
    return true;
}

// Lists one folder between two looks at its state. The state is read by name, the opened directory
// is matched against it, the children are walked, and the state is read again to see that the list
// still holds.
bool IndexBuilder::walkDirectory(const QString& relative, const QString& local, int depth, int parentFd,
                                 const QByteArray& name)
{
    const PathAttributes before = attributesOf(platform::entryStatusAt(parentFd, name));
    if (!before.exists || !before.isDirectory || before.isReparsePoint)
        return failWith(QStringLiteral("目录已改变：") + local);

    // The open listing is this level's hold: opened without following a link, relative to the level above, and
    // it must be the very directory just queried.
    platform::DirectoryReader listing(parentFd, name.constData());
    if (!listing.isOpen()) {
        const int error = listing.error();
        // These errors mean the name now leads to a link or another kind of item, or is gone.
        // Others, such as a missing permission, are reported with the system's own text.
        if (error == ELOOP || error == ENOTDIR || error == ENOENT)
            return failWith(QStringLiteral("目录路径已改变或包含链接：") + local);
        return failWith(QStringLiteral("无法读取目录：%1（%2）").arg(local, platform::systemErrorText(error)));
    }
    // A directory swapped in between the query and the opening would carry another inode or device
    // number.
    const platform::EntryStatus opened = platform::descriptorStatus(listing.fd());
    if (!opened.directory || opened.inode != before.inode || opened.device != before.device)
        return failWith(QStringLiteral("目录路径已改变或包含链接：") + local);

    // The folder check at the end of a send looks at the folders as they stand here.
    const QByteArray dirRecord =
        encodeRecord({{QStringLiteral("p"), local}, {QStringLiteral("modified"), before.modified}});
    // For the root the stored path is empty, as local paths are relative to the chosen folder.
    if (m_dirs.write(dirRecord) != dirRecord.size())
        return failWith(QStringLiteral("无法保存目录状态"));
    // Runs with the directory open and its time recorded but no child read yet, so a change made
    // by the hook falls inside the span checked at the end.
    if (listingHook())
        listingHook()(local);

    // An empty parent adds no slash: a child of the root is "a", not "/a".
    const auto within = [](const QString& folder, const QString& child) {
        return folder.isEmpty() ? child : folder + QLatin1Char('/') + child;
    };
    // Mapped name -> local name of this folder's children whose names were mapped.
    QHash<QString, QString> mappedHere;
    platform::DirectoryReader::Entry item;
    while (listing.next(item)) {
        const QByteArray childName(item.name, qsizetype(item.length));
        // fromUtf8 puts replacement characters in place of invalid bytes, so encoding the text
        // again shows whether anything was lost.
        const QString decoded = QString::fromUtf8(childName);
        const QString localChild = within(local, decoded);
        // A name that is not UTF-8 cannot travel in the record and would never be found again.
        if (decoded.toUtf8() != childName)
            return failWith(tooDeepText.arg(localChild));
        const QString travel = travelName(decoded);
        if (travel.isEmpty())
            return failWith(tooDeepText.arg(localChild));
        if (travel != decoded) {
            // Two children that would arrive under one name: the second would be refused or overwrite.
            const auto taken = mappedHere.constFind(travel);
            // If "x" and "y" both map to "z", whichever is listed second finds "z" here.
            if (taken != mappedHere.cend())
                return failWith(sameNameText.arg(within(local, *taken), localChild));
            // A sibling whose real name is already "z" is not in mappedHere, so the directory
            // itself is asked. That finds it whether it is listed before or after the mapped one.
            if (platform::entryStatusAt(listing.fd(), platform::entryNameBytes(travel)).exists)
                return failWith(sameNameText.arg(within(local, travel), localChild));
            mappedHere.insert(travel, decoded);
            if (!addMappedName(within(relative, travel), decoded))
                return false;
        }
        // Status and descent both go through this level's descriptor, so renaming a folder higher
        // up cannot lead the walk elsewhere.
        if (!walk(within(relative, travel), localChild, platform::entryStatusAt(listing.fd(), childName), depth + 1,
                  listing.fd(), childName))
            return false;
    }
    // next gives false at the end and on a read error alike; without this test a listing cut short
    // would pass as complete.
    if (listing.error() != 0)
        return failWith(QStringLiteral("目录读取中断：%1（%2）").arg(local, platform::systemErrorText(listing.error())));

    // A directory's modification time moves when an entry is added, removed or renamed, not when a
    // file inside it is written. Writes to files show in their status change times instead.
    const PathAttributes after = attributesOf(platform::entryStatusAt(parentFd, name));
    if (!after.exists || !after.isDirectory || after.isReparsePoint || after.inode != before.inode
        || after.modified != before.modified)
        return failWith(QStringLiteral("读取过程中目录已改变，请重新添加：") + local);
    return true;
}

// A non-empty error marks the File as failed; the other fields keep their defaults.
File failed(const QString& message)
{
    File file;
    file.error = message;
    return file;
}

// The cache files of one task, created together and deleted together on any failure.
class CacheFiles {
public:
    // Must succeed before the other methods are used, as they work on the held descriptor and the
    // id.
    bool hold(const QString& folder, const QString& id)
    {
        m_id = id;
        return m_chain.hold(folder);
    }
    int fd() const { return m_chain.fd(); }
    QByteArray name(int i) const { return (m_id + QLatin1String(cacheSuffixes[i])).toUtf8(); }
    bool anyExists() const
    {
        for (int i = 0; i < cacheFileCount; ++i) {
            if (platform::entryStatusAt(fd(), name(i)).exists)
                return true;
        }
        return false;
    }
    bool create(int i, QFile& file) const
    {
        // O_EXCL makes an existing file an error instead of emptying it, and mode 0600 limits
        // access to the owner.
        const int handle = platform::openRegularAt(fd(), name(i), O_WRONLY | O_CREAT | O_EXCL, 0600);
        return adoptHandle(file, handle, QIODevice::WriteOnly);
    }
    // Files not created yet, such as the manifest during the walk, just make unlinkat fail, which
    // is ignored.
    void removeAll() const
    {
        for (int i = 0; i < cacheFileCount; ++i)
            ::unlinkat(fd(), name(i).constData(), 0);
    }

private:
    platform::DirectoryChain m_chain;
    QString m_id;
};

}  // namespace

QString cacheFolder(qint64 userId)
{
    // The user id separates the accounts: for user 7 this is transfer-state/7/folder-sources
    // beside the settings file.
    const QString settingsFolder = QFileInfo(settingsPath()).absolutePath();
    return QDir::cleanPath(settingsFolder + QStringLiteral("/transfer-state/") + QString::number(userId)
                           + QStringLiteral("/folder-sources"));
}

// Gives a filled File, or one with only its error set. The checks that need no cleanup come first;
// once the cache files are created, every failing path closes and removes them.
File buildIndex(const QString& path, const QString& id, qint64 userId, const CancelFlag& cancel,
                const Progress& progress)
{
    const QString folder = resolvedAncestors(path);
    const PathAttributes attributes = pathAttributes(folder);
    const QString folderName = QFileInfo(folder).fileName();
    // The mapped name is what travels and is hashed, while the manifest's "source" keeps the real
    // path.
    const QString root = travelName(folderName);
    if (!isValidId(id) || userId <= 0 || !attributes.exists || !attributes.isDirectory || attributes.isReparsePoint
        || root.isEmpty())
        return failed(QStringLiteral("所选文件夹不存在、名称不受支持或属于链接"));

    const QString cache = cacheFolder(userId);
    if (touchesCache(folder, cache))
        return failed(QStringLiteral("不能发送包含软件传输缓存的目录"));

    // Has to live until the walk ends: its parentFd is used to look up the chosen folder both
    // before and after the listing.
    PathGuard folderGuard;
    if (!folderGuard.hold(folder, QStringLiteral("placeholder")))
        return failed(QStringLiteral("源目录路径不可读取或包含链接"));

    const QString settingsFolder = QFileInfo(settingsPath()).absolutePath();
    // Must name the same place as cacheFolder, because the link check follows this path and
    // files.hold then opens the other one.
    const QString cacheRelative = QStringLiteral("transfer-state/%1/folder-sources/%2.json").arg(userId).arg(id);
    CacheFiles files;
    if (!QDir().mkpath(settingsFolder) || !checkLinkFree(settingsFolder, cacheRelative, true)
        || !files.hold(cache, id))
        return failed(QStringLiteral("无法创建目录索引缓存，请检查磁盘空间"));
    // Returns without removeAll, since the files found were not created by this call.
    if (files.anyExists())
        return failed(QStringLiteral("目录索引已存在，请重新添加"));

    QFile entries, index, dirs, names;
    const auto closeAll = [&] {
        entries.close();
        index.close();
        dirs.close();
        names.close();
    };
    if (!files.create(0, entries) || !files.create(1, index) || !files.create(2, dirs) || !files.create(3, names)) {
        closeAll();
        files.removeAll();
        return failed(QStringLiteral("无法创建目录索引文件"));
    }

    IndexBuilder builder(entries, index, dirs, names, cancel, progress);
    builder.begin(root, attributes.device);
    const QByteArray folderNameBytes = platform::entryNameBytes(folderName);
    const platform::EntryStatus folderStatus = platform::entryStatusAt(folderGuard.parentFd(), folderNameBytes);
    const bool walked =
        builder.walk(QString(), QString(), folderStatus, 0, folderGuard.parentFd(), folderNameBytes);
    if (!walked || cancelled(cancel)) {
        closeAll();
        files.removeAll();
        // A walk that succeeded gets here only through a cancellation that came after it.
        return failed(walked || builder.error().isEmpty() ? cancelText : builder.error());
    }

    // Can be built only now, as the count and body size are results of the walk. The digest takes
    // the root, count and size separately, which is why hashing could start before this header
    // existed.
    const QByteArray header = encodeRecord({{QStringLiteral("version"), 2},
                                            {QStringLiteral("root"), root},
                                            {QStringLiteral("count"), builder.count()},
                                            {QStringLiteral("bodySize"), builder.bodyTotal()}});
    // Eight magic bytes, then the header's 4-byte length and text. Writer::restore reads that
    // length at offset 8 and expects 12 plus its value.
    const QByteArray prefix = QByteArray(magic, 8) + header;
    const qint64 size = prefix.size() + builder.bodyTotal();
    const QString sha256 = finishDigest(builder.sha(), builder.count(), size);

    // Writes to a QFile are buffered, so a full disk may show only here. The outcome is kept
    // before closing and decides whether a manifest is written.
    const bool flushed = entries.flush() && index.flush() && dirs.flush() && names.flush();
    closeAll();
    if (!flushed) {
        files.removeAll();
        return failed(QStringLiteral("目录索引保存失败，请检查缓存磁盘空间"));
    }

    const QJsonObject manifest{{QStringLiteral("version"), 2},
                               {QStringLiteral("source"), folder},
                               {QStringLiteral("root"), root},
                               {QStringLiteral("count"), builder.count()},
                               {QStringLiteral("mapped"), builder.mapped()},
                               {QStringLiteral("size"), size},
                               {QStringLiteral("prefix"), QString::fromLatin1(prefix.toBase64())},
                               {QStringLiteral("sha256"), sha256}};
    // The last look at the cancel flag comes after the manifest is written, so removeAll takes the
    // manifest away too.
    if (!platform::replaceFileAt(files.fd(), files.name(manifestFile),
                                 QJsonDocument(manifest).toJson(QJsonDocument::Compact))
        || cancelled(cancel)) {
        files.removeAll();
        return failed(QStringLiteral("目录索引保存失败或已取消"));
    }

    File file;
    file.id = id;
    file.name = payloadName(root);
    file.path = folder;
    file.sha256 = sha256;
    file.manifest = cache + QLatin1Char('/') + id + QStringLiteral(".json");
    file.size = size;
    file.modified = pathAttributes(folder).modified;
    // Taken during the walk, not afterwards, so that a write following an entry's visit gives a
    // later time than this one.
    file.changedNs = builder.latestChange();
    return file;
}

QByteArray encodeRecord(const QJsonObject& object)
{
    // The length in front counts the text alone, without its own four bytes; parseEntry checks the
    // same relation.
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QByteArray record(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(text.size()), record.data());
    return record + text;
}

// Fills the entry only after every check has passed, so a refused record leaves it untouched. The
// start offset is not part of the record and is left to the caller.
bool parseEntry(const QByteArray& record, Entry& entry)
{
    if (record.size() < 4 || record.size() > maxRecord
        || qFromBigEndian<quint32>(record.constData()) != quint32(record.size() - 4))
        return false;
    // Text that is not valid JSON gives an empty object, and the type checks below then refuse it.
    const QJsonObject object = QJsonDocument::fromJson(record.mid(4)).object();
    const QJsonValue p = object.value(QStringLiteral("p"));
    const QJsonValue d = object.value(QStringLiteral("d"));
    const QJsonValue s = object.value(QStringLiteral("s"));
    if (!p.isString() || !isSafeRelativePath(p.toString(), NameRules::Receivable) || !d.isBool() || !s.isDouble())
        return false;
    const double number = s.toDouble();
    // The range is tested before the cast because converting a double outside the range of qint64
    // is undefined. A fraction fails the last test: 1.5 becomes 1, which differs.
    if (number < 0 || number > double(maxBodySize) || double(qint64(number)) != number)
        return false;
    const qint64 size = qint64(number);
    const bool isDir = d.toBool();
    if (isDir && size != 0)
        return false;
    entry.path = p.toString();
    entry.size = size;
    entry.isDir = isDir;
    // Kept byte for byte, since Writer::restore hashes these bytes and compares them with the
    // checkpoint's active record.
    entry.record = record;
    entry.length = isDir ? record.size() : record.size() + size + digestSize;
    return true;
}

void beginDigest(platform::RunningSha256& sha, const QString& root)
{
    const QByteArray name = root.toUtf8();
    sha.reset();
    sha.addData(QByteArrayView(magic, 8));
    // The length in front marks where the name ends and the first record begins in the hashed
    // stream.
    sha.addData(bigEndian64(name.size()));
    sha.addData(name);
}

// Call once, after the last record. The order of count and size is part of the digest, so a change
// here gives different payload ids on either side.
QString finishDigest(platform::RunningSha256& sha, qint64 count, qint64 size)
{
    sha.addData(bigEndian64(count));
    sha.addData(bigEndian64(size));
    return QString::fromLatin1(sha.hexResult());
}

QByteArray bigEndian64(qint64 value)
{
    // The most significant byte comes first: 258 becomes six zero bytes, then 1 and 2.
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian<quint64>(quint64(value), bytes.data());
    return bytes;
}

// An empty function turns the hook off, as walkDirectory tests it before each call.
void setListingHook(std::function<void(const QString& local)> hook)
{
    listingHook() = std::move(hook);
}

}  // namespace zoravi::transfer::folder2
