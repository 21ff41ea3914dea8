// Ids as the transfer records and settings hold them (32 hexadecimal digits), for the tests of the stores that keep
// them per device and peer.
#pragma once

#include <QString>

namespace zoravi::test {

inline const QString storeDevice = QStringLiteral("d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0");
inline const QString peerA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
inline const QString peerB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

// A number as a computer's id, in 32 decimal digits.
inline QString peerId(int n)
{
    return QString::number(n).rightJustified(32, QLatin1Char('0'));
}

// A number of at most 32 hexadecimal digits as an id.
inline QString hexId(int n)
{
    return QString::number(n, 16).rightJustified(32, QLatin1Char('0'));
}

}  // namespace zoravi::test
