// Whether an image file still holds the whole picture its header declares. Qt's JPEG and BMP readers and
// ImageMagick's JPEG and PSD readers hand back an image padded with grey or black where the data ran out, and say
// so only in a log line; every decode path asks here first. Where another decoder draws a JPEG (ImageMagick, the
// tools) libjpeg is asked too; the program's own JPEG reader judges its decode itself.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

class QIODevice;

namespace zoravi {

// How a stored structure ends: its last byte is in the file, it is cut short, or this check cannot tell (not the
// format, damaged in a way the decoders judge themselves, or JPEG coded data that runs to the end of the file:
// whole when only the end marker is missing, cut when blocks are).
enum class StoredImageEnd { Whole, CutShort, Unknown };

// The JPEG stream on the device (read from its position): every segment and scan up to the end-of-image marker.
StoredImageEnd jpegStreamEnd(QIODevice& device, const std::atomic<bool>* cancel = nullptr);
StoredImageEnd jpegStreamEnd(const QByteArray& bytes);

// True for the libjpeg warnings (msg_code and the first two of msg_parm.i) that mean stored data was missing or
// damaged and the decoder went on with grey, repeated or shifted blocks; other warnings leave the picture whole.
// JpegLossWatch also finds scans that never came.
bool jpegWarningLosesData(int messageCode, int firstParameter = 0, int secondParameter = 0);
// The most bytes left over before the end-of-image marker that still count as an encoder's padding.
inline constexpr int maxJpegEndPadding = 2;

// libjpeg decodes the file to its end (at the smallest scale) without reporting data that is missing or damaged
// (an end marker that alone is missing is whole); a decode libjpeg refuses outright (a broken header, too much
// memory) is Unknown: the readers judge it.
StoredImageEnd jpegDecodeEnd(const QString& path, const std::atomic<bool>* cancel = nullptr);

enum class CompletenessCheck {
    Structure,   // the stored structure only: a look at the headers and, for JPEG, one pass over its bytes
    FullDecode,  // also a libjpeg decode of a JPEG (the tools, whose output goes to print)
    EveryBlock,  // also a decode of every PNG row and TIFF block (the cloud input, decoded far away)
};

// The refusal text when the file (its format fixed from the suffix: TIFF, JPEG, PNG, BMP, WebP or PSD) is cut
// short, its blocks lack their data (run-length BMP runs, uncompressed TIFF blocks that share their bytes), a PSD
// has no known colour mode or, with FullDecode, when libjpeg reports lost data; empty when it is whole, when this
// cannot tell, or when the cancel flag stopped the check.
QString incompleteImageRefusal(const QString& path, CompletenessCheck check = CompletenessCheck::Structure,
                               const std::atomic<bool>* cancel = nullptr);

// The refusal texts.
QString cutShortImageText(const QString& format);
QString unknownPsdModeText(int mode);
QString damagedDataText(const QString& format);
extern const QString damagedJpegText;

}  // namespace zoravi
