/*
 * Builds damaged and slightly irregular image files on request, with the file name alone choosing
 * what is written. The name lists and the writer run through the same tables and name builders, so
 * a listed name leads back to its case. JPEGs are encoded, damaged in memory and, where the damage
 * might go unnoticed, tried with libjpeg before they are stored. Other formats are written whole
 * and then cut in place, and a name matching none of these goes to writeDamagedImage. Writers
 * return an empty string on success and a message otherwise.
 */
#include "support/damaged_corpus.h"

#include "support/damaged_images.h"
#include "support/tone_files.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace zoravi::test {
namespace {

constexpr double damageAt[] = { 0.1, 0.25, 0.4, 0.55, 0.7, 0.85 };
// These words appear in the file names and are compared in damagedJpeg, which treats a kind it
// does not know as "cut".
const char* const damageKinds[] = { "overwritten", "run-removed", "cut-end-appended", "cut" };

struct CutTone {
    const char* name;
    ToneFile kind;
};
const CutTone cutTones[] = {
    { "png", ToneFile::Png },
    { "png16", ToneFile::Png16 },
    { "png-interlaced", ToneFile::InterlacedPng },
    { "tiff-lzw-16-rows", ToneFile::TiffLzw16Rows },
    { "tiff-cmyk16-128-rows", ToneFile::TiffCmyk16Bit128Rows },
    { "tiff-1-row", ToneFile::Tiff1Row },
    { "psd", ToneFile::Psd },
    { "psd-rle16", ToneFile::PsdRle16Bit },
    { "bmp", ToneFile::Bmp },
    { "webp", ToneFile::Webp },
};
constexpr double cutTonesAt[] = { 0.35, 0.8 };

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Empty bytes are refused, so an encoding or damaging step that failed earlier surfaces here as an
// error instead of an empty file.
QString storeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

QByteArray toneJpeg(bool progressive)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.jpg"));
    if (!writeToneFile(path, progressive ? ToneFile::ProgressiveJpeg : ToneFile::Jpeg).isEmpty())
        return {};
    // The bytes are read before the temporary folder goes away with `dir` on return.
    return fileBytes(path);
}

// Where the first scan's coded data begins: after its start-of-scan header.
qsizetype firstScanData(const QByteArray& jpeg)
{
    const qsizetype sos = jpeg.indexOf("\xff\xda");
    if (sos < 0 || sos + 4 > jpeg.size())
        return -1;
    // The header's length is big-endian and counts its own two bytes: with the marker at 600 and a
    // length of 12, the data begins at 614.
    return sos + 2 + (quint8(jpeg[sos + 2]) << 8 | quint8(jpeg[sos + 3]));
}

QByteArray damagedJpeg(const QByteArray& whole, const QString& kind, double fraction, int variant)
{
    const qsizetype begin = firstScanData(whole);
    const qsizetype end = whole.size() - 2;  // the end-of-image marker
    if (begin < 0 || end <= begin + 256)
        return {};
    // The place is a share of the coded data, not of the file, so the headers stay whole. With
    // data from 614 to 10614, a fraction of 0.25 gives 3114.
    const qsizetype at = begin + qsizetype(double(end - begin) * fraction);
    const QByteArray endMarker("\xff\xd9", 2);
    if (kind == QLatin1String("overwritten")) {
        QByteArray bytes = whole;
        // Seeded from place and variant, so a case writes the same bytes on each run while the
        // next variant writes others.
        quint32 state = quint32(at + variant) * 2654435761u;
        // More than 256 bytes of data and a fraction of at most 0.85 leave at least 39 bytes here,
        // so the 32 written never reach the end marker.
        for (qsizetype i = 0; i < 32; ++i) {
            state = state * 1103515245u + 12345u;
            bytes[at + i] = char(state >> 24);
        }
        return bytes;
    }
    if (kind == QLatin1String("run-removed"))
        return whole.left(at + 53 * variant) + whole.mid(at + 53 * variant + 64 + 32 * variant);
    if (kind == QLatin1String("cut-end-appended"))
        return whole.left(at) + endMarker;
    return whole.left(at);
}

struct JpegCase {
    bool progressive;
    QString kind;
    double fraction;
};

QString jpegCaseName(const JpegCase& c)
{
    return QStringLiteral("tone-%1-%2-%3.jpg")
        .arg(c.progressive ? QStringLiteral("progressive") : QStringLiteral("baseline"), c.kind)
        .arg(qRound(c.fraction * 100));
}

std::vector<JpegCase> jpegCases()
{
    std::vector<JpegCase> cases;
    for (const bool progressive : { false, true }) {
        for (const char* kind : damageKinds) {
            for (const double fraction : damageAt)
                cases.push_back({ progressive, QString::fromLatin1(kind), fraction });
        }
    }
    return cases;
}

QString cutToneName(const CutTone& tone, double fraction)
{
    return QStringLiteral("tone-%1-cut-%2.%3").arg(QString::fromLatin1(tone.name)).arg(qRound(fraction * 100))
        .arg(toneFileSuffix(tone.kind));
}

// The manager must stay the first member: libjpeg hands back only a pointer to it, which
// leaveDecode casts to the whole struct.
struct WarningCounter {
    jpeg_error_mgr manager {};
    std::jmp_buf leave {};
};

// libjpeg requires that error_exit does not return, and its default ends the process; the jump
// lets warningsOf report -1 instead.
void leaveDecode(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<WarningCounter*>(info->err)->leave, 1);
}

void ignoreMessage(j_common_ptr) {}

// Decodes the whole image and gives the number of warnings, or -1 when there are no bytes or
// libjpeg gives up.
int warningsOf(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return -1;
    jpeg_decompress_struct info {};
    WarningCounter counter;
    info.err = jpeg_std_error(&counter.manager);
    counter.manager.error_exit = leaveDecode;
    counter.manager.output_message = ignoreMessage;
    if (setjmp(counter.leave)) {
        jpeg_destroy_decompress(&info);
        return -1;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    std::vector<JSAMPLE> row(size_t(info.output_width) * size_t(info.output_components));
    JSAMPROW rows[] = { row.data() };
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, rows, 1);
    jpeg_finish_decompress(&info);
    // Read after finishing, since libjpeg then still looks for the end marker and may warn once
    // more.
    const int warnings = int(counter.manager.num_warnings);
    jpeg_destroy_decompress(&info);
    return warnings;
}

// Damage of the kind at the place, varied (other bytes written, a longer run a little further on) until libjpeg
// itself warns:
// a change that its Huffman decoding passes over without a trace is told by no reader.
QByteArray visiblyDamagedJpeg(const QByteArray& whole, const QString& kind, double fraction)
{
    for (int variant = 0; variant < 16; ++variant) {
        const QByteArray damaged = damagedJpeg(whole, kind, fraction, variant);
        // The two cuts ignore the variant, so trying again would change nothing. A result of -1
        // also ends the search, as a decode that fails outright is visible damage.
        if (damaged.isEmpty() || kind == QLatin1String("cut") || kind == QLatin1String("cut-end-appended")
            || warningsOf(damaged) != 0)
            return damaged;
    }
    // No variant was noticed; the empty result makes storeBytes report an error.
    return {};
}

}  // namespace

QStringList damagedCorpusNames()
{
    QStringList names;
    for (const JpegCase& c : jpegCases())
        names.append(jpegCaseName(c));
    for (const CutTone& tone : cutTones) {
        for (const double fraction : cutTonesAt)
            names.append(cutToneName(tone, fraction));
    }
    names.append(damagedImageNames());
    return names;
}

// writeCorpusFile picks these by index, so their order must hold: 0 baseline, 1 progressive, 2
// padded.
QStringList wholeCorpusNames()
{
    return { QStringLiteral("tone-baseline-no-end-marker.jpg"), QStringLiteral("tone-progressive-no-end-marker.jpg"),
             QStringLiteral("tone-baseline-end-padded.jpg") };
}

QString writeCorpusFile(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    if (name == wholeCorpusNames().at(2)) {
        const QByteArray whole = toneJpeg(false);
        // Two zero bytes go in between the coded data and the end marker, so the picture itself
        // stays complete.
        return whole.endsWith("\xff\xd9") ? storeBytes(path, whole.left(whole.size() - 2) + QByteArray(2, '\0') + whole.right(2))
                                           : QStringLiteral("no JPEG encoded");
    }
    for (const bool progressive : { false, true }) {
        if (name == wholeCorpusNames().at(progressive ? 1 : 0)) {
            const QByteArray whole = toneJpeg(progressive);
            return whole.endsWith("\xff\xd9") ? storeBytes(path, whole.left(whole.size() - 2))
                                               : QStringLiteral("no JPEG encoded");
        }
    }
    for (const JpegCase& c : jpegCases()) {
        // The JPEG is encoded only once the name has matched, so the search through the cases
        // stays cheap.
        if (jpegCaseName(c) == name)
            return storeBytes(path, visiblyDamagedJpeg(toneJpeg(c.progressive), c.kind, c.fraction));
    }
    for (const CutTone& tone : cutTones) {
        for (const double fraction : cutTonesAt) {
            if (cutToneName(tone, fraction) != name)
                continue;
            if (const QString error = writeToneFile(path, tone.kind); !error.isEmpty())
                return error;
            return cutShort(path, fraction) ? QString() : QStringLiteral("cannot cut %1").arg(path);
        }
    }
    return writeDamagedImage(path);
}

int libjpegWarnings(const QString& path)
{
    const QByteArray bytes = fileBytes(path);
    return bytes.isEmpty() ? -1 : warningsOf(bytes);
}

}  // namespace zoravi::test
