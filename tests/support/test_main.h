// The main function of a test class: ZORAVI_TEST_MAIN and ZORAVI_TEST_GUILESS_MAIN start it like QTEST_MAIN and
// QTEST_GUILESS_MAIN, inside a home of the program's own (support/isolated_run.h). A test folder builds its classes
// into one program, compiled a batch of files at a time; that program runs the class whose file is named first on its
// command line, so every test still has a process of its own.
#pragma once

#include "support/hang_guard.h"
#include "support/isolated_run.h"

#include <QTest>

// The body of a main: argc and argv are the names QtTest's setup macros expect.
#define ZORAVI_TEST_RUN(TestObject, ...)                                                                        \
    [](int argc, char* argv[]) -> int {                                                                          \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                       \
        __VA_ARGS__                                                                                              \
        TestObject tc;                                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                               \
        return QTest::qExec(&tc, argc, argv);                                                                    \
    }

#ifdef ZORAVI_COMBINED_TESTS

#include "support/main/test_registry.h"

#define ZORAVI_TEST_MAIN_WRAPPER(TestObject, ...)                                                                 \
    static int zoravi_test_main_##TestObject(int argc, char* argv[])                                            \
    {                                                                                                            \
        return zoravi::test::runIsolated(argc, argv, ZORAVI_TEST_RUN(TestObject, __VA_ARGS__));                  \
    }                                                                                                            \
    [[maybe_unused]] static const bool zoravi_test_registered_##TestObject =                                    \
        zoravi::test::registerTestMain(__FILE__, zoravi_test_main_##TestObject);

#else

#define ZORAVI_TEST_MAIN_WRAPPER(TestObject, ...)                                                                 \
    int main(int argc, char* argv[])                                                                             \
    {                                                                                                            \
        return zoravi::test::runIsolated(argc, argv, ZORAVI_TEST_RUN(TestObject, __VA_ARGS__));                  \
    }

#endif

#define ZORAVI_TEST_MAIN(TestObject) ZORAVI_TEST_MAIN_WRAPPER(TestObject, QTEST_MAIN_SETUP())
#define ZORAVI_TEST_GUILESS_MAIN(TestObject) \
    ZORAVI_TEST_MAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
