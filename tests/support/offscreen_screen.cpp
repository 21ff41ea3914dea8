/*
 * Writes a JSON description of one screen to a temporary file and names that file in
 * QT_QPA_PLATFORM, which Qt reads while constructing the application, so a later call changes
 * nothing for it.
 */
#include "support/offscreen_screen.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

namespace zoravi::test {

void useOffscreenScreen(QSize size, bool frameMargins)
{
    // The platform reads the file when the application is made; the folder lives until the program ends.
    static QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("screen.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the screen configuration %s", qPrintable(config));
    // A size of 800x600 gives width 800 and height 600; with dpr 1, device pixels equal logical
    // ones.
    file.write(QStringLiteral(R"({"synchronousWindowSystemEvents":true,"windowFrameMargins":%1,)"
                              R"("screens":[{"name":"main","x":0,"y":0,"width":%2,"height":%3,)"
                              R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})")
                   .arg(frameMargins ? QStringLiteral("true") : QStringLiteral("false"))
                   .arg(size.width())
                   .arg(size.height())
                   .toUtf8());
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toLocal8Bit());
}

}  // namespace zoravi::test
