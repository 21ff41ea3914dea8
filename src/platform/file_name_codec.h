// The one rule by which file names, which Linux keeps as bytes, become text and back without loss. Valid UTF-8
// decodes as usual; every byte of an invalid sequence (a GBK name from a Windows zip file, say) is kept as the lone
// low surrogate U+DC00 + byte, which no valid name can produce, so a name read from disk opens again byte-exact.
// Qt's own path functions replace such bytes: hand paths that carry them to the system through this codec.
#pragma once

#include <QByteArray>
#include <QString>

class QFile;

namespace zoravi::platform {

QString decodeFileName(const char* bytes, qsizetype length);
inline QString decodeFileName(const QByteArray& bytes) { return decodeFileName(bytes.constData(), bytes.size()); }
// decodeFileName appended to out, without a string of its own for the common plain-ASCII name.
void appendDecodedFileName(QString& out, const char* bytes, qsizetype length);

// The exact bytes of a name or path decoded by decodeFileName (UTF-8 for everything else).
QByteArray encodeFileName(const QString& name);

// True when the text carries kept bytes, i.e. Qt's own file functions would not find it.
bool hasKeptBytes(const QString& name);

// A readable form for labels: a name in the Chinese Windows encoding is shown as such, other kept bytes as U+FFFD.
// Never used as identity.
QString displayFileName(const QString& name);

// Opens a file for reading through the codec (QFile's own open would lose kept bytes). False with the file closed
// when it cannot be opened.
bool openForReading(QFile& file, const QString& path);
// The same open as a descriptor of its own (close it), or -1.
int openDescriptorForReading(const QString& path);

}  // namespace zoravi::platform
