// The appearance settings file as the theme controller reads it at start-up: whatever it holds, one of the six
// themes results and is applied.
#include "fuzz_driver.h"

#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QFile>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(appearance_settings)
{
    return {
        QByteArray("[appearance]\ntheme=girl\n"),
        QByteArray("[General]\nx=1\n\n[appearance]\ntheme=\"lime\"\nother=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5)\n"),
        QByteArray("[appearance]\r\ntheme=@ByteArray(dark)\r\nlist=a, b, \"c,d\"\r\n"),
        QByteArray("[%E5%A4%96%E8%A7%82]\ntheme=light\n[appearance]\ntheme\\sub=1\n"),
    };
}

ZORAVI_FUZZ_TARGET(appearance_settings)(const std::uint8_t* data, std::size_t size)
{
    // A new name per input: QSettings keeps parsed files cached by path, size and modification time.
    static int counter = 0;
    const QString path = fuzz::scratchPath(QStringLiteral("appearance-%1.ini").arg(counter++));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    {
        ui_theme::Controller controller(nullptr, path);
        if (controller.theme() < 0 || controller.theme() >= ui_theme::themeCount)
            std::abort();
    }
    QFile::remove(path);
    return 0;
}
