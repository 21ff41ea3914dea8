/*
 * Turns transfer files into JSON and back, and derives the names and paths used for them on disk.
 * fromJson and fromSource take their values through readInteger, safeName and decodeSecret, so an
 * unreadable size becomes 0 and an unsuitable name is rewritten instead of refused. toSource
 * builds on toJson and fromSource on fromJson, adding the fields about the local file. The last
 * functions write and read the tags by which a machine name announces what a peer can do.
 */
#include "transfer/payload/file.h"

#include "platform/secure_random.h"

#include <QDir>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cmath>

namespace zoravi::transfer {

namespace {

const QRegularExpression& idPattern()
{
    // Anchored to the whole text: "$" alone would accept a trailing line feed.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{32}")));
    return pattern;
}

const QRegularExpression& reservedNamePattern()
{
    // Matches the device name alone or before a dot, in either case: "con.txt" is caught,
    // "CONSOLE" is not.
    static const QRegularExpression pattern(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])($|\\.)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

qint64 readInteger(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // 2^63 itself is out of range; anything that does not fit is no size.
        if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0)
            return 0;
        // Cuts toward zero: 12.7 gives 12.
        return qint64(number);
    }
    // Text can carry integers beyond 2^53, which a double cannot always hold exactly; text that
    // does not parse as a whole gives 0.
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        return ok ? number : 0;
    }
    return 0;
}

// RFC 4648 URL-safe alphabet; everything else is skipped, padding is optional, a short last group is dropped.
QByteArray decodeSecret(const QString& text)
{
    const QByteArray latin = text.toLatin1();
    QByteArray out;
    out.reserve(latin.size() * 3 / 4);
    quint32 bits = 0;
    int count = 0;
    for (const char c : latin) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            continue;
        // Each character brings 6 bits and a byte leaves as soon as 8 are waiting. "TW" is 19 and
        // 22: 1238 in 12 bits, shifted right by 4 gives 77, the letter M, and 4 bits wait. Bits
        // already used stay above count and are masked off or shifted out.
        bits = (bits << 6) | quint32(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.append(char((bits >> count) & 0xff));
        }
    }
    return out;
}

}  // namespace

QJsonObject File::toJson() const
{
    // The secret is left out, so fromJson of this object gives a File with an empty one.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("sha256"), sha256}};
}

File::~File()
{
    // A key still shared with another File or task is left to its last holder.
    if (secret.isDetached())
        platform::cleanse(secret);
}

File File::fromJson(const QJsonObject& object)
{
    File file;
    file.id = object.value(QStringLiteral("id")).toString();
    file.name = safeName(object.value(QStringLiteral("name")).toString());
    file.size = readInteger(object.value(QStringLiteral("size")));
    file.sha256 = object.value(QStringLiteral("sha256")).toString();
    file.secret = decodeSecret(object.value(QStringLiteral("secret")).toString());
    return file;
}

QJsonObject File::toSource() const
{
    QJsonObject object = toJson();
    object.insert(QStringLiteral("path"), path);
    object.insert(QStringLiteral("modified"), modified);
    // A text: nanoseconds since 1970 do not survive a JSON number exactly.
    if (changedNs != 0)
        object.insert(QStringLiteral("changed"), QString::number(changedNs));
    if (!manifest.isEmpty())
        object.insert(QStringLiteral("manifest"), manifest);
    return object;
}

File File::fromSource(const QJsonObject& object)
{
    File file = fromJson(object);
    file.path = object.value(QStringLiteral("path")).toString();
    file.manifest = object.value(QStringLiteral("manifest")).toString();
    file.modified = readInteger(object.value(QStringLiteral("modified")));
    // A missing text gives 0, the value toSource leaves out.
    file.changedNs = object.value(QStringLiteral("changed")).toString().toLongLong();
    return file;
}

bool isValidId(const QString& text)
{
    return idPattern().match(text).hasMatch();
}

QString settingsPath()
{
    // A path from the environment is taken as it is, without creating its folder.
    const QString configured = qEnvironmentVariable("ZORAVI_TRANSFER_SETTINGS");
    if (!configured.isEmpty())
        return configured;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("transfer.ini"));
}

QString safeName(QString name)
{
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (QChar& c : name) {
        if (c.unicode() < 0x20 || forbidden.contains(c))
            c = QLatin1Char('_');
    }
    // After the replacement and before the empty check: a name such as "..." shrinks to nothing
    // here and becomes "file" below.
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("file");
    if (reservedNamePattern().match(name).hasMatch())
        name.prepend(QLatin1Char('_'));
    // An underscore put in front is already there, so it counts toward the limit. A 300-character
    // name ending in ".txt" has suffixLength 3: 236 characters of head and 4 of tail make 240. A
    // suffix of more than 32 is not kept apart.
    if (name.size() > 240) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const qsizetype suffixLength = dot < 0 ? 0 : name.size() - dot - 1;
        QString head;
        QString tail;
        if (suffixLength >= 1 && suffixLength <= 32) {
            head = name.left(239 - suffixLength);
            tail = QLatin1Char('.') + name.mid(dot + 1);
        } else {
            head = name.left(240);
        }
        // A cut between the two halves of a surrogate pair would leave a character no file system can store.
        if (!head.isEmpty() && head.back().isHighSurrogate())
            head.chop(1);
        name = head + tail;
    }
    return name;
}

QString partialPath(const QString& receiveFolder, const QString& id)
{
    // Only 32 lowercase hex digits pass, so the id cannot bring separators or ".." into the path;
    // otherwise the caller gets an empty path.
    if (!isValidId(id))
        return {};
    return QDir(receiveFolder).filePath(QStringLiteral(".zoravi-partial/") + id + QStringLiteral(".part"));
}

bool isStream(const File& file)
{
    return file.name.endsWith(fileStreamSuffix);
}

bool isFolder(const File& file)
{
    return file.name.endsWith(folder2SourceSuffix) || file.name.endsWith(folderSourceSuffix);
}

QString announcedMachineName(const QString& hostName)
{
    // folderStreamTag must stay last, because readPeerName looks for it only at the end; the
    // others may stand anywhere.
    return hostName.left(52) + reverseTag + fileStreamTag + folder2StreamTag + folderStreamTag;
}

QString withoutTags(QString name)
{
    // This order decides what is left when tags are nested into each other.
    for (const QString* tag : {&folderStreamTag, &folder2StreamTag, &fileStreamTag, &reverseTag})
        name.remove(*tag);
    return name;
}

PeerCapabilities readPeerName(const QString& announcedName)
{
    PeerCapabilities peer;
    peer.folderStream = announcedName.endsWith(folderStreamTag);
    peer.folderStream2 = announcedName.contains(folder2StreamTag);
    peer.fileStream = announcedName.contains(fileStreamTag);
    peer.reverseDirect = announcedName.contains(reverseTag);
    // The flags above are read from the untouched text; stripping first would lose them.
    peer.name = withoutTags(announcedName);
    return peer;
}

}  // namespace zoravi::transfer
