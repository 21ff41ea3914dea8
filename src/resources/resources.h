// Paths of the embedded assets that more than one area reads.
#pragma once

#include <QString>

namespace zoravi::resources {

inline const QString appIcon = QStringLiteral(":/assets/app.ico");
inline const QString logo = QStringLiteral(":/assets/logo.png");

// The theme style data; decoration images lie beside it under themeFolder.
inline const QString websiteThemes = QStringLiteral(":/theme/website_themes.json");
inline const QString websiteAppearance = QStringLiteral(":/theme/website_appearance.json");
inline const QString themeFolder = QStringLiteral(":/theme/");

// True when the embedded assets are linked into this program.
bool assetsAvailable();

}  // namespace zoravi::resources
