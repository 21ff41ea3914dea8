// Copying a short text to the clipboard: the bounds of the text, the retries while another program holds the
// clipboard, a copy that is no longer wanted, a widget that goes away between attempts, and a request made on a
// worker thread.
#include "support/test_main.h"
#include "transfer/panel/clipboard_copy.h"

#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <memory>

using namespace zoravi;

namespace {

// Another program that takes the clipboard back whenever it is written, while it holds it. Every write of the
// watched text is counted as one attempt.
class ClipboardHolder : public QObject {
public:
    // The count and the retaking both hang on the clipboard's change signal, so a holder has to
    // exist before copyText is called, or the first write goes uncounted.
    explicit ClipboardHolder(QString watched)
        : m_watched(std::move(watched))
    {
        connect(QApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
            // The setText below changes the clipboard again and can re-enter this handler; the
            // flag makes it ignore the holder's own write.
            if (m_retaking)
                return;
            const QString text = QApplication::clipboard()->text();
            // Counted before the text is replaced, and also when the clipboard is free, so the
            // write that finally succeeds is an attempt too.
            if (text == m_watched)
                ++attempts;
            if (held && text != QLatin1String("held")) {
                m_retaking = true;
                QApplication::clipboard()->setText(QStringLiteral("held"));
                m_retaking = false;
            }
        });
    }

    // Read afresh at each change: clearing it lets the next write stay, but does not undo a "held"
    // already there.
    bool held = true;
    int attempts = 0;

private:
    QString m_watched;
    bool m_retaking = false;
};

// The call count tells a reported failure (one call, false) from a request dropped in silence (no
// call), which the value alone could not.
struct Outcome {
    int calls = 0;
    bool value = false;
    Qt::HANDLE thread = nullptr;
};

// The callback shares ownership of the outcome, so a late call still writes to live memory after a
// failed check has left the test early.
std::function<void(bool)> recordInto(const std::shared_ptr<Outcome>& outcome)
{
    return [outcome](bool ok) {
        ++outcome->calls;
        outcome->value = ok;
        outcome->thread = QThread::currentThreadId();
    };
}

}  // namespace

// The system clipboard is the one state these tests share; each builds its own widget, outcome
// and, where needed, holder.
class TestClipboardCopy : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Runs before every test and data row, so finding "before" afterwards shows that a refused
        // request wrote nothing.
        QApplication::clipboard()->setText(QStringLiteral("before"));
    }

    void copiesAFreeClipboardAtOnce()
    {
        QWidget widget;
        auto outcome = std::make_shared<Outcome>();
        const QString code = QStringLiteral("A7K2Q9P");
        transfer::copyText(&widget, code, [] { return true; }, recordInto(outcome));
        // No events are processed since the call, so this holds only if the callback ran inside
        // copyText.
        QCOMPARE(outcome->calls, 1);
        QVERIFY(outcome->value);
        QCOMPARE(QApplication::clipboard()->text(), code);
    }

    void refusesTextsOutsideTheBounds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("one") << QStringLiteral("x") << true;
        // The upper bound is inclusive: 128 code units are copied, 129 are refused.
        QTest::newRow("128") << QString(128, QLatin1Char('c')) << true;
        QTest::newRow("129") << QString(129, QLatin1Char('c')) << false;
        // 64 characters outside the basic plane are 128 code units; one more is over the bound.
        QTest::newRow("128 units") << QString::fromUcs4(std::u32string(64, U'\U0001F600').data(), 64) << true;
        QTest::newRow("130 units") << QString::fromUcs4(std::u32string(65, U'\U0001F600').data(), 65) << false;
    }

    void refusesTextsOutsideTheBounds()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QWidget widget;
        auto outcome = std::make_shared<Outcome>();
        transfer::copyText(&widget, text, [] { return true; }, recordInto(outcome));
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(outcome->value, accepted);
        QCOMPARE(QApplication::clipboard()->text(), accepted ? text : QStringLiteral("before"));
    }

    void refusesWithoutAWidget()
    {
        auto outcome = std::make_shared<Outcome>();
        transfer::copyText(nullptr, QStringLiteral("A7K2Q9P"), [] { return true; }, recordInto(outcome));
        // A missing widget is reported as a failure, unlike one destroyed between attempts, which
        // ends the request without a call.
        QCOMPARE(outcome->calls, 1);
        QVERIFY(!outcome->value);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    }

    void writesOnARetryOnceTheClipboardIsFree()
    {
        QWidget widget;
        const QString code = QStringLiteral("B3M8Z1R");
        ClipboardHolder holder(code);
        // With the holder as context, the timer cannot fire into the captured reference once the
        // holder is gone.
        QTimer::singleShot(300, &holder, [&holder] { holder.held = false; });
        auto outcome = std::make_shared<Outcome>();
        transfer::copyText(&widget, code, [] { return true; }, recordInto(outcome));
        QCOMPARE(outcome->calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(outcome->calls, 1, zoravi::test::HangGuardMs);
        QVERIFY(outcome->value);
        QCOMPARE(QApplication::clipboard()->text(), code);
        // More than one attempt proves a retry took place; 21 is the limit at which copyText gives
        // up.
        QVERIFY2(holder.attempts > 1 && holder.attempts <= 21, qPrintable(QString::number(holder.attempts)));
        // Leaves time for a stray retry to report a second time.
        QTest::qWait(200);
        QCOMPARE(outcome->calls, 1);
    }

    void givesUpAfterTwentyOneAttempts()
    {
        QWidget widget;
        const QString code = QStringLiteral("C4N5X6S");
        ClipboardHolder holder(code);
        auto outcome = std::make_shared<Outcome>();
        transfer::copyText(&widget, code, [] { return true; }, recordInto(outcome));
        QTRY_COMPARE_WITH_TIMEOUT(outcome->calls, 1, zoravi::test::HangGuardMs);
        QVERIFY(!outcome->value);
        // The first attempt, made inside the call, plus 20 retries.
        QCOMPARE(holder.attempts, 21);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("held"));
        QTest::qWait(150);
        QCOMPARE(outcome->calls, 1);
    }

    void stopsSilentlyWhenNoLongerWanted()
    {
        QWidget widget;
        const QString code = QStringLiteral("D5P6Y7T");
        ClipboardHolder holder(code);
        bool wanted = true;
        auto outcome = std::make_shared<Outcome>();
        transfer::copyText(&widget, code, [&wanted] { return wanted; }, recordInto(outcome));
        QCOMPARE(holder.attempts, 1);
        QTRY_COMPARE(holder.attempts, 3);
        // No events run between seeing the third attempt and this line, so a fourth cannot slip
        // in.
        wanted = false;
        // With the clipboard free, a wrongly continued retry would succeed and show up as a fourth
        // attempt, a callback and the code in the clipboard.
        holder.held = false;
        QTest::qWait(300);
        QCOMPARE(holder.attempts, 3);
        QCOMPARE(outcome->calls, 0);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("held"));
    }

    void notWantedBeforeTheFirstAttemptTouchesNothing()
    {
        QWidget widget;
        auto outcome = std::make_shared<Outcome>();
        transfer::copyText(&widget, QStringLiteral("E6Q7Z8U"), [] { return false; }, recordInto(outcome));
        QTest::qWait(100);
        // The wanted check comes before the first write, and a refusal there is not reported
        // either.
        QCOMPARE(outcome->calls, 0);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    }

    void aDestroyedWidgetEndsTheRetries()
    {
        // Held by pointer so that the test can destroy it while a retry is still due.
        auto widget = std::make_unique<QWidget>();
        const QString code = QStringLiteral("F7R8A9V");
        ClipboardHolder holder(code);
        auto outcome = std::make_shared<Outcome>();
        transfer::copyText(widget.get(), code, [] { return true; }, recordInto(outcome));
        QTRY_COMPARE(holder.attempts, 2);
        widget.reset();
        // Freed for the same reason as above: a leftover attempt would now be counted and reported
        // as a success.
        holder.held = false;
        QTest::qWait(300);
        QCOMPARE(holder.attempts, 2);
        QCOMPARE(outcome->calls, 0);
    }

    void aWorkerThreadsRequestRunsOnTheGuiThread()
    {
        QWidget widget;
        const QString code = QStringLiteral("G8S9B1W");
        auto outcome = std::make_shared<Outcome>();
        // This thread ends as soon as copyText returns and runs no event loop, so nothing later
        // may depend on it.
        std::unique_ptr<QThread> worker(QThread::create([&widget, code, outcome] {
            transfer::copyText(&widget, code, [] { return true; }, recordInto(outcome));
        }));
        worker->start();
        // Waiting blocks the GUI thread without processing its events, so copyText must return
        // without waiting for that thread; the copy itself happens once QTRY_COMPARE lets events
        // run.
        QVERIFY(worker->wait(zoravi::test::HangGuardMs));
        QTRY_COMPARE(outcome->calls, 1);
        QVERIFY(outcome->value);
        QCOMPARE(outcome->thread, QThread::currentThreadId());
        QCOMPARE(QApplication::clipboard()->text(), code);
    }
};

ZORAVI_TEST_MAIN(TestClipboardCopy)
#include "tst_clipboard_copy.moc"
