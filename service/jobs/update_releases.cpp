/*
 * Turns a build folder into a ZIP package plus a JSON record in the updates folder, and tells from
 * those records which release is newest and where a package lies. add() checks the given fields,
 * walks the folder, packs into a ".partial" file, hashes it, renames it and commits the record
 * last. The record is what makes a release exist: latest() and packagePath() go by records, so a
 * package without one is never offered. The object holds only the folder path, and each query
 * reads the disk anew.
 */
#include "service/jobs/update_releases.h"
#include "service/jobs/zip_writer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

namespace zoravi::service {
namespace {

// Both bounds have twelve digits, so any revision that add() accepts yields a package name that
// the twelve-digit pattern in packagePath() can match.
constexpr qint64 MinRevision = 202611270320;
constexpr qint64 MaxRevision = 999912319999;
// Counted in UTF-16 units, as QString::size() does: a character outside the Basic Multilingual
// Plane uses up two.
constexpr qsizetype MaxNotesUnits = 2000;
// Checked before the file is read, so an oversized record is skipped without being loaded.
constexpr qint64 MaxRecordBytes = 64 * 1024;

const QRegularExpression& versionPattern()
{
    // anchoredPattern() wraps the whole alternation, so both forms must match from end to end.
    // "V2.0" and "版本1.0.6" pass; "V2" fails for want of a second number and "V0.9" because the
    // first may not start with 0.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "(?:版本|V)[1-9][0-9]*\\.[0-9]+(?:\\.[0-9]+)?|20[0-9]{2}\\.[0-9]{2}\\.[0-9]{2} R[0-9]+\\.[0-9]+")));
    return pattern;
}

const QRegularExpression& executablePattern()
{
    // The variable part allows no dot or slash, so the path that add() appends to the folder
    // cannot climb out of it.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("native/build/account-login/KorvexZoravi-[A-Za-z0-9-]+\\.exe")));
    return pattern;
}

// What the program's unpacker refuses: a leading slash, a colon, control characters, "." or ".." elements, and
// elements ending in a dot or a blank.
bool isSafeEntryName(const QString& name)
{
    // Refuses "a/../b" and "docs./x", while ".config" and "a..b" pass, because dots count only as
    // a whole element or at an element's end.
    static const QRegularExpression unsafe(QStringLiteral("(^/|:|[\\x00-\\x1f]|(^|/)\\.\\.?(/|$)|[. ](/|$))"));
    return !name.isEmpty() && !unsafe.match(name).hasMatch();
}

// Gives lowercase hex, or an empty string when the file cannot be opened or read; add() checks for
// the empty string after packing.
QString sha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// name is relative to the release folder and becomes the ZIP entry; path is where the bytes are
// read from.
struct PackFile {
    QString name;
    QString path;
};

// Collects the folder's regular files in a stable order, refusing what the program's unpacker would refuse.
std::optional<QList<PackFile>> collectFiles(const QString& folder, QString* error)
{
    QList<PackFile> files;
    QSet<QString> seen;
    qint64 total = 0;
    // Hidden and system entries are listed so that they are packed or refused with an error;
    // without these flags they would be left out silently.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString name = QDir(folder).relativeFilePath(path);
        // Must come before the isDir() and isFile() tests, which follow links and would judge the
        // target instead.
        if (info.isSymLink()) {
            *error = QStringLiteral("links cannot go into a release package: %1").arg(name);
            return std::nullopt;
        }
        if (!isSafeEntryName(name)) {
            *error = QStringLiteral("the program refuses the entry name %1").arg(name);
            return std::nullopt;
        }
        // Folders are entered in the set too, so "Docs/a" and "docs/b" clash through their
        // folders. On Windows such names would land in the same place.
        if (seen.contains(name.toCaseFolded())) {
            *error = QStringLiteral("two entries differ only in letter case: %1").arg(name);
            return std::nullopt;
        }
        seen.insert(name.toCaseFolded());
        // Folders have passed the name checks by now but get no entry of their own, so an empty
        // folder does not reach the package.
        if (info.isDir())
            continue;
        if (!info.isFile()) {
            *error = QStringLiteral("only regular files can go into a release package: %1").arg(name);
            return std::nullopt;
        }
        // Both limits are on unpacked sizes. Five files of 250,000,000 bytes each pass the entry
        // limit, but the fifth brings the total to 1,250,000,000, above 1,073,741,824, and the
        // folder is refused.
        total += info.size();
        if (info.size() > UpdateReleases::MaxEntryBytes || total > UpdateReleases::MaxExpandedBytes) {
            *error = QStringLiteral("the release folder is too large for the program's unpacker");
            return std::nullopt;
        }
        files.append({ name, path });
    }
    if (files.isEmpty() || files.size() > UpdateReleases::MaxEntries) {
        *error = QStringLiteral("a release package holds 1 to %1 files").arg(UpdateReleases::MaxEntries);
        return std::nullopt;
    }
    // The directory walk promises no order. Names are unique here, and comparing them by code unit
    // gives the same order under any locale.
    std::sort(files.begin(), files.end(), [](const PackFile& a, const PackFile& b) { return a.name < b.name; });
    return files;
}

bool writePackage(const QList<PackFile>& files, const QString& executable, const QString& target, QString* error)
{
    QList<ZipMember> members;
    // The match is exact and case-sensitive: only the program gets the execute bits, the other
    // files get 0644.
    for (const PackFile& file : files)
        members.append({ file.name, file.path, file.name == executable ? 0755 : 0644 });
    return writeZip(members, target, error);
}

std::optional<UpdateRelease> readRecord(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxRecordBytes)
        return std::nullopt;
    // Broken JSON gives an empty object, whose revision reads as 0 and fails the range check
    // below, so parse errors need no test of their own.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    UpdateRelease release;
    release.revision = object.value("revision").toInteger();
    release.version = object.value("version").toString();
    release.notes = object.value("notes").toString();
    release.executable = object.value("executable").toString();
    release.exeSha256 = object.value("exe_sha256").toString();
    release.sha256 = object.value("sha256").toString();
    release.bytes = object.value("bytes").toInteger();
    release.package = object.value("package").toString();
    // The package must be a bare file name: for "x/a.zip" fileName() gives "a.zip", the two differ
    // and the record is dropped. This keeps a record from pointing outside the updates folder.
    if (release.revision < MinRevision || release.revision > MaxRevision || release.package.isEmpty()
        || release.package != QFileInfo(release.package).fileName())
        return std::nullopt;
    return release;
}

}  // namespace

// Only forms the path. add() creates the folder; until then latest() finds no records and returns
// nullopt.
UpdateReleases::UpdateReleases(const QString& dataDir)
    : m_folder(QDir(dataDir).filePath(QStringLiteral("updates")))
{
}

std::optional<UpdateRelease> UpdateReleases::add(const NewUpdateRelease& release, QString* error)
{
    // The code below and the helpers write through error without testing it, so a null pointer is
    // replaced by a local string first.
    QString ignored;
    if (!error)
        error = &ignored;
    if (release.revision < MinRevision || release.revision > MaxRevision) {
        *error = QStringLiteral("the revision must be a yyyymmddhhmm number from %1 to %2").arg(MinRevision).arg(MaxRevision);
        return std::nullopt;
    }
    if (!versionPattern().match(release.version).hasMatch()) {
        *error = QStringLiteral("the version must read like V2.0, 版本1.0.6 or 2026.12.07 R1.2");
        return std::nullopt;
    }
    if (!executablePattern().match(release.executable).hasMatch()) {
        *error = QStringLiteral("the program must lie at native/build/account-login/KorvexZoravi-<name>.exe");
        return std::nullopt;
    }
    if (release.notes.size() > MaxNotesUnits) {
        *error = QStringLiteral("the notes are longer than %1 characters").arg(MaxNotesUnits);
        return std::nullopt;
    }
    const QString folder = QFileInfo(release.folder).absoluteFilePath();
    const QFileInfo program(folder + u'/' + release.executable);
    // isFile() follows links, hence the second test. It sees only the last path element; a linked
    // parent folder is refused later by collectFiles().
    if (!program.isFile() || program.isSymLink()) {
        *error = QStringLiteral("the folder holds no program at %1").arg(release.executable);
        return std::nullopt;
    }
    // The record alone marks a revision as taken, so an add that failed before its commit can be
    // repeated with the same number.
    const QString recordPath = m_folder + QStringLiteral("/release-%1.json").arg(release.revision);
    if (QFile::exists(recordPath)) {
        *error = QStringLiteral("revision %1 has been added already").arg(release.revision);
        return std::nullopt;
    }
    const std::optional<QList<PackFile>> files = collectFiles(folder, error);
    if (!files)
        return std::nullopt;

    UpdateRelease added;
    added.revision = release.revision;
    added.version = release.version;
    added.notes = release.notes;
    added.executable = release.executable;
    added.exeSha256 = sha256Of(program.filePath());
    added.package = QStringLiteral("zoravi-%1.zip").arg(release.revision);
    // Measured before packing, while sha256 is empty and bytes is 0. Filling them in adds 64 hex
    // digits and up to 8 more digits (268435456 in place of 0), 72 in all; the rest of the 128 is
    // room for a longer public URL. The notes limit alone is not enough, since 2000 Chinese
    // characters take 6000 bytes in UTF-8.
    if (payload(added, QStringLiteral("https://service.invalid:65535")).size() + 128 > MaxPayloadBytes) {
        *error = QStringLiteral("the notes make the manifest longer than %1 bytes").arg(MaxPayloadBytes);
        return std::nullopt;
    }
    // The folder and every file in it are the service user's alone, as the rest of the data folder.
    if (!QDir().mkpath(m_folder)
        || !QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        *error = QStringLiteral("cannot create %1").arg(m_folder);
        return std::nullopt;
    }
    const QString packagePath = m_folder + u'/' + added.package;
    const QString partial = packagePath + QStringLiteral(".partial");
    // NewOnly below fails on an existing file, so a partial left by an interrupted run has to go
    // first.
    QFile::remove(partial);
    QFile made(partial);
    // Creating the empty file here fixes its owner-only permissions before writeZip() fills it by
    // name.
    if (!made.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *error = QStringLiteral("cannot write the package %1").arg(partial);
        return std::nullopt;
    }
    made.close();
    if (!writePackage(*files, release.executable, partial, error)) {
        QFile::remove(partial);
        return std::nullopt;
    }
    // Size and hash are taken from the finished file, so the manifest describes the very bytes
    // that are served.
    added.bytes = QFileInfo(partial).size();
    added.sha256 = sha256Of(partial);
    // Failed hashing of either the program or the package shows up here as an empty string.
    if (added.bytes > MaxPackageBytes || added.sha256.isEmpty() || added.exeSha256.isEmpty()) {
        *error = added.bytes > MaxPackageBytes ? QStringLiteral("the package is larger than 256 MiB")
                                               : QStringLiteral("cannot read the package back");
        QFile::remove(partial);
        return std::nullopt;
    }
    // No record exists for this revision, so a package of that name is a leftover. QFile::rename()
    // does not overwrite and would fail on it.
    QFile::remove(packagePath);
    QSaveFile record(recordPath);
    const QJsonObject json { { "revision", added.revision }, { "version", added.version },
                             { "notes", added.notes },       { "executable", added.executable },
                             { "exe_sha256", added.exeSha256 }, { "sha256", added.sha256 },
                             { "bytes", added.bytes },       { "package", added.package } };
    // The order matters: the package is in place before commit() makes the record visible, so
    // latest() cannot pick up a release that is still being stored. If a step fails, the later
    // ones are skipped and the uncommitted QSaveFile leaves no record.
    if (!QFile::rename(partial, packagePath) || !record.open(QIODevice::WriteOnly)
        || !record.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || record.write(QJsonDocument(json).toJson()) <= 0 || !record.commit()) {
        *error = QStringLiteral("cannot store the release in %1").arg(m_folder);
        QFile::remove(partial);
        QFile::remove(packagePath);
        return std::nullopt;
    }
    return added;
}

// Compares the revisions inside the records, not file dates or the order of adding: a lower
// revision added later does not displace a higher one. Records that readRecord() rejects are
// passed over.
std::optional<UpdateRelease> UpdateReleases::latest() const
{
    std::optional<UpdateRelease> newest;
    const QStringList records =
        QDir(m_folder).entryList({ QStringLiteral("release-*.json") }, QDir::Files | QDir::NoSymLinks);
    for (const QString& name : records) {
        const std::optional<UpdateRelease> release = readRecord(m_folder + u'/' + name);
        if (release && (!newest || release->revision > newest->revision))
            newest = release;
    }
    return newest;
}

QString UpdateReleases::packagePath(const QString& name) const
{
    static const QRegularExpression packageName(
        QRegularExpression::anchoredPattern(QStringLiteral("zoravi-([0-9]{12})\\.zip")));
    // Only the twelve captured digits go into the record's path, so a requested name with slashes
    // or dots elsewhere never reaches the file system. "zoravi-202612010900.zip" leads to
    // "release-202612010900.json", which must name that same package.
    const QRegularExpressionMatch match = packageName.match(name);
    if (!match.hasMatch())
        return {};
    const std::optional<UpdateRelease> release =
        readRecord(m_folder + QStringLiteral("/release-%1.json").arg(match.captured(1)));
    if (!release || release->package != name)
        return {};
    return m_folder + u'/' + name;
}

// publicUrl must have no trailing slash, as "/desktop-updates/" is joined to it directly.
// QJsonObject keeps its keys sorted, so the same release and URL give the same bytes whatever the
// order written here.
QByteArray UpdateReleases::payload(const UpdateRelease& release, const QString& publicUrl)
{
    return QJsonDocument(QJsonObject {
                             { "schema", 1 },
                             { "platform", "windows-x64" },
                             { "revision", release.revision },
                             { "version", release.version },
                             { "sha256", release.sha256 },
                             { "exe_sha256", release.exeSha256 },
                             { "executable", release.executable },
                             { "bytes", release.bytes },
                             { "url", publicUrl + QStringLiteral("/desktop-updates/") + release.package },
                             { "notes", release.notes },
                         })
        .toJson(QJsonDocument::Compact);
}

}  // namespace zoravi::service
