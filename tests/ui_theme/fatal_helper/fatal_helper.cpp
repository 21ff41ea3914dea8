// Runs one theme function on the given text: "color", "gradient", "brush", "shadow", "definitions <themes>
// <appearance>", or "bind <role>" (binds a push button with that role). Prints "survived" when it returned.
#include "ui_theme/box_shadow.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"

#include <QApplication>
#include <QPushButton>

#include <cstdio>

using namespace zoravi::ui_theme::website;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3)
        return 2;
    const QString kind = arguments.at(1);
    const QString text = arguments.at(2);
    if (kind == QLatin1String("color"))
        parseColor(text);
    else if (kind == QLatin1String("gradient"))
        linearGradient(text, QSizeF(100, 100));
    else if (kind == QLatin1String("brush"))
        brush(text, QSizeF(100, 100));
    else if (kind == QLatin1String("shadow"))
        parseBoxShadow(text);
    else if (kind == QLatin1String("bind")) {
        QPushButton button;
        bindRole(&button, text);
    } else if (kind == QLatin1String("definitions") && arguments.size() == 4)
        loadDefinitionsFrom(text, arguments.at(3));
    else
        return 2;
    std::fputs("survived\n", stdout);
    return 0;
}
