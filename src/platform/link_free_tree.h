// Walks and removes folder trees without ever following a symbolic link, through descriptors, so that paths
// longer than PATH_MAX work and a link put on the way is refused rather than followed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace zoravi::platform {

// True when no component of the absolute base (from "/" down) and no step of `steps` below it is a symbolic
// link. A missing component is no link. With createParents, every missing folder of the base and of all steps
// but the last is created on the way (mkdirat) and then opened without following links, so a link swapped in
// after the creation is refused too. Steps must be valid entry names (see entryNameBytes).
bool walkWithoutLinks(const QString& absoluteBase, const QList<QByteArray>& steps, bool createParents);

// Deletes the folder `name` of the open directory and everything below it. Visits the whole tree first and
// deletes nothing when any entry in it is a symbolic link, or when `name` itself is a link or no folder.
bool removeTreeWithoutLinks(int parentFd, const QByteArray& name);

}  // namespace zoravi::platform
