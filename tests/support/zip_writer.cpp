/*
 * Builds a ZIP archive in memory and writes it out in one go. In a single pass over the entries,
 * zipArchive appends local headers and contents to the output while it gathers the matching
 * central records in a second buffer, which then follows with the end record. Optional fields of
 * an entry replace the computed values in the headers only, so the stored content stays true.
 */
#include "support/zip_writer.h"

#include "support/little_endian.h"

#include <QFile>

#include <zlib.h>

namespace zoravi::test {

QByteArray rawDeflate(const QByteArray& data)
{
    z_stream stream{};
    // Negative window bits make zlib leave out its header and checksum, the form ZIP expects.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for these settings, so one deflate call with Z_FINISH
    // can complete the stream.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

QByteArray zipArchive(const QList<ZipEntry>& entries)
{
    QByteArray out;
    QByteArray central;
    for (const ZipEntry& entry : entries) {
        const QByteArray stored = entry.deflate ? rawDeflate(entry.data) : entry.data;
        // ZIP takes the CRC over the uncompressed data, also for deflated entries.
        const quint32 realCrc = quint32(crc32(0, reinterpret_cast<const Bytef*>(entry.data.constData()),
                                              uInt(entry.data.size())));
        const quint32 crc = entry.crc.value_or(realCrc);
        const quint32 size = entry.size.value_or(quint32(entry.data.size()));
        const quint16 method = entry.method.value_or(entry.deflate ? 8 : 0);
        const QByteArray localName = entry.localName.value_or(entry.name);
        // Taken before the local header is appended, because the central record must point at its
        // start; the first entry gets 0.
        const quint32 offset = quint32(out.size());

        appendLe32(out, 0x04034b50);
        appendLe16(out, 20);
        appendLe16(out, entry.flags);
        appendLe16(out, method);
        // Time and date are constants, so the same entries give the same bytes on each run.
        appendLe16(out, 0);
        appendLe16(out, 0x5b21);
        appendLe32(out, crc);
        // The compressed size has no override, so a reader can still step over the content of an
        // entry that lies elsewhere.
        appendLe32(out, quint32(stored.size()));
        // With 10 bytes of data, size 50 and localSize 7, this header says 7 and the central one
        // 50; without localSize both say 50.
        appendLe32(out, entry.localSize.value_or(size));
        appendLe16(out, quint32(localName.size()));
        appendLe16(out, 0);
        out.append(localName);
        out.append(stored);

        appendLe32(central, 0x02014b50);
        // The upper byte 3 names Unix as the host system, which tells readers to take a file mode
        // from the upper half of the external attributes.
        appendLe16(central, (3 << 8) | 20);
        appendLe16(central, 20);
        appendLe16(central, entry.flags);
        appendLe16(central, method);
        appendLe16(central, 0);
        appendLe16(central, 0x5b21);
        appendLe32(central, crc);
        appendLe32(central, quint32(stored.size()));
        appendLe32(central, size);
        appendLe16(central, quint32(entry.name.size()));
        appendLe16(central, 0);
        appendLe16(central, 0);
        appendLe16(central, 0);
        appendLe16(central, 0);
        appendLe32(central, entry.unixMode << 16);
        appendLe32(central, offset);
        central.append(entry.name);
    }
    // Must be read before the central directory is appended, as the end record stores where it
    // begins.
    const quint32 centralOffset = quint32(out.size());
    out.append(central);
    appendLe32(out, 0x06054b50);
    appendLe16(out, 0);
    appendLe16(out, 0);
    appendLe16(out, quint32(entries.size()));
    appendLe16(out, quint32(entries.size()));
    appendLe32(out, quint32(central.size()));
    appendLe32(out, centralOffset);
    appendLe16(out, 0);
    return out;
}

bool writeZip(const QString& path, const QList<ZipEntry>& entries)
{
    QFile file(path);
    // Writes are buffered, so a full disk may only show at the flush.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(zipArchive(entries)) >= 0
           && file.flush();
}

}  // namespace zoravi::test
