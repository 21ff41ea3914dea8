// QDataStream's string body (UTF-16 big-endian) read straight into a QString, for readers that check every stated
// length themselves before anything is allocated.
#pragma once

#include <QIODevice>
#include <QString>
#include <QtEndian>

namespace zoravi {

// Turns the big-endian units already copied into text into host order; false when a NUL character occurs and
// nulAllowed is false.
inline bool unitsFromBigEndian(QString& text, bool nulAllowed)
{
    char16_t* units = reinterpret_cast<char16_t*>(text.data());
    for (qsizetype i = 0; i < text.size(); ++i) {
        units[i] = qFromBigEndian(units[i]);
        if (units[i] == 0 && !nulAllowed)
            return false;
    }
    return true;
}

// Reads bytes (even, already checked against what the device holds) as one string.
inline bool readUtf16BigEndian(QIODevice* device, quint32 bytes, QString& text, bool nulAllowed)
{
    text.resize(qsizetype(bytes / 2));
    return device->read(reinterpret_cast<char*>(text.data()), bytes) == qint64(bytes)
        && unitsFromBigEndian(text, nulAllowed);
}

}  // namespace zoravi
