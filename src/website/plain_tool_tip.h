// Tool tips that carry text from the service (website, library and file names, error details): Qt treats a tool
// tip that looks like markup as rich text, so such text is escaped and shown exactly as it was sent.
#pragma once

#include <QString>

namespace zoravi::website {

// The text as a tool tip that shows it literally, line breaks kept; empty stays empty (no tool tip).
QString plainToolTip(const QString& text);

}  // namespace zoravi::website
