/*
 * Reduces rich text to the characters a reader sees; plain text passes through unchanged.
 */
#include "tool_tip_text.h"

#include <QTextDocument>

namespace zoravi::test {

QString shownText(const QString& toolTip)
{
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

}  // namespace zoravi::test
