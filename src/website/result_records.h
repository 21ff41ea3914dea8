// Result rows of the material library: every result is the JSON object the service sent for it. These free
// functions are how every part of the workspace reads a row's ids, website and links, so that all agree.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zoravi::website {

// Exactly length characters, all lower-case hexadecimal digits; an empty text is never an id.
bool isHexId(const QString& text, int length);
// "/api/material-library/searches/" + id, unchecked: callers check the id with isHexId first.
QString searchPath(const QString& searchId);

// The outside material websites, in the order their groups are listed.
QStringList knownWebsites();
// Display name of the row's website: "library_name" trimmed and NFC, with aliases and the known spellings.
QString websiteName(const QJsonObject& row);

bool isHiddenWebsite(const QString& name);
bool showsSourceButton(const QString& name);
// False for the websites whose pages cannot be linked to.
bool canOpenOriginalSite(const QJsonObject& row);

}  // namespace zoravi::website
