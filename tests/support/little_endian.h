// Little-endian integers appended to a byte array, as ZIP and little-endian TIFF files store them.
#pragma once

#include <QByteArray>
#include <QtEndian>

namespace zoravi::test {

inline void appendLe16(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

inline void appendLe32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

}  // namespace zoravi::test
