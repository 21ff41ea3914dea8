// ZIP archives the service hands out (release packages, cloud results): regular files deflated under the names
// given, in the order given, written with libarchive.
#pragma once

#include <QList>
#include <QString>

namespace zoravi::service {

struct ZipMember {
    QString name;  // the entry's name inside the archive, "/" between folders
    QString path;  // the file whose bytes go in
    int permissions = 0644;
};

// Writes the archive at target (an existing file is replaced). False with *error when a file cannot be read or the
// archive cannot be written; the caller removes what is left at target.
bool writeZip(const QList<ZipMember>& members, const QString& target, QString* error);

}  // namespace zoravi::service
