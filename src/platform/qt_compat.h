// Every difference between the Qt versions we build against (Debian 12 ships 6.4) lives here, so component code
// never tests QT_VERSION itself.
#pragma once

#include <QtGlobal>
#include <QEvent>
#include <QImage>

namespace zoravi::compat {

// Qt 6.8 added QImage::Format_CMYK8888; on older versions CMYK pixels stay in our own buffers.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
inline constexpr bool hasCmykImageFormat = true;
#else
inline constexpr bool hasCmykImageFormat = false;
#endif

// Qt 6.6 added QEvent::DevicePixelRatioChange; before it a widget learns of a new screen (and so of a new ratio)
// through the internal screen-change event.
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
inline constexpr QEvent::Type devicePixelRatioChangeEvent = QEvent::DevicePixelRatioChange;
#else
inline constexpr QEvent::Type devicePixelRatioChangeEvent = QEvent::ScreenChangeInternal;
#endif

}  // namespace zoravi::compat
