/*
 * Saves the list of indexed paths to one compressed file and reads it back. A save runs through
 * savePaths and writePaths, which cut the list into chunks of big-endian UTF-16 strings and
 * replace the old file only at the end. A load runs through readCacheFile, which checks magic,
 * version and key, and then streams the bodies through ChunkInflater into a PathTableBuilder. A
 * failed check leaves loaded false and hands out no partial list. Reader and writer share the
 * limits and plausibleBody, so a change to either side must keep the other in step.
 */
#include "indexing/drive_index_cache.h"

#include "indexing/stream_strings.h"
#include "platform/file_name_codec.h"
#include "platform/mount_table.h"
#include "platform/path_identity.h"
#include "platform/removable_media.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>

namespace zoravi::fixed_drive_index_storage {

namespace {

constexpr quint32 fileMagic = 0x5A564446;  // "ZVDF"
constexpr qint16 writtenVersion = 2;
constexpr qint64 versionOneLimit = 512 * 1024 * 1024;
constexpr qint64 compressedSlack = 65536;
constexpr quint32 maxStringBytes = 65536;
// Caps what is reserved on the word of a stated count; a longer list grows as its paths are really
// read.
constexpr qint64 maxReservation = 1000000;
constexpr qint64 minimumChunkBytes = 20;  // count, raw size, compressed length, qCompress header
constexpr int compressionLevel = 1;
// Real path lists at level 1 take about two compressed bytes per path or more and expand up to about 60 times
// (long shared prefixes). A file far beyond either is built to cost much more than its size, so reading costs
// at most a fixed multiple of the file; the writer stores the rare chunk that would pack tighter.
constexpr qint64 maxPathsPerCompressedByte = 2;
constexpr qint64 pathAllowance = 64;
constexpr qint64 maxExpansion = 128;
constexpr qint64 expansionAllowance = 4096;

// The allowances let very small bodies pass. With 100 compressed bytes a body may state up to 2 x
// 100 + 64 = 264 paths and 128 x 100 + 4096 = 16896 raw bytes.
bool plausibleBody(qint64 count, qint64 rawSize, quint32 compressedLength)
{
    return count <= maxPathsPerCompressedByte * compressedLength + pathAllowance
        && rawSize <= maxExpansion * compressedLength + expansionAllowance;
}

// One string in QDataStream form, given in two parts (a folder and a name).
void appendUtf16BigEndian(QByteArray& out, QStringView head, QStringView tail)
{
    const qsizetype start = out.size();
    const quint32 bytes = quint32((head.size() + tail.size()) * 2);
    // Grown once and then filled in place: "/a/" and "b" add 4 length bytes and 8 text bytes, 12
    // in all.
    out.resize(start + 4 + bytes);
    qToBigEndian<quint32>(bytes, out.data() + start);
    char* units = out.data() + start + 4;
    qToBigEndian<quint16>(head.utf16(), head.size(), units);
    qToBigEndian<quint16>(tail.utf16(), tail.size(), units + 2 * head.size());
}

std::function<void(qint64)>& inflateHook()
{
    static std::function<void(qint64)> hook;
    return hook;
}

// Inflates one zlib stream of a known compressed length, read straight from the file, into exactly the stated
// number of bytes. Memory stays at one input block whatever the stream claims or really holds.
class ChunkInflater {
public:
    // compressedBytes counts the zlib stream alone, without the four size bytes qCompress puts
    // before it.
    ChunkInflater(QIODevice* device, qint64 compressedBytes, qint64 rawBytes)
        : device(device)
        , compressedLeft(compressedBytes)
        , rawLeft(rawBytes)
    {
        // A failed start is not reported here; it leaves healthy false, so that read and finish
        // refuse.
        healthy = inflateInit(&stream) == Z_OK;
    }

    ~ChunkInflater() { inflateEnd(&stream); }
    // A copy would share zlib's inner state, and inflateEnd would then free it twice.
    ChunkInflater(const ChunkInflater&) = delete;
    ChunkInflater& operator=(const ChunkInflater&) = delete;

    qint64 rawRemaining() const { return rawLeft; }

    // Fills target with exactly the wanted bytes or fails. A request beyond rawLeft is refused
    // before anything is inflated; a failure while inflating clears healthy, and every later read
    // fails too.
    bool read(char* target, qint64 bytes)
    {
        if (!healthy || bytes < 0 || bytes > rawLeft)
            return false;
        rawLeft -= bytes;
        stream.next_out = reinterpret_cast<Bytef*>(target);
        while (bytes > 0) {
            // zlib counts output room in a uInt, so a larger request goes in steps of at most 1
            // GiB.
            const uInt step = uInt(std::min<qint64>(bytes, 1 << 30));
            stream.avail_out = step;
            while (stream.avail_out > 0) {
                if (!inflateStep())
                    return healthy = false;
                // The stream may end together with the last wanted byte; an end before that means
                // it holds less than was stated.
                if (ended && stream.avail_out > 0)
                    return healthy = false;
            }
            bytes -= step;
        }
        return true;
    }

    bool readUint32(quint32& value)
    {
        char bytes[4];
        if (!read(bytes, 4))
            return false;
        value = qFromBigEndian<quint32>(bytes);
        return true;
    }

    // Every stated byte was read, the stream ends right there and no compressed byte is left over.
    bool finish()
    {
        if (!healthy || rawLeft != 0)
            return false;
        char extra;
        // With all output delivered, zlib may still have to read the closing checksum. One spare
        // byte of room lets it run on to the end of the stream; if that byte gets filled, the
        // stream holds more than stated.
        while (!ended) {
            stream.next_out = reinterpret_cast<Bytef*>(&extra);
            stream.avail_out = 1;
            if (!inflateStep() || stream.avail_out == 0)
                return false;
        }
        // compressedLeft counts bytes not yet fetched from the device, avail_in those fetched but
        // not used. With both at zero the device stands exactly at the next chunk.
        return compressedLeft == 0 && stream.avail_in == 0;
    }

private:
    // Makes one inflate call, after refilling the input block if it is used up. True does not mean
    // that the output is full: callers look at avail_out and ended.
    bool inflateStep()
    {
        if (stream.avail_in == 0 && compressedLeft > 0) {
            // Asks for no more than compressedLeft, so that bytes of the next chunk are never
            // swallowed.
            const qint64 got = device->read(input, std::min<qint64>(compressedLeft, sizeof input));
            if (got <= 0)
                return false;
            compressedLeft -= got;
            stream.next_in = reinterpret_cast<Bytef*>(input);
            stream.avail_in = uInt(got);
        }
        const uInt outBefore = stream.avail_out;
        const uInt inBefore = stream.avail_in;
        const int status = ::inflate(&stream, Z_NO_FLUSH);
        if (const auto& hook = inflateHook())
            hook(qint64(outBefore - stream.avail_out));
        if (status == Z_STREAM_END) {
            ended = true;
            return true;
        }
        if (status != Z_OK)
            return false;
        // No progress with input exhausted: the stream is truncated.
        return stream.avail_out != outBefore || stream.avail_in != inBefore || compressedLeft > 0;
    }

    QIODevice* device;
    qint64 compressedLeft;
    // Stated bytes not yet asked for, not what the stream really holds.
    qint64 rawLeft;
    z_stream stream {};
    bool healthy = false;
    bool ended = false;
    char input[64 * 1024];
};

bool readPathString(ChunkInflater& body, QString& text)
{
    // The length is held against the limit and the rest of the body before the resize, so a false
    // length cannot cause a large allocation. It must be even because a UTF-16 unit takes two
    // bytes.
    quint32 bytes = 0;
    if (!body.readUint32(bytes) || bytes > maxStringBytes || bytes % 2 != 0 || bytes > body.rawRemaining())
        return false;
    text.resize(qsizetype(bytes / 2));
    return body.read(reinterpret_cast<char*>(text.data()), bytes) && unitsFromBigEndian(text, false);
}

// The key string of the header, read from the file itself.
bool readPathString(QDataStream& stream, QString& text)
{
    quint32 bytes = 0;
    stream >> bytes;
    if (stream.status() != QDataStream::Ok || bytes > maxStringBytes || bytes % 2 != 0
        || bytes > stream.device()->bytesAvailable())
        return false;
    return readUtf16BigEndian(stream.device(), bytes, text, false);
}

bool readPathChunk(ChunkInflater& body, qint64 count, const RootSet& roots, PathTableBuilder& paths)
{
    QString path;
    for (qint64 i = 0; i < count; ++i) {
        // One relative path, or one outside the roots, refuses the whole chunk. Paths added before
        // it stay in the builder, so callers must drop the builder on false.
        if (!readPathString(body, path) || QDir::isRelativePath(path) || !roots.contains(path))
            return false;
        paths.addPath(path);
    }
    return body.finish();
}

// A compressed body in qCompress form: quint32 length N, then N bytes that start with the raw size.
// count is the number of paths the body holds, or -1 when the body states it itself.
template <typename Parse>
bool readCompressedBody(QDataStream& stream, qint64 rawSize, qint64 limit, qint64 count, bool lastInFile, Parse parse)
{
    quint32 length = 0;
    stream >> length;
    QIODevice* device = stream.device();
    // All of this is settled before anything is inflated. The length includes the four size bytes,
    // hence more than 3, and the slack leaves room for content that does not shrink. A count of -1
    // is judged as 0 here and must be judged by parse once it is read.
    if (stream.status() != QDataStream::Ok || length <= 3 || length > limit + compressedSlack || rawSize < 0
        || rawSize > limit || device->bytesAvailable() < length
        || !plausibleBody(std::max<qint64>(count, 0), rawSize, length))
        return false;
    if (lastInFile && device->bytesAvailable() != length)
        return false;
    // The raw size is stated twice, by the file format and by qCompress; both are big-endian and
    // must agree.
    quint32 stated = 0;
    stream >> stated;
    if (stream.status() != QDataStream::Ok || stated != rawSize)
        return false;
    ChunkInflater body(device, qint64(length) - 4, rawSize);
    return parse(body);
}

CacheResult readVersionOne(QFile& file, QDataStream& stream, const RootSet& roots)
{
    CacheResult result;
    if (file.size() > versionOneLimit)
        return result;
    qint64 rawSize = 0;
    stream >> rawSize;
    if (stream.status() != QDataStream::Ok)
        return result;
    // The stream stands before the body's length field, so what follows those 4 bytes is the body.
    // The lastInFile check makes sure that this equals the stated length.
    const qint64 compressedLength = file.bytesAvailable() - 4;
    PathTableBuilder paths;
    const bool ok = readCompressedBody(stream, rawSize, versionOneLimit, -1, true, [&](ChunkInflater& body) {
        quint32 count = 0;
        // Each path takes at least its 4 length bytes, so 400 remaining bytes hold at most 100
        // paths. The raw size was judged before, so only the count matters to plausibleBody now.
        if (!body.readUint32(count) || qint32(count) < 0 || count > body.rawRemaining() / 4 || count > maxTotalPaths
            || !plausibleBody(count, 0, quint32(std::max<qint64>(compressedLength, 0))))
            return false;
        paths.reserve(std::min<qint64>(count, maxReservation));
        return readPathChunk(body, count, roots, paths);
    });
    result.loaded = ok && file.atEnd();
    if (result.loaded)
        result.paths = paths.take();
    return result;
}

CacheResult readVersionTwo(QFile& file, QDataStream& stream, const RootSet& roots)
{
    CacheResult result;
    qint64 total = 0;
    stream >> total;
    if (stream.status() != QDataStream::Ok || total < 0 || total > maxTotalPaths)
        return result;
    // Rounds up: one path more than a full chunk needs two chunks. As a chunk takes at least 20
    // bytes, a file too short for its stated total is refused before memory is reserved.
    const qint64 chunksNeeded = total / maxPathsPerChunk + (total % maxPathsPerChunk ? 1 : 0);
    if (file.bytesAvailable() / minimumChunkBytes < chunksNeeded)
        return result;
    PathTableBuilder paths;
    paths.reserve(std::min(total, maxReservation));
    qint64 rawTotal = 0;
    while (paths.size() < total) {
        qint32 count = 0;
        qint64 rawSize = 0;
        stream >> count >> rawSize;
        // A chunk of no paths would not move the loop on. The running sum comes last, when rawSize
        // is known to be in range, so a negative or huge value never enters it.
        if (stream.status() != QDataStream::Ok || count < 1 || count > maxPathsPerChunk
            || count > total - paths.size() || rawSize < 0 || rawSize > maxChunkBytes
            || (rawTotal += rawSize) > maxTotalRawBytes)
            return result;
        const bool ok = readCompressedBody(stream, rawSize, maxChunkBytes, count, false, [&](ChunkInflater& body) {
            return readPathChunk(body, count, roots, paths);
        });
        if (!ok)
            return result;
    }
    // Bytes after the last chunk refuse the file as well.
    if (stream.status() != QDataStream::Ok || !file.atEnd())
        return result;
    result.paths = paths.take();
    result.loaded = true;
    return result;
}

}  // namespace

// Replaces the process-wide hook without a lock, so call it while no cache file is being read. The
// hook gets the bytes produced by each inflate call; an empty function turns it off.
void setInflateHookForTesting(std::function<void(qint64)> hook)
{
    inflateHook() = std::move(hook);
}

RootSet::RootSet(const QStringList& roots)
{
    for (const QString& root : roots) {
        const QString cleaned = QDir::cleanPath(root);
        // The closing slash keeps "/database" from counting as below "/data". The root "/" already
        // ends in one and must not become "//", which no cleaned path starts with.
        entries.append({ cleaned, cleaned.endsWith(QLatin1Char('/')) ? cleaned : cleaned + QLatin1Char('/') });
    }
}

bool RootSet::contains(const QString& path) const
{
    if (entries.isEmpty())
        return false;
    // Cleaning comes first so that "/data/../etc" is judged as "/etc" and not as a path below
    // "/data".
    const QString cleaned = QDir::cleanPath(path);
    return std::any_of(entries.cbegin(), entries.cend(), [&](const Entry& entry) {
        return cleaned == entry.root || cleaned.startsWith(entry.prefix);
    });
}

QString cacheDirectory()
{
    // A blank value counts as not set; a relative one is resolved against the current directory.
    const QString overridden = qEnvironmentVariable("ZORAVI_FOLDER_SEARCH_CACHE_DIR");
    if (!overridden.trimmed().isEmpty())
        return QDir(overridden).absolutePath();
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

QString cacheFilePath(const QString& key, const QString& directory)
{
    const QString folder = directory.isEmpty() ? cacheDirectory() : directory;
    if (folder.isEmpty())
        return QString();
    // Hashing turns a key of any length, line breaks included, into a file name of fixed length.
    // The key itself is also stored in the file and compared on reading.
    const QByteArray digest = QCryptographicHash::hash(platform::encodeFileName(key), QCryptographicHash::Sha256).toHex();
    return QDir(folder).filePath(QStringLiteral("folder-search-fixed-%1.bin").arg(QString::fromLatin1(digest)));
}

QString rootsKey(const QStringList& roots)
{
    QStringList cleaned;
    cleaned.reserve(roots.size());
    for (const QString& root : roots)
        cleaned.append(QDir::cleanPath(QFileInfo(root).absoluteFilePath()));
    // Sorting makes the key independent of the order given: "/b/" and "/a" yield the same key as
    // "/a" and "/b".
    platform::sortPaths(cleaned);
    return cleaned.join(QLatin1Char('\n'));
}

QStringList fixedDriveRoots()
{
    // The file system root comes first whatever the mount table says; the contains test below
    // keeps it and other mount points from appearing twice.
    QStringList roots { QStringLiteral("/") };
    for (const platform::MountEntry& mount : platform::localBlockMounts()) {
        // USB sticks and cards come and go; they are not fixed drives.
        if (!roots.contains(mount.mountPoint) && !platform::isRemovableDevice(mount.deviceId))
            roots.append(mount.mountPoint);
    }
    return roots;
}

bool isUnderRoot(const QStringList& roots, const QString& path)
{
    // Builds a RootSet for each call; a loop over many paths should hold one of its own.
    return RootSet(roots).contains(path);
}

CacheResult loadCache(const QStringList& roots, const QString& key)
{
    return readCacheFile(cacheFilePath(key), roots, key);
}

namespace {

// The path count and an in-order walk that hands each path to a visitor as a folder and a name part (the whole
// path in the first part, for a plain list); the walk stops when the visitor returns false.
template <typename Paths>
struct PathWalk;

template <>
struct PathWalk<QStringList> {
    static qint64 count(const QStringList& paths) { return paths.size(); }
    template <typename Visit>
    static bool walk(const QStringList& paths, Visit visit)
    {
        for (const QString& path : paths) {
            if (!visit(QStringView(path), QStringView()))
                return false;
        }
        return true;
    }
};

template <>
struct PathWalk<FilenameSearchSnapshot> {
    static qint64 count(const FilenameSearchSnapshot& paths) { return paths.size(); }
    template <typename Visit>
    static bool walk(const FilenameSearchSnapshot& paths, Visit visit)
    {
        // The two views spare building a joined string per path. The writer puts nothing between
        // them, so the folder part must bring its closing slash.
        return paths.forEach([&](const FilenameTable& table, qsizetype i) {
            return visit(table.paths.folder(i), table.paths.name(i));
        });
    }
};

template <typename Paths>
bool writePaths(const QString& path, const QString& key, const Paths& paths)
{
    // The total is written ahead of the chunks and tells the reader when to stop, so walk must
    // visit exactly as many paths as count says.
    const qint64 total = PathWalk<Paths>::count(paths);
    if (key.size() > maxPathLength || total > maxTotalPaths)
        return false;
    // The data goes to a temporary file that takes the place of path only at commit; every earlier
    // return leaves an existing file untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    // Pins the encoding whatever Qt the program runs with; readCacheFile must set the same
    // version.
    out.setVersion(QDataStream::Qt_6_0);
    out << fileMagic << writtenVersion << key << total;

    QByteArray body;
    qint32 inChunk = 0;
    qint64 rawTotal = 0;
    // The stored form used as a fallback is slightly larger than the raw bytes, of which each path
    // takes at least 4, so it meets both limits of plausibleBody.
    const auto closeChunk = [&] {
        rawTotal += body.size();
        if (rawTotal > maxTotalRawBytes)
            return false;
        QByteArray packed = qCompress(body, compressionLevel);
        // Content that packs tighter than the reader believes of real paths is stored instead, so every file
        // written here is read back.
        if (!plausibleBody(inChunk, body.size(), quint32(packed.size())))
            packed = qCompress(body, 0);
        out << inChunk << qint64(body.size()) << packed;
        body.clear();
        inChunk = 0;
        return out.status() == QDataStream::Ok;
    };
    const bool written = PathWalk<Paths>::walk(paths, [&](QStringView head, QStringView tail) {
        const qsizetype length = head.size() + tail.size();
        // Such a path fails the whole save; skipping it would make the total already written
        // wrong.
        if (length > maxPathLength || head.contains(QChar(0)) || tail.contains(QChar(0)))
            return false;
        // Closes the chunk before a path that would overflow it: 10 units need 10 x 2 + 4 = 24
        // bytes. An empty chunk is not closed, since the reader refuses one without paths.
        if (inChunk > 0 && body.size() + length * 2 + 4 > maxChunkBytes && !closeChunk())
            return false;
        appendUtf16BigEndian(body, head, tail);
        return ++inChunk < maxPathsPerChunk || closeChunk();
    });
    // Writes the last, partly filled chunk. An empty list leaves only the header with a total of
    // 0, which reads back as a loaded empty list.
    if (!written || (inChunk > 0 && !closeChunk()))
        return false;
    return out.status() == QDataStream::Ok && file.commit();
}

template <typename Paths>
bool savePaths(const QString& key, const Paths& paths, const QString& directory)
{
    const QString folder = directory.isEmpty() ? cacheDirectory() : directory;
    if (folder.isEmpty())
        return false;
    const QString path = cacheFilePath(key, folder);
    if (path.isEmpty() || !QDir().mkpath(folder) || !writePaths(path, key, paths))
        return false;
    // Other root sets lose their file only once this one is safely in place.
    const QDir dir(folder);
    const QFileInfoList others = dir.entryInfoList({ QStringLiteral("folder-search-fixed-*.bin") }, QDir::Files,
                                                    QDir::NoSort);
    for (const QFileInfo& other : others) {
        if (other.absoluteFilePath() != path)
            QFile::remove(other.absoluteFilePath());
    }
    return true;
}

}  // namespace

bool saveCache(const QString& key, const FilenameSearchSnapshot& paths, const QString& directory)
{
    return savePaths(key, paths, directory);
}

bool saveCache(const QString& key, const QStringList& paths, const QString& directory)
{
    return savePaths(key, paths, directory);
}

bool writeCacheFile(const QString& path, const QString& key, const FilenameSearchSnapshot& paths)
{
    // Unlike saveCache, this leaves other cache files in the folder alone.
    return writePaths(path, key, paths);
}

bool writeCacheFile(const QString& path, const QString& key, const QStringList& paths)
{
    return writePaths(path, key, paths);
}

CacheResult readCacheFile(const QString& path, const QStringList& roots, const QString& key)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() <= 0)
        return {};
    QDataStream stream(&file);
    stream.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    qint16 version = 0;
    stream >> magic >> version;
    QString storedKey;
    if (stream.status() != QDataStream::Ok || magic != fileMagic || !readPathString(stream, storedKey)
        || storedKey != key)
        return {};
    const RootSet rootSet(roots);
    // Version 1 files, one body for the whole list, can still be read although only version 2 is
    // written. Any other version counts as not loaded.
    if (version == 1)
        return readVersionOne(file, stream, rootSet);
    if (version == 2)
        return readVersionTwo(file, stream, rootSet);
    return {};
}

}  // namespace zoravi::fixed_drive_index_storage
