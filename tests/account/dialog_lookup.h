// Finding the parts of a dialog the way a user would point at them: by object name or by a button's text.
#pragma once

#include <QLatin1String>
#include <QString>
#include <QWidget>

class QPushButton;

namespace zoravi::test {

template <typename T>
T* named(QWidget* root, const char* name)
{
    return root->findChild<T*>(QLatin1String(name));
}

QPushButton* buttonWithText(QWidget* root, const QString& text);

}  // namespace zoravi::test
