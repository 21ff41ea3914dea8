// The server's "detail" text of an error reply as the gateway and the transfer client show it: a string only,
// cut to a length a message line can hold.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace zoravi::account {

// Longest "detail" text shown, in UTF-16 code units.
inline constexpr qsizetype MaxShownDetailChars = 300;

// The body's top-level "detail" when the body is a JSON object and "detail" a string, cut to MaxShownDetailChars
// (never inside a surrogate pair); nullopt otherwise.
std::optional<QString> shownDetail(const QByteArray& body);

// The text of a reply already judged a failure by its status and envelope: its shown "detail" unless that is blank,
// else fallback. Callers tell failure from success by a non-empty text, so an empty "detail" must not get through.
QString failureText(const QByteArray& body, const QString& fallback);

}  // namespace zoravi::account
