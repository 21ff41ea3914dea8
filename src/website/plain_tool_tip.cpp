#include "website/plain_tool_tip.h"

#include <QTextDocument>

namespace zoravi::website {

QString plainToolTip(const QString& text)
{
    if (text.isEmpty())
        return text;
    // Always rich text made from the escaped plain text, so that a name like "<b>x</b>" is never rendered.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

}  // namespace zoravi::website
