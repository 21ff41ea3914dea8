/*
 * Sorts a downloaded file into one of four outcomes, with the cheap size test ahead of the hash.
 */
#include "update/package_check.h"

#include <QFile>

namespace zoravi::update {

PackageCheck checkPackage(const QString& path, const Release& release, const platform::HashCancel& cancel)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != release.bytes)
        return PackageCheck::Incomplete;
    const std::optional<QByteArray> digest = platform::RunningSha256::hashDescriptor(file.handle(), cancel);
    // Asked before the digest is looked at, so a stopped hash counts as Cancelled, not as
    // Incomplete.
    if (cancel && cancel->load())
        return PackageCheck::Cancelled;
    if (!digest)
        return PackageCheck::Incomplete;
    return QString::fromLatin1(digest->toHex()) == release.sha256 ? PackageCheck::Verified : PackageCheck::Mismatch;
}

}  // namespace zoravi::update
