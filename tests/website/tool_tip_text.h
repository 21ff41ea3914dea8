// The text a tool tip shows, rich or plain.
#pragma once

#include <QString>

namespace zoravi::test {

QString shownText(const QString& toolTip);

}  // namespace zoravi::test
