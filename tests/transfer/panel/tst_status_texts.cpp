// The derived texts and colours of the transfer views: byte counts, the status line of a task, the rate with its
// history and the remaining time, and the card tints of the themes.
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "transfer/panel/status_texts.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QJsonDocument>
#include <QTest>

using namespace zoravi;
using namespace zoravi::transfer;

namespace {

// Text that does not parse gives an empty object and no error, so a typo in a data row shows up as
// a wrong status or count, not as a parse failure.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A task in mid-transfer. The rate history is keyed by its id, so calls with the same id continue
// one measurement and a different id starts another.
QJsonObject running(qint64 bytes, qint64 size = 1000000, const QString& id = QStringLiteral("t1"))
{
    return {{"id", id}, {"state", "transferring"}, {"phase", "直连传输中"}, {"outgoing", true},
            {"size", size}, {"bytes", bytes}};
}

}  // namespace

// The functions under test get the task, and where needed the time, as arguments, so the tables
// and timelines here run without an engine or a real clock. Only the rate tests carry state, in
// the RateHistory passed from call to call.
class TestStatusTexts : public QObject {
    Q_OBJECT

private slots:
    void byteCounts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("below a kilobyte") << qint64(1023) << "1023 B";
        QTest::newRow("a kilobyte") << qint64(1024) << "1.0 KB";
        QTest::newRow("a megabyte") << qint64(1048576) << "1.0 MB";
        // The unit is chosen before rounding: 1073741823 is one byte short of a gigabyte, so it
        // stays in MB, and 1023.999999 rounds to 1024.0.
        QTest::newRow("just below a gigabyte") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("a gigabyte") << qint64(1073741824) << "1.00 GB";
        // 5 x 1073741824 + 536870912 is 5.5 GB; gigabytes get two decimals, smaller units one. The
        // qint64 factor keeps the product from overflowing an int.
        QTest::newRow("many gigabytes") << qint64(5) * 1073741824 + 536870912 << "5.50 GB";
    }

    void byteCounts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatBytes(bytes), text);
    }

    void transferredBytesFallBackToTheSideOfTheTask_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<qint64>("bytes");
        // An outgoing task without bytes counts what was uploaded, and the received 7 is ignored;
        // an incoming one does the opposite.
        QTest::newRow("no bytes, outgoing") << R"({"uploaded":500,"received":7,"outgoing":true})" << qint64(500);
        QTest::newRow("negative bytes, outgoing") << R"({"bytes":-1,"uploaded":500,"outgoing":true})" << qint64(500);
        QTest::newRow("no bytes, incoming") << R"({"uploaded":500,"received":7})" << qint64(7);
        QTest::newRow("bytes win") << R"({"bytes":42,"uploaded":500,"outgoing":true})" << qint64(42);
        // A bytes field that is present but not a number reads as 0 and does not fall back to
        // uploaded, unlike a missing or negative one.
        QTest::newRow("bytes as text do not count") << R"({"bytes":"x","uploaded":500,"outgoing":true})" << qint64(0);
        // A completed task counts as its full size, whatever the last reported bytes were.
        QTest::newRow("completed is its size") << R"({"state":"completed","size":900,"bytes":3})" << qint64(900);
    }

    void transferredBytesFallBackToTheSideOfTheTask()
    {
        QFETCH(QString, task);
        QFETCH(qint64, bytes);
        QCOMPARE(transferredBytes(json(task.toUtf8().constData())), bytes);
    }

    // Many rows fix an order of checks: a task often matches several rules, and the row states
    // which one wins. Moving a check in taskStatusText can change the text of states that look
    // unrelated.
    void statusLines_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("text");
        // Completion wins over a leftover error, whereas cancelled and declined tasks show their
        // error in place of the plain state.
        QTest::newRow("completed") << R"({"state":"completed","error":"x"})" << "已完成";
        QTest::newRow("cancelled") << R"({"state":"cancelled"})" << "已取消";
        QTest::newRow("declined") << R"({"state":"declined"})" << "已拒收";
        QTest::newRow("expired") << R"({"state":"expired"})" << "已过期";
        QTest::newRow("ended by a changed source")
            << R"({"state":"cancelled","error":"源文件已改变，请重新发送"})" << "源文件已改变，请重新发送";
        QTest::newRow("declined with a reason") << R"({"state":"declined","error":"磁盘空间不足"})" << "磁盘空间不足";
        // A task that has not ended hides the error's own words behind a general text offering a
        // retry, and this comes before the offline check.
        QTest::newRow("error beats an offline peer")
            << R"({"state":"accepted","error":"boom","peer_online":false})" << "已中断，可重试";
        // For cloud_ready the peer being offline matters only to the sending side.
        QTest::newRow("incoming cloud_ready with the peer offline")
            << R"({"state":"cloud_ready","phase":"","peer_online":false})" << "等待下载";
        QTest::newRow("outgoing cloud_ready with the peer offline")
            << R"({"state":"cloud_ready","outgoing":true,"peer_online":false})" << "对方离线";
        QTest::newRow("staged") << R"({"state":"staged"})" << "待发送";
        QTest::newRow("preparing with a phase") << R"({"state":"preparing","phase":"正在读取"})" << "正在读取";
        QTest::newRow("preparing without a phase") << R"({"state":"preparing"})" << "准备中";
        QTest::newRow("waiting") << R"({"state":"waiting"})" << "排队中";
        QTest::newRow("offered outgoing") << R"({"state":"offered","outgoing":true})" << "等待对方接受";
        QTest::newRow("offered incoming") << R"({"state":"offered"})" << "等待接受";
        QTest::newRow("relay queue")
            << R"({"state":"relay_requested","phase":"当前传输任务较多，请等待其它任务完成。"})" << "等待中";
        QTest::newRow("checking") << R"({"state":"accepted","phase":"正在校验"})" << "校验中";
        // This phase contains both the confirming and the waiting words, so confirming has to be
        // tested first.
        QTest::newRow("confirming before waiting")
            << R"({"state":"accepted","phase":"已发送，等待接收确认"})" << "确认完成中";
        QTest::newRow("direct attempt shown as it is")
            << R"({"state":"accepted","phase":"正在尝试电脑直连"})" << "正在尝试电脑直连";
        // It also contains the word for waiting, so it must be caught before the general waiting
        // rule turns it into the text for preparing.
        QTest::newRow("direct link waiting is shown as it is")
            << R"({"state":"accepted","phase":"直连已接通，等待源文件"})" << "直连已接通，等待源文件";
        // The same overlap: the relay phase needs its own check ahead of the general waiting phase
        // in the next row.
        QTest::newRow("waiting for the relay") << R"({"state":"accepted","phase":"等待中转"})" << "等待七牛中转";
        QTest::newRow("waiting phase") << R"({"state":"accepted","phase":"等待对方"})" << "准备传输";
        QTest::newRow("direct sending")
            << R"({"state":"accepted","phase":"直连传输中","outgoing":true,"size":1000,"bytes":420})"
            << "直连 发送中 42%";
        // 1000 of 1000 bytes would be 100%, but a task that is not yet completed stops at 99%.
        QTest::newRow("never 100 while running")
            << R"({"state":"accepted","phase":"直连传输中","outgoing":true,"size":1000,"bytes":1000})"
            << "直连 发送中 99%";
        // Without bytes the incoming side uses received: 100 of 1000 is 10%.
        QTest::newRow("relay download")
            << R"({"state":"accepted","phase":"中转下载中","size":1000,"received":100})" << "七牛中转 接收中 10%";
        // A size of 0 must give 0% and not a division by zero. The phase does not name the relay
        // here; the cloud state supplies that prefix.
        QTest::newRow("cloud state upload")
            << R"({"state":"cloud_uploading","phase":"上传中","outgoing":true,"size":0})" << "七牛中转 发送中 0%";
        // Neither phase nor state names a route, so there is no prefix; 1 of 4 bytes is 25%.
        QTest::newRow("plain receiving") << R"({"state":"accepted","phase":"传输中","size":4,"bytes":1})"
                                         << "接收中 25%";
        QTest::newRow("cloud requested") << R"({"state":"cloud_requested"})" << "准备传输";
        QTest::newRow("cloud ready") << R"({"state":"cloud_ready"})" << "等待下载";
        QTest::newRow("anything else") << R"({"state":"accepted"})" << "连接中";
    }

    void statusLines()
    {
        QFETCH(QString, task);
        QFETCH(QString, text);
        // The temporary byte array lives until the end of the whole expression, so the pointer
        // stays valid while json copies the text.
        QCOMPARE(taskStatusText(json(task.toUtf8().constData())), text);
    }

    void rateFollowsProgressAndFadesAfterAStall()
    {
        RateHistory history;
        // The first call only records a sample; a rate needs a second one with more bytes.
        QCOMPARE(transferRate(history, running(0), 1000), 0.0);
        // 500000 bytes in 500 ms make 1000000 bytes per second.
        QCOMPARE(transferRate(history, running(500000), 1500), 1000000.0);
        // 1000000 / 1024 is 976.56, shown as 976.6 KB/s. Asking again without progress keeps the
        // measured rate.
        QCOMPARE(rateText(history, running(500000), 3000), QStringLiteral("976.6 KB/s"));
        // 500000 bytes are left at 1000000 per second: half a second, rounded up to 1.
        QCOMPARE(remainingText(history, running(500000), 3000), QStringLiteral("1 秒"));
        // Four seconds after the last change the rate is still shown, a moment later no longer.
        QCOMPARE(transferRate(history, running(500000), 5500), 1000000.0);
        QCOMPARE(rateText(history, running(500000), 5501), QStringLiteral("—"));
        QCOMPARE(remainingText(history, running(500000), 5600), QStringLiteral("--:--"));
        // A restart from fewer bytes begins a new measurement.
        QCOMPARE(transferRate(history, running(100), 6000), 0.0);
        // 2000 bytes in 1000 ms. The result is exactly 2000, so nothing of the earlier 1000000 is
        // mixed in.
        QCOMPARE(transferRate(history, running(2100), 7000), 2000.0);
        // Back in a waiting state, the sample goes.
        QJsonObject waiting = running(2100);
        waiting.insert("state", "offered");
        QCOMPARE(transferRate(history, waiting, 8000), 0.0);
        QVERIFY(!history.contains("t1"));
    }

    void completedTaskKeepsItsLastRate()
    {
        RateHistory history;
        transferRate(history, running(0), 0);
        QCOMPARE(transferRate(history, running(1000), 1000), 1000.0);
        // The reported bytes are 0, which on a running task would look like a restart. As
        // completed it keeps 1000 bytes per second even 59 seconds later, when a running task's
        // rate would long have faded.
        QJsonObject done = running(0);
        done.insert("state", "completed");
        done.insert("size", 1000);
        QCOMPARE(transferRate(history, done, 60000), 1000.0);
    }

    // At 1000 bytes per second the bytes left equal the milliseconds left, so each row can be read
    // as a duration.
    void remainingTimes_data()
    {
        QTest::addColumn<qint64>("left");
        QTest::addColumn<QString>("text");
        // 59.2 seconds round up to 60 before the split into minutes, so the text never says 60
        // seconds.
        QTest::newRow("59.2 s round up") << qint64(59200) << "1 分 0 秒";
        QTest::newRow("59 s") << qint64(59000) << "59 秒";
        QTest::newRow("an hour") << qint64(3600000) << "1 小时 0 分 0 秒";
        // 3725 seconds are 3600 + 2 x 60 + 5.
        QTest::newRow("hours and minutes") << qint64(3725000) << "1 小时 2 分 5 秒";
        QTest::newRow("minutes") << qint64(125000) << "2 分 5 秒";
    }

    void remainingTimes()
    {
        QFETCH(qint64, left);
        QFETCH(QString, text);
        // 1000 bytes per second.
        RateHistory history;
        // The second sample has already moved 1000 bytes, so the size is larger by that much and
        // exactly left bytes remain.
        const qint64 size = left + 1000;
        transferRate(history, running(0, size), 0);
        QCOMPARE(remainingText(history, running(1000, size), 1000), text);
    }

    void historyStaysBounded()
    {
        RateHistory history;
        for (int i = 0; i < maxRateSamples; ++i)
            transferRate(history, running(0, 10, QString::number(i)), 0);
        QCOMPARE(history.size(), maxRateSamples);
        // One id beyond the limit: an older sample has to make room, and the new task must be the
        // one that is kept. Which sample goes is not fixed here.
        transferRate(history, running(0, 10, "new"), 0);
        QCOMPARE(history.size(), maxRateSamples);
        QVERIFY(history.contains("new"));
    }

    void tintsFollowTheTheme()
    {
        test::ThemeSettingsScope scope(ui_theme::Light);
        const QColor panelLight = QColor::fromString(ui_theme::colors().panel);
        // Light: a black veil, stronger when strong.
        QVERIFY(tintColor(false).lightnessF() < panelLight.lightnessF());
        QVERIFY(tintColor(true).lightnessF() < tintColor(false).lightnessF());
        QCOMPARE(tintedSurfaceColor().alpha(), 255);

        ui_theme::controller()->setTheme(ui_theme::Dark);
        const QColor panelDark = QColor::fromString(ui_theme::colors().panel);
        // The direction reverses in the dark theme: the tint is lighter than the panel. The panel
        // colour is read again after each switch because colors() follows the current theme.
        QVERIFY(tintColor(false).lightnessF() > panelDark.lightnessF());

        // Lime: mixed towards the success colour, opaque.
        ui_theme::controller()->setTheme(ui_theme::Lime);
        const QColor base = QColor::fromString(ui_theme::colors().panel);
        const QColor mix = QColor::fromString(ui_theme::colors().statusSuccess);
        const QColor tint = tintColor(true);
        QCOMPARE(tint.alpha(), 255);
        // The strong tint is 82% panel and 18% success colour: green values of 0.50 and 0.70 would
        // give 0.536. The tolerance of 0.01 leaves room for rounding to 8-bit channels, where one
        // step is about 0.004.
        QVERIFY(qAbs(tint.greenF() - (base.greenF() * 0.82 + mix.greenF() * 0.18)) < 0.01);
    }
};

ZORAVI_TEST_MAIN(TestStatusTexts)
#include "tst_status_texts.moc"
