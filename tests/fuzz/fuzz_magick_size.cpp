// ImageMagick's printed size of a user's file ("%w %h" from identify), which a crafted file can make say anything.
#include "fuzz_driver.h"

#include "imaging/magick_runner.h"

#include <QSize>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(magick_size)
{
    return { "40 30", "16 16\n", " 2560\t1 ", "7 9 extra words", "2147483647 1", "0 5", "-3 4", "12x34", "" };
}

ZORAVI_FUZZ_TARGET(magick_size)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray output(reinterpret_cast<const char*>(data), qsizetype(size));
    QSize parsed(-7, -7);
    if (!parseMagickSize(output, &parsed)) {
        if (parsed != QSize(-7, -7))
            std::abort();  // a refusal leaves the size alone
        return 0;
    }
    if (parsed.width() <= 0 || parsed.height() <= 0)
        std::abort();
    // The size printed again reads back the same.
    QSize again;
    if (!parseMagickSize(QByteArray::number(parsed.width()) + ' ' + QByteArray::number(parsed.height()), &again)
        || again != parsed)
        std::abort();
    return 0;
}
