// The routine that turns the stored (scrambled) parts of a JCH design file back into plain bytes.
//
// THE MISSING PIECE: the outside CAD maker's own routine is not known to us. What is fixed is its role and shape:
// it takes a byte buffer and returns one of the same length, working in 4-byte units, and the reader applies it to
// header bytes 12 to 511, the whole of block 0, each layer header, the 8-bit palette and each row-length table.
// The body below is a stand-in (an XOR of each whole 4-byte unit with a position-dependent word; trailing bytes
// unchanged) so that the reader and its tests exercise exactly those places. Real files from the maker therefore
// fail at the header check ("JCH 文件头解码校验失败") until the maker's routine replaces this one function.
#pragma once

#include <QByteArray>

namespace zoravi {

QByteArray jchUnscramble(const QByteArray& stored);

}  // namespace zoravi
