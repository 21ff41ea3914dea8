// The text a tool tip shows: rich text as the words it renders, plain text as it is.
#pragma once

#include <QString>
#include <QTextDocument>

namespace zoravi::test {

inline QString shownToolTip(const QString& tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

}  // namespace zoravi::test
