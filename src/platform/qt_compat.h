// Every difference between the Qt versions we build against (Debian 12 ships 6.4) lives here, so component code
// never tests QT_VERSION itself.
#pragma once

#include <QtGlobal>
#include <QByteArray>
#include <QColorSpace>
#include <QEvent>
#include <QImage>

namespace zoravi::compat {

// Qt 6.8 added QImage::Format_CMYK8888; on older versions CMYK pixels stay in our own buffers.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
inline constexpr bool hasCmykImageFormat = true;
#else
inline constexpr bool hasCmykImageFormat = false;
#endif

// True for QImage::Format_CMYK8888 where Qt has it; always false before (its readers deliver RGB instead).
inline bool isCmykImage(const QImage& image)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    return image.format() == QImage::Format_CMYK8888;
#else
    Q_UNUSED(image);
    return false;
#endif
}

// Qt 6.6 added QEvent::DevicePixelRatioChange; before it a widget learns of a new screen (and so of a new ratio)
// through the internal screen-change event.
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
inline constexpr QEvent::Type devicePixelRatioChangeEvent = QEvent::DevicePixelRatioChange;
#else
inline constexpr QEvent::Type devicePixelRatioChangeEvent = QEvent::ScreenChangeInternal;
#endif

// The colour model of a colour space. Qt 6.8 answers this itself; before, a colour space made from an ICC profile
// still holds the profile, whose header names its data colour space (bytes 16 to 19), and the built-in spaces are RGB.
enum class ColorModel { Undefined, Rgb, Gray, Cmyk };

inline ColorModel colorModel(const QColorSpace& space)
{
    if (!space.isValid())
        return ColorModel::Undefined;
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    switch (space.colorModel()) {
    case QColorSpace::ColorModel::Rgb:
        return ColorModel::Rgb;
    case QColorSpace::ColorModel::Gray:
        return ColorModel::Gray;
    case QColorSpace::ColorModel::Cmyk:
        return ColorModel::Cmyk;
    default:
        return ColorModel::Undefined;
    }
#else
    const QByteArray profile = space.iccProfile();
    if (profile.size() < 20)
        return ColorModel::Rgb;
    const QByteArray signature = profile.mid(16, 4);
    if (signature == "RGB ")
        return ColorModel::Rgb;
    if (signature == "GRAY")
        return ColorModel::Gray;
    if (signature == "CMYK")
        return ColorModel::Cmyk;
    return ColorModel::Undefined;
#endif
}

}  // namespace zoravi::compat
