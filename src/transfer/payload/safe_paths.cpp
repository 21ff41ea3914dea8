/*
 * Decides which names may stand for a folder entry, shortens those that are too long, and deletes
 * partial folders and cached index files. The name checks build on each other: the Windows rules
 * come first, and the safe form adds what entryNameBytes accepts. Deletions first compare or build
 * the expected path and check it for links, then remove entries by name relative to a held
 * directory instead of by full path.
 */
#include "transfer/payload/safe_paths.h"

#include "platform/directory_chain.h"
#include "platform/link_free_tree.h"
#include "transfer/payload/file.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <unistd.h>

namespace zoravi::transfer {

namespace {

const QRegularExpression& forbiddenCharacters()
{
    static const QRegularExpression pattern(QStringLiteral("[<>:/\\\\|?*\"\\x{0000}-\\x{001F}]"));
    return pattern;
}

const QRegularExpression& reservedName()
{
    // Matches the device name alone or directly before a dot: "con.txt" is caught, "console" is
    // not.
    static const QRegularExpression pattern(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])($|\\.)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// The number has to print back as the same text, so "007", which parses as 7, is refused and each
// user has one spelling.
bool isCanonicalUserId(const QString& text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && value > 0 && QString::number(value) == text;
}

// `existed` is set on every way out, so the caller can tell an entry that was absent from one that
// could not be deleted; both return false.
bool removeEntry(const QString& directory, const QString& name, bool* existed)
{
    platform::DirectoryChain chain;
    const QByteArray bytes = platform::entryNameBytes(name);
    // When the directory cannot be held nothing is deleted, but the entry is still looked up by
    // path so that a leftover is reported.
    if (bytes.isEmpty() || !chain.hold(directory)) {
        *existed = platform::entryStatus(directory + QLatin1Char('/') + name).exists;
        return false;
    }
    *existed = platform::entryStatusAt(chain.fd(), bytes).exists;
    return *existed && ::unlinkat(chain.fd(), bytes.constData(), 0) == 0;
}

}  // namespace

bool isReceivableName(const QString& name)
{
    // This counts UTF-16 units, not bytes: 100 characters of three UTF-8 bytes each pass here, yet
    // their 300 bytes are too long for isSafeEntryName.
    if (name.isEmpty() || name.size() > 255)
        return false;
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    if (forbiddenCharacters().match(name).hasMatch())
        return false;
    if (reservedName().match(name).hasMatch())
        return false;
    // Every character whole: a lone surrogate has no UTF-8 form.
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            ++i;
        else if (name.at(i).isSurrogate())
            return false;
    }
    return true;
}

bool isSafeEntryName(const QString& name)
{
    return isReceivableName(name) && !platform::entryNameBytes(name).isEmpty();
}

bool isLocalEntryName(const QString& name)
{
    return !platform::entryNameBytes(name).isEmpty();
}

QString travelName(const QString& name)
{
    if (isSafeEntryName(name))
        return name;
    // The mapped name goes through the same check again, because mapping alone does not make it
    // fit.
    const QString mapped = safeName(name);
    return isSafeEntryName(mapped) ? mapped : QString();
}

QString fitEntryName(const QString& name, int reserveBytes)
{
    const qsizetype limit = 255 - reserveBytes;
    if (name.toUtf8().size() <= limit)
        return name;
    // The extension as the file-information suffix sees it; a very long "extension" is no extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at the start begins no extension, so ".profile" counts as all base.
    QString extension = dot > 0 ? name.mid(dot) : QString();
    // 33 UTF-16 units are at most 99 UTF-8 bytes, so a kept extension still leaves room for the
    // base.
    if (extension.size() > 33)
        extension.clear();
    QString base = name.left(name.size() - extension.size());
    const qsizetype room = limit - extension.toUtf8().size();
    qsizetype bytes = 0;
    qsizetype keep = 0;
    // Whole characters are added while they fit. With 100 three-byte characters and ".txt", room
    // is 251: 83 characters take 249 bytes, the next would make 252, and the result has 253 bytes.
    while (keep < base.size()) {
        // A surrogate pair moves as one step, so the cut never falls inside it.
        const qsizetype step = base.at(keep).isHighSurrogate() && keep + 1 < base.size() ? 2 : 1;
        const qsizetype size = base.mid(keep, step).toUtf8().size();
        if (bytes + size > room)
            break;
        bytes += size;
        keep += step;
    }
    base.truncate(keep);
    // What a cut leaves at the end must still be allowed there.
    while (base.endsWith(QLatin1Char('.')) || base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    if (base.isEmpty())
        base = QStringLiteral("file");
    return base + extension;
}

QString fitPath(const QString& relative)
{
    QStringList parts = relative.split(QLatin1Char('/'));
    // Steps are neither added nor removed; an empty one stays empty for the name checks to refuse.
    for (QString& part : parts)
        part = fitEntryName(part);
    return parts.join(QLatin1Char('/'));
}

bool checkLinkFree(const QString& base, const QString& relativePath, bool createParents)
{
    const QString root = QDir::cleanPath(QFileInfo(base).absoluteFilePath());
    // All steps are checked before the walk starts, so a bad last step leaves no newly created
    // folders behind.
    QList<QByteArray> steps;
    for (const QString& part : relativePath.split(QLatin1Char('/'))) {
        if (!isSafeEntryName(part))
            return false;
        steps.append(platform::entryNameBytes(part));
    }
    return platform::walkWithoutLinks(root, steps, createParents);
}

bool removePartialFolder(const QString& receiveFolder, const QString& id)
{
    if (!isValidId(id))
        return false;
    const QString name = id + QStringLiteral(".folder");
    // Nothing is created here. A missing partial folder passes this check and then fails at the
    // hold below.
    if (!checkLinkFree(receiveFolder, QStringLiteral(".zoravi-partial/") + name, false))
        return false;
    // Held through descriptors: a link swapped in after the check above is refused, not followed.
    platform::DirectoryChain partial;
    if (!partial.hold(QDir::cleanPath(QFileInfo(receiveFolder).absoluteFilePath()) + QStringLiteral("/.zoravi-partial")))
        return false;
    return platform::removeTreeWithoutLinks(partial.fd(), name.toUtf8());
}

bool removeFolderSource(const File& source)
{
    if (!isValidId(source.id) || source.manifest.isEmpty())
        return false;
    const QFileInfo manifest(source.manifest);
    const QDir sourcesFolder = manifest.absoluteDir();
    if (sourcesFolder.dirName() != QLatin1String("folder-sources"))
        return false;
    // The path should read transfer-state/USER/folder-sources/ID.json, so the user id is the
    // folder above folder-sources. It only serves to rebuild the expected path, which the manifest
    // must then equal.
    const QString userId = QFileInfo(sourcesFolder.absolutePath()).absoluteDir().dirName();
    if (!isCanonicalUserId(userId))
        return false;

    const QString settingsFolder = QFileInfo(settingsPath()).absolutePath();
    const QString relative = QStringLiteral("transfer-state/") + userId + QStringLiteral("/folder-sources/")
                             + source.id + QStringLiteral(".json");
    const QString expected = QDir::cleanPath(settingsFolder + QLatin1Char('/') + relative);
    // Exact comparison: Linux paths are case-sensitive.
    if (QDir::cleanPath(manifest.absoluteFilePath()) != expected)
        return false;
    if (!checkLinkFree(settingsFolder, relative, false))
        return false;

    const QString folder = QFileInfo(expected).absolutePath();
    bool existed = false;
    // A missing manifest makes the result false, but the siblings are still removed.
    bool result = removeEntry(folder, source.id + QStringLiteral(".json"), &existed);

    if (source.name.endsWith(folder2SourceSuffix)) {
        for (const char* ending : {".entries", ".index", ".dirs", ".names"}) {
            const QString sibling = source.id + QLatin1String(ending);
            // Cutting 5 characters takes off ".json", so the sibling's ending can follow the id.
            const QString siblingRelative = relative.chopped(5) + QLatin1String(ending);
            if (!checkLinkFree(settingsFolder, siblingRelative, false)) {
                // One refused sibling fails the result without keeping the others from being
                // deleted. A sibling that does not exist is no failure.
                result = false;
                continue;
            }
            bool siblingExisted = false;
            if (!removeEntry(folder, sibling, &siblingExisted) && siblingExisted)
                result = false;
        }
    }
    return result;
}

}  // namespace zoravi::transfer
