// The command line of the package download: the system's curl by absolute path, https only, no redirects, the
// declared size as a hard limit. Plain http only for the loopback development service.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace zoravi::update {

inline constexpr const char* SystemCurl = "/usr/bin/curl";

// The arguments for downloading url (at most bytes long) into output. "-q" comes first so that no curlrc of the
// user can add options (such as switching certificate checks off) to the download.
QStringList curlArguments(const QUrl& url, qint64 bytes, const QString& output);

}  // namespace zoravi::update
