// Preprocessed with -dM into the macros moc reads test files with (tests/CMakeLists.txt): the macros of the Qt
// modules the tests use, so that a test class under #if sees what the compiler sees.
#include <QtNetwork>
#include <QtTest>
#include <QtWidgets>
