// Tool tips that carry outside text (names from the service or another computer, remarks, error details): Qt treats
// a tool tip that looks like markup as rich text, so such text is escaped and shown exactly as it was sent.
#pragma once

#include <QString>

namespace zoravi::ui_theme {

// The text as a tool tip that shows it literally, line breaks kept; empty stays empty (no tool tip).
QString plainToolTip(const QString& text);

}  // namespace zoravi::ui_theme
