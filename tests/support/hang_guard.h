// How long a test waits for what must happen: a guard against a hang, never a measure of speed. QtTest's waits
// without a time of their own get this one too, instead of five seconds that a loaded machine can miss. A wait that
// needs a time of its own (a QSignalSpy, a child process) passes HangGuardMs, never a number of its own.
#pragma once

#include <QTest>

namespace zoravi::test {
// Sanitised code runs several times slower: beside a full suite a sanitised build outlasted 30 s guards.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int GuardSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int GuardSlowdown = 4;
#else
inline constexpr int GuardSlowdown = 1;
#endif
#else
inline constexpr int GuardSlowdown = 1;
#endif
// A wait that is met returns at once; only a test that fails waits this long. Far above the longest a loaded machine
// took (a real TIFF read beside a busy loop on every core: 41 s), and above every timeout of the product (60 s), so
// that a product timeout decides before the guard does. A test program's own limit (cmake/ZoraviHelpers.cmake) is
// far above several of these.
inline constexpr int HangGuardMs = 120000 * GuardSlowdown;
}  // namespace zoravi::test

#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, zoravi::test::HangGuardMs)
#define QTRY_VERIFY2(expr, messageExpression) \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, zoravi::test::HangGuardMs)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, zoravi::test::HangGuardMs)
