// The releases the service offers to the program's updater. "add-release" packs a build folder into a ZIP package
// in the data folder's "updates" folder and keeps a record of it (revision, version, notes, the program's path and
// SHA-256, the package's SHA-256 and size); the manifest names the newest.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace zoravi::service {

struct NewUpdateRelease {
    QString folder;
    // Path of the program inside the folder, "native/build/account-login/KorvexZoravi-<name>.exe".
    QString executable;
    QString version;
    qint64 revision = 0;
    QString notes;
};

struct UpdateRelease {
    qint64 revision = 0;
    QString version;
    QString notes;
    QString executable;
    QString exeSha256;
    QString sha256;
    qint64 bytes = 0;
    // File name of the package in the updates folder, served under "/desktop-updates/".
    QString package;
};

class UpdateReleases {
public:
    // The program refuses packages beyond these; the service never makes one.
    static constexpr int MaxEntries = 512;
    static constexpr qint64 MaxEntryBytes = 268435456;
    static constexpr qint64 MaxExpandedBytes = 1073741824;
    static constexpr qint64 MaxPackageBytes = 268435456;
    static constexpr qsizetype MaxPayloadBytes = 8192;

    explicit UpdateReleases(const QString& dataDir);

    // Packs the folder (regular files only; links, unsafe names and names that differ only in case are refused)
    // and records the release. A revision is added once. nullopt with *error on failure; nothing is left behind.
    std::optional<UpdateRelease> add(const NewUpdateRelease& release, QString* error);

    // The release with the greatest revision; nullopt when there is none.
    std::optional<UpdateRelease> latest() const;

    // The package file of a recorded release named name; empty for any other name.
    QString packagePath(const QString& name) const;

    // The manifest payload of the release with its package served from publicUrl.
    static QByteArray payload(const UpdateRelease& release, const QString& publicUrl);

private:
    QString m_folder;
};

}  // namespace zoravi::service
