/*
 * Converts file names between bytes and QString without loss and opens files by such names.
 * Decoding keeps valid UTF-8 runs as text and turns each byte outside them into one lone low
 * surrogate; encoding cuts the text at those surrogates and puts the bytes back. Both directions
 * and the display form depend on the same test for a kept byte, so the range it accepts must match
 * what decoding produces.
 */
#include "platform/file_name_codec.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::platform {

namespace {

// Only bytes from 0x80 up are ever kept, so the units in use are U+DC80 to U+DCFF; byte 0xC4
// becomes U+DCC4.
constexpr char16_t keptBase = 0xDC00;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the strict UTF-8 sequence at `data` (no overlong forms, no surrogates, nothing above U+10FFFF);
// 0 when the bytes there are no valid sequence.
qsizetype sequenceLength(const unsigned char* data, qsizetype available)
{
    const unsigned char lead = data[0];
    if (lead < 0x80)
        return 1;
    // Bounds for the second byte. Four lead bytes narrow them: 0xE0 and 0xF0 to exclude overlong
    // forms, 0xED to exclude surrogates, 0xF4 to stay within U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    qsizetype length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length test must come first: it keeps data[1] and the loop below inside the input when a
    // sequence is cut off at the end.
    if (available < length || data[1] < low || data[1] > high)
        return 0;
    for (qsizetype i = 2; i < length; ++i) {
        if (!isContinuation(data[i]))
            return 0;
    }
    return length;
}

// QString::fromUtf8 drops a byte order mark at the start of its input; in a file name it is a character.
QString fromUtf8KeepingMarks(const char* bytes, qsizetype length)
{
    QString out;
    // A loop, because once one mark is taken off, a second one would stand at the start of the
    // input and be dropped in turn.
    while (length >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
        out += QChar(QChar::ByteOrderMark);
        bytes += 3;
        length -= 3;
    }
    return out.isEmpty() ? QString::fromUtf8(bytes, length) : out + QString::fromUtf8(bytes, length);
}

bool isKeptAt(const char16_t* text, qsizetype index)
{
    const char16_t unit = text[index];
    if (unit < keptBase + 0x80 || unit > keptBase + 0xFF)
        return false;
    // The low half of a surrogate pair is a real character, never a kept byte.
    return index == 0 || !QChar::isHighSurrogate(text[index - 1]);
}

QString displayComponent(QStringView component)
{
    const QString owned = component.toString();
    if (!hasKeptBytes(owned))
        return owned;
    QStringDecoder chinese("GB18030");
    if (chinese.isValid()) {
        // The decoder gets the original bytes of the whole component, valid UTF-8 parts included.
        // A replacement or substitute character in the result counts as failure, and the U+FFFD
        // form below is used.
        const QString decoded = chinese.decode(encodeFileName(owned));
        if (!chinese.hasError() && !decoded.contains(QChar::ReplacementCharacter) && !decoded.contains(QChar(0x1A)))
            return decoded;
    }
    QString shown = owned;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        // Tested on the unchanged text, as the test also looks at the preceding unit.
        if (isKeptAt(reinterpret_cast<const char16_t*>(owned.utf16()), i))
            shown[i] = QChar::ReplacementCharacter;
    }
    return shown;
}

}  // namespace

QString decodeFileName(const char* bytes, qsizetype length)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    qsizetype ascii = 0;
    while (ascii < length && data[ascii] < 0x80)
        ++ascii;
    if (ascii == length)
        return QString::fromLatin1(bytes, length);

    QString out;
    qsizetype start = 0;
    qsizetype position = ascii;
    while (position < length) {
        // Example: the bytes 61 C4 E3 give "a", U+DCC4, U+DCE3. C4 wants a continuation byte and
        // finds E3; E3 wants two more bytes and finds none. Only one byte is kept per failure, so
        // a valid sequence right after it is still recognised.
        const qsizetype valid = sequenceLength(data + position, length - position);
        if (valid > 0) {
            position += valid;
            continue;
        }
        if (out.isNull())
            out.reserve(length);
        out += fromUtf8KeepingMarks(bytes + start, position - start);
        out += QChar(char16_t(keptBase + data[position]));
        start = ++position;
    }
    // Still null means that no byte had to be kept, so the whole name is valid UTF-8.
    if (out.isNull())
        return fromUtf8KeepingMarks(bytes, length);
    out += fromUtf8KeepingMarks(bytes + start, length - start);
    return out;
}

void appendDecodedFileName(QString& out, const char* bytes, qsizetype length)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    for (qsizetype i = 0; i < length; ++i) {
        if (data[i] >= 0x80) {
            out.append(decodeFileName(bytes, length));
            return;
        }
    }
    out.append(QLatin1String(bytes, length));
}

bool hasKeptBytes(const QString& name)
{
    const auto* text = reinterpret_cast<const char16_t*>(name.utf16());
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (isKeptAt(text, i))
            return true;
    }
    return false;
}

QByteArray encodeFileName(const QString& name)
{
    if (!hasKeptBytes(name))
        return name.toUtf8();
    const auto* text = reinterpret_cast<const char16_t*>(name.utf16());
    QByteArray out;
    // One UTF-16 unit takes at most three bytes in UTF-8, so the buffer does not have to grow.
    out.reserve(name.size() * 3);
    qsizetype start = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (!isKeptAt(text, i))
            continue;
        out += QStringView(text + start, i - start).toUtf8();
        out += char(text[i] - keptBase);
        start = i + 1;
    }
    out += QStringView(text + start, name.size() - start).toUtf8();
    return out;
}

QString displayFileName(const QString& name)
{
    if (!hasKeptBytes(name))
        return name;
    QStringList components;
    // Split by component, because each folder on the path may have been named in a different
    // encoding.
    for (const QStringView component : QStringView(name).split(QLatin1Char('/')))
        components.append(displayComponent(component));
    return components.join(QLatin1Char('/'));
}

int openDescriptorForReading(const QString& path)
{
    int fd;
    do {
        fd = ::open(encodeFileName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat info;
    // QFile refuses folders by name; an opened descriptor needs the same check.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool openForReading(QFile& file, const QString& path)
{
    // QFile refuses to open while it is already open.
    if (file.isOpen())
        file.close();
    const int fd = openDescriptorForReading(path);
    if (fd < 0)
        return false;
    // On success the QFile owns the descriptor and closes it; until then it belongs to this
    // function, hence the close on failure.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

}  // namespace zoravi::platform
