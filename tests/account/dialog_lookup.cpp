/*
 * Searches all descendants for the exact text, any mnemonic "&" included; the first match wins.
 */
#include "dialog_lookup.h"

#include <QPushButton>

namespace zoravi::test {

QPushButton* buttonWithText(QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

}  // namespace zoravi::test
