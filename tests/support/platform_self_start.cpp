#include "support/platform_self_start.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace zoravi::test {

QStringList selfStartArguments(const QStringList& arguments)
{
    // The combined program tests_<area> runs a class under the name test_<area>_<name> it would have had alone.
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString started = QFileInfo(QCoreApplication::arguments().value(0)).fileName();
    const QString combined = QStringLiteral("tests_");
    if (!program.startsWith(combined))
        return arguments;
    const QString prefix = QStringLiteral("test_") + program.mid(combined.size()) + QLatin1Char('_');
    if (!started.startsWith(prefix) || started.size() == prefix.size())
        return arguments;
    return QStringList(started.mid(prefix.size())) + arguments;
}

}  // namespace zoravi::test
