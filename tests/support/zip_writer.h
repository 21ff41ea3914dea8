// Writes ZIP archives byte by byte for the updater's tests: good packages, and packages whose headers lie in one
// chosen way (names, sizes, CRCs, flags, types), which no ordinary zip tool would produce.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace zoravi::test {

struct ZipEntry {
    QByteArray name;                     // central directory name; a folder ends in "/"
    QByteArray data;                     // the real content
    bool deflate = false;
    std::optional<QByteArray> localName; // a local header name that differs from the central one
    quint16 flags = 0;                   // general purpose flags, e.g. 1 for an encrypted entry
    std::optional<quint16> method;       // a method number other than the one used
    quint32 unixMode = 0100644;          // goes to the upper half of the external attributes
    std::optional<quint32> crc;          // a CRC other than the real one, in both headers
    std::optional<quint32> size;         // an uncompressed size other than the real one, in both headers
    std::optional<quint32> localSize;    // an uncompressed size other than the central one, local header only
};

QByteArray zipArchive(const QList<ZipEntry>& entries);
bool writeZip(const QString& path, const QList<ZipEntry>& entries);

// Raw deflate (no zlib header), as ZIP stores it.
QByteArray rawDeflate(const QByteArray& data);

}  // namespace zoravi::test
