// The main function of a test class: ZORAVI_TEST_MAIN and ZORAVI_TEST_GUILESS_MAIN start it like QTEST_MAIN and
// QTEST_GUILESS_MAIN, inside a home of the program's own (support/isolated_run.h). A test folder builds its classes
// into one program, compiled a batch of files at a time; that program runs the class whose file is named first on its
// command line, so every test still has a process of its own.
#pragma once

#include "support/hang_guard.h"
#include "support/isolated_run.h"

#include <QTest>
#include <QThreadPool>

namespace zoravi::test {

// QTest::qExec, except that work the tests left running on the global pool ends before QtTest closes its log: a
// message such work sends later would be written through a closed stream, and the program would crash at its end.
inline int execTest(QObject* test, int argc, char* argv[])
{
    QTest::qInit(test, argc, argv);
    const int failures = QTest::qRun();
    QThreadPool::globalInstance()->waitForDone(HangGuardMs);
    QTest::qCleanup();
    return failures;
}

}  // namespace zoravi::test

// The body of a main: argc and argv are the names QtTest's setup macros expect.
#define ZORAVI_TEST_RUN(TestObject, ...)                                                                        \
    [](int argc, char* argv[]) -> int {                                                                          \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                       \
        __VA_ARGS__                                                                                              \
        TestObject tc;                                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                               \
        return zoravi::test::execTest(&tc, argc, argv);                                                          \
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
