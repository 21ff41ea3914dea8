// The main function of a test class: ZORAVI_TEST_MAIN and ZORAVI_TEST_GUILESS_MAIN start it like QTEST_MAIN and
// QTEST_GUILESS_MAIN. A test folder builds its classes into one program, compiled a batch of files at a time; that
// program runs the class whose file is named first on its command line, so every test still has a process of its own.
#pragma once

#include "support/hang_guard.h"

#include <QTest>

#ifdef ZORAVI_COMBINED_TESTS

#include "support/main/test_registry.h"

#define ZORAVI_TEST_MAIN_WRAPPER(TestObject, ...)                                                                 \
    static int zoravi_test_main_##TestObject(int argc, char* argv[])                                            \
    {                                                                                                            \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                       \
        __VA_ARGS__                                                                                              \
        TestObject tc;                                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                               \
        return QTest::qExec(&tc, argc, argv);                                                                    \
    }                                                                                                            \
    [[maybe_unused]] static const bool zoravi_test_registered_##TestObject =                                    \
        zoravi::test::registerTestMain(__FILE__, zoravi_test_main_##TestObject);
#define ZORAVI_TEST_MAIN(TestObject) ZORAVI_TEST_MAIN_WRAPPER(TestObject, QTEST_MAIN_SETUP())
#define ZORAVI_TEST_GUILESS_MAIN(TestObject) \
    ZORAVI_TEST_MAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))

#else

#define ZORAVI_TEST_MAIN(TestObject) QTEST_MAIN(TestObject)
#define ZORAVI_TEST_GUILESS_MAIN(TestObject) QTEST_GUILESS_MAIN(TestObject)

#endif
