#include "platform/background_priority_scope.h"
#include "support/test_main.h"

#include <QTest>

#include <future>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using zoravi::BackgroundPriorityScope;

namespace {

struct ThreadPriority {
    int nice = 0;
    int io = 0;
};

ThreadPriority currentPriority()
{
    const long tid = long(::syscall(SYS_gettid));
    return { ::getpriority(PRIO_PROCESS, id_t(tid)), int(::syscall(SYS_ioprio_get, 1, tid)) };
}

constexpr int idleIoClass = 3;

// Runs the body on a fresh thread so that the test thread's own priority is never touched.
template <typename Body>
void onOwnThread(Body body)
{
    std::thread thread(body);
    thread.join();
}

// Whether a thread here may raise its priority again once lowered: root (CAP_SYS_NICE) or a nice limit that allows
// it. A normal user may not, so the scope then leaves the thread in background mode.
bool mayRaisePriority()
{
    bool raised = false;
    onOwnThread([&] {
        const long tid = long(::syscall(SYS_gettid));
        const int nice = ::getpriority(PRIO_PROCESS, id_t(tid));
        if (nice < 19 && ::setpriority(PRIO_PROCESS, id_t(tid), nice + 1) == 0)
            raised = ::setpriority(PRIO_PROCESS, id_t(tid), nice) == 0;
    });
    return raised;
}

constexpr const char* needsRaise = "raising a lowered priority needs root (CAP_SYS_NICE) or a nice limit that allows it";

}  // namespace

class TestBackgroundPriorityScope : public QObject {
    Q_OBJECT

private slots:
    void enteredAndRestored()
    {
        ThreadPriority before, inside, after;
        bool active = false;
        onOwnThread([&] {
            before = currentPriority();
            {
                BackgroundPriorityScope scope(true);
                active = scope.isActive();
                inside = currentPriority();
            }
            after = currentPriority();
        });
        QVERIFY(active);
        QCOMPARE(inside.nice, 19);
        QCOMPARE(inside.io >> 13, idleIoClass);
        // Leaving the idle I/O class is allowed to everyone.
        QCOMPARE(after.io, before.io);
        // Without the right to raise it, the thread stays at the lowest priority, as the scope's header says.
        QCOMPARE(after.nice, mayRaisePriority() ? before.nice : 19);
    }

    void leftScopeRestoresTheNiceValue()
    {
        if (!mayRaisePriority())
            QSKIP(needsRaise);
        int before = -100, after = -100;
        onOwnThread([&] {
            before = currentPriority().nice;
            { BackgroundPriorityScope scope(true); }
            after = currentPriority().nice;
        });
        QVERIFY(before != 19);
        QCOMPARE(after, before);
    }

    void disabledScopeChangesNothing()
    {
        ThreadPriority before, inside;
        bool active = true;
        onOwnThread([&] {
            before = currentPriority();
            BackgroundPriorityScope scope(false);
            active = scope.isActive();
            inside = currentPriority();
        });
        QVERIFY(!active);
        QCOMPARE(inside.nice, before.nice);
        QCOMPARE(inside.io, before.io);
    }

    void nestedScopesRestoreInOrder()
    {
        if (!mayRaisePriority())
            QSKIP(needsRaise);
        int outerNice = -100, afterInner = -100, afterOuter = -100, before = -100;
        onOwnThread([&] {
            const long tid = long(::syscall(SYS_gettid));
            before = ::getpriority(PRIO_PROCESS, id_t(tid));
            ::setpriority(PRIO_PROCESS, id_t(tid), 5);
            {
                BackgroundPriorityScope outer(true);
                outerNice = currentPriority().nice;
                {
                    BackgroundPriorityScope inner(true);
                }
                afterInner = currentPriority().nice;
            }
            afterOuter = currentPriority().nice;
        });
        QCOMPARE(outerNice, 19);
        QCOMPARE(afterInner, 19);
        QCOMPARE(afterOuter, 5);
        QVERIFY(before != -100);
    }

    void otherThreadsUntouched()
    {
        const int mainNice = currentPriority().nice;
        std::promise<void> entered;
        std::promise<void> release;
        std::thread thread([&] {
            BackgroundPriorityScope scope(true);
            entered.set_value();
            release.get_future().wait();
        });
        entered.get_future().wait();
        const int whileInside = currentPriority().nice;
        release.set_value();
        thread.join();
        QCOMPARE(whileInside, mainNice);
    }
};

ZORAVI_TEST_MAIN(TestBackgroundPriorityScope)
#include "tst_background_priority_scope.moc"
