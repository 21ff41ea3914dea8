// Paths of the embedded assets that more than one area reads.
#pragma once

#include <QString>

namespace zoravi::resources {

inline const QString appIcon = QStringLiteral(":/assets/app.ico");
inline const QString logo = QStringLiteral(":/assets/logo.png");

// True when the embedded assets are linked into this program.
bool assetsAvailable();

}  // namespace zoravi::resources
