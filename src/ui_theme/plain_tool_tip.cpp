#include "ui_theme/plain_tool_tip.h"

#include <QTextDocument>

namespace zoravi::ui_theme {

QString plainToolTip(const QString& text)
{
    if (text.isEmpty())
        return text;
    // Always rich text made from the escaped plain text, so that a name like "<b>x</b>" is never rendered.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

}  // namespace zoravi::ui_theme
