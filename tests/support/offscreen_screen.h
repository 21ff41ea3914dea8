// Gives a test program Qt's offscreen platform with one screen of a known size; call it from the test class's
// initMain(), before the application is made.
#pragma once

#include <QSize>

namespace zoravi::test {

// frameMargins: whether top-level windows get the platform's pretend frame around them.
void useOffscreenScreen(QSize size, bool frameMargins);

}  // namespace zoravi::test
