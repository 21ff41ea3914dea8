// The connection card in the real theme: what it shows for each batch situation, its speed history and when that
// starts over, the one-second refresh that rests while the card is hidden, clicks and keys, the drop ring, and the
// info line that shortens its sizes and shrinks its font no further than 10 pixels.
#include "byte_sizes.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "transfer/panel/batch_stats.h"
#include "transfer/panel/connection_card.h"

#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QFontMetrics>
#include <QJsonObject>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QTimerEvent>

Q_DECLARE_METATYPE(zoravi::transfer::BatchStats)

using namespace zoravi;
using transfer::BatchStats;
using transfer::ConnectionCard;
using zoravi::test::MiB;

namespace {

const QString noTime = QStringLiteral("剩余 --:--");

// A batch whose tasks are all accepted and running, with `done` of `total` bytes.
BatchStats runningBatch(qint64 done, qint64 total, int files = 1)
{
    BatchStats stats;
    stats.total = files;
    stats.active = files;
    stats.bytesDone = done;
    stats.bytesTotal = total;
    return stats;
}

QLabel* label(ConnectionCard& card, const char* name)
{
    return card.findChild<QLabel*>(QString::fromLatin1(name));
}

QString info(ConnectionCard& card)
{
    return label(card, "transferCardInfo")->text();
}

bool showsTime(const QString& text)
{
    static const QRegularExpression time(QStringLiteral("剩余 (\\d+ 小时 )?(\\d+ 分 )?\\d+ 秒$"));
    return time.match(text).hasMatch();
}

// The card's millisecond clock, moved by the test alone.
struct ManualClock {
    qint64 ms = 0;

    void drive(ConnectionCard& card)
    {
        card.setClockForTesting([this] { return ms; });
    }
};

// Feeds two samples of one batch a second apart, so that the card has a speed of 1 MiB/s for it.
void establishSpeed(ConnectionCard& card, ManualClock& clock, const QString& key)
{
    card.setSummary(QStringLiteral("设计部"), true, runningBatch(0, 100 * MiB), key);
    clock.ms += 1000;
    card.setSummary(QStringLiteral("设计部"), true, runningBatch(1 * MiB, 100 * MiB), key);
}

// One turn of the card's periodic refresh, delivered through its own running one-second timer.
bool fireRefresh(ConnectionCard& card)
{
    auto* timer = card.findChild<QTimer*>(QStringLiteral("transferCardRefresh"));
    if (!timer || !timer->isActive() || timer->interval() != 1000)
        return false;
    QTimerEvent tick(timer->timerId());
    QCoreApplication::sendEvent(timer, &tick);
    return true;
}

void sendKey(QWidget* target, int key, bool autoRepeat)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(target, &release);
}

// The card's tool tip as Qt shows it: as rich text when it looks like markup, else as it is.
QString shownToolTip(const QWidget& card)
{
    const QString tip = card.toolTip();
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

QImage blank(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

}  // namespace

class ConnectionCardTest : public QObject {
    Q_OBJECT

private:
    test::ThemeSettingsScope m_theme { ui_theme::Light };

private slots:
    void compactSizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("bytes") << qint64(512) << "512B";
        QTest::newRow("zero") << qint64(0) << "0B";
        QTest::newRow("whole KB") << qint64(1024) << "1KB";
        QTest::newRow("half KB") << qint64(1536) << "1.5KB";
        QTest::newRow("whole MB") << 3 * MiB << "3MB";
        QTest::newRow("fraction MB") << 3 * MiB / 2 << "1.5MB";
        QTest::newRow("just below GB") << qint64(1073741823) << "1024MB";
        QTest::newRow("whole GB") << 2048 * MiB << "2GB";
        QTest::newRow("fraction GB") << qint64(2.5 * 1024 * MiB) << "2.50GB";
    }

    void compactSizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(transfer::compactBytes(bytes), text);
    }

    // What the card shows for each situation; an empty progress text means the progress part is hidden.
    void display_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<BatchStats>("stats");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("percent");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<bool>("completed");

        const QString details = QStringLiteral("点击查看详情");
        const QString packing = QStringLiteral("设计部：正在打包 3 / 10");
        BatchStats half = runningBatch(1536000, 3072000, 3);
        half.completed = 1;
        half.active = 2;
        BatchStats allBytes = runningBatch(2048, 2048, 2);
        allBytes.completed = 1;
        allBytes.active = 1;
        BatchStats done;
        done.total = done.completed = 2;
        done.bytesDone = done.bytesTotal = 3 * MiB;
        BatchStats waiting = runningBatch(0, 10 * MiB, 2);
        waiting.pending = 1;

        QTest::newRow("idle") << "设计部" << BatchStats {} << QString() << QString() << 0 << QString() << details
                              << false;
        // The status is in sight, under the drop prompt; the tool tip has it whole.
        QTest::newRow("status while idle") << "设计部" << BatchStats {} << packing << QString() << 0 << QString()
                                           << packing << false;
        QTest::newRow("under way") << "设计部" << half << QString() << "50%" << 50 << "1.5MB / 2.9MB ｜ 剩余 --:--"
                                   << details << false;
        QTest::newRow("every byte but not every task") << "设计部" << allBytes << QString() << "99%" << 99
                                                       << "2KB / 2KB ｜ 剩余 --:--" << details << false;
        QTest::newRow("complete") << "设计部" << done << QString() << "100%" << 100 << "已传输完成！" << details
                                  << true;
        QTest::newRow("complete without a title") << QString() << done << QString() << "100%" << 100
                                                  << "3MB / 3MB ｜ 剩余 --:--" << details << false;
        QTest::newRow("complete with a status") << "设计部" << done << packing << "100%" << 100
                                                << "3MB / 3MB ｜ 剩余 --:--" << packing << false;
        QTest::newRow("waiting for acceptance") << "设计部" << waiting << QString() << "0%" << 0
                                                << "0B / 10MB ｜ 1 个待接受，点击查看" << details << false;
        BatchStats twoWaiting = runningBatch(5 * MiB, 10 * MiB, 3);
        twoWaiting.pending = 2;
        QTest::newRow("two waiting, one running") << "设计部" << twoWaiting << QString() << "50%" << 50
                                                  << "5MB / 10MB ｜ 2 个待接受，点击查看" << details << false;

        // What a batch waits for, or why it stopped, stands where the remaining time would.
        BatchStats sent = runningBatch(0, 0, 1);
        sent.pending = sent.awaitingPeer = 1;
        sent.pendingBytes = 10 * MiB;
        QTest::newRow("sent, the other computer has to accept")
            << "设计部" << sent << QString() << "0%" << 0 << "0B / 10MB ｜ 等待对方接受" << details << false;
        BatchStats both = runningBatch(0, 20 * MiB, 3);
        both.pending = 2;
        both.awaitingPeer = 1;
        QTest::newRow("one waits here, one there")
            << "设计部" << both << QString() << "0%" << 0 << "0B / 20MB ｜ 1 个待接受，点击查看" << details << false;
        BatchStats stopped = runningBatch(0, 10 * MiB, 2);
        stopped.pending = stopped.awaitingPeer = 1;
        stopped.interrupted = 1;
        stopped.interruption = QStringLiteral("直连失败：连接被拒绝");
        QTest::newRow("interrupted, its reason on a line of its own")
            << "设计部" << stopped << QString() << "0%" << 0 << "0B / 10MB"
            << "已中断：直连失败：连接被拒绝\n点击查看详情" << false;
        // Files finished earlier do not make a batch that only waits for acceptance look nearly done.
        BatchStats finishedAndWaiting;
        for (const QJsonObject& task : { QJsonObject { { "state", "completed" }, { "size", 99 * MiB } },
                                         QJsonObject { { "state", "offered" }, { "outgoing", true }, { "size", MiB } } })
            finishedAndWaiting.add(task);
        QTest::newRow("finished files and one waiting for the other computer")
            << "设计部" << finishedAndWaiting << QString() << "0%" << 0 << "0B / 1MB ｜ 等待对方接受" << details
            << false;
        BatchStats away = runningBatch(3 * MiB, 10 * MiB, 2);
        away.pending = away.awaitingPeer = 1;
        away.offline = 2;
        QTest::newRow("the other computer is offline")
            << "设计部" << away << QString() << "30%" << 30 << "3MB / 10MB ｜ 对方离线" << details << false;
    }

    void display()
    {
        QFETCH(QString, title);
        QFETCH(BatchStats, stats);
        QFETCH(QString, status);
        QFETCH(QString, percent);
        QFETCH(int, bar);
        QFETCH(QString, info);
        QFETCH(QString, tip);
        QFETCH(bool, completed);

        ConnectionCard card;
        card.resize(360, card.height());
        card.show();
        card.setSummary(title, true, stats, QStringLiteral("batch"));
        if (!status.isEmpty())
            card.setStatusText(status);

        const bool idle = percent.isEmpty();
        QLabel* prompt = label(card, "transferCardIdlePrompt");
        QLabel* progressText = label(card, "transferCardProgressText");
        auto* progress = card.findChild<QProgressBar*>(QStringLiteral("transferCardProgress"));
        QCOMPARE(prompt->isVisible(), idle);
        QCOMPARE(prompt->text(), QStringLiteral("拖动文件即发送"));
        QCOMPARE(progressText->isVisible(), !idle);
        QCOMPARE(progress->isVisible(), !idle);
        QCOMPARE(label(card, "transferCardInfo")->isVisible(), !idle);
        QCOMPARE(label(card, "transferCardStatus")->isVisible(), !status.isEmpty());
        QCOMPARE(label(card, "transferCardStatus")->text(), status);
        QCOMPARE(card.property("idlePrompt").toBool(), idle);
        QCOMPARE(card.property("allCompleted").toBool(), completed);
        QCOMPARE(shownToolTip(card), tip);
        QCOMPARE(card.accessibleName(), idle ? prompt->text() : percent);
        if (!idle) {
            QCOMPARE(progressText->text(), percent);
            QCOMPARE(progress->value(), bar);
            QCOMPARE(::info(card), info);
            QVERIFY2(card.accessibleDescription().startsWith(QStringLiteral("设计部 · 在线 · 总进度 ") + percent)
                         || title.isEmpty(),
                     qPrintable(card.accessibleDescription()));
            QVERIFY(card.accessibleDescription().contains(QStringLiteral(" · ") + info));
        }

        // The completed look: texts and bar chunk in the success colour, in whichever theme is current.
        const QString success = ui_theme::colors().statusSuccess;
        const QString infoRule = QStringLiteral("#transferCardReason{font-size:12px;color:%1;}");
        QCOMPARE(card.styleSheet().contains(infoRule.arg(success)), completed);
        if (completed) {
            ui_theme::controller()->setTheme(ui_theme::Dark);
            QVERIFY(card.styleSheet().contains(infoRule.arg(ui_theme::colors(ui_theme::Dark).statusSuccess)));
            ui_theme::controller()->setTheme(ui_theme::Light);
            QVERIFY(card.styleSheet().contains(infoRule.arg(success)));
        }
    }

    // The status lines carry peer names: a name that looks like markup is shown as it was sent, line by line.
    void peerNamesInTheToolTipAreNotMarkup()
    {
        ConnectionCard card;
        card.setSummary(QStringLiteral("<b>x</b>"), true, runningBatch(0, 10), QStringLiteral("k"));
        const QString status = QStringLiteral("<b>x</b>：正在打包 3 / 10\n<i>样品&amp;室</i>：正在准备");
        card.setStatusText(status);
        QVERIFY(Qt::mightBeRichText(card.toolTip()));
        QCOMPARE(shownToolTip(card), status);
        QVERIFY(!card.toolTip().contains(QStringLiteral("<b>")));
    }

    // A new setSummary clears a status line given before it.
    void summaryClearsTheStatus()
    {
        ConnectionCard card;
        card.setStatusText(QStringLiteral("正在打包"));
        QCOMPARE(card.statusText(), QStringLiteral("正在打包"));
        card.setSummary(QStringLiteral("设计部"), false, runningBatch(0, 10), QStringLiteral("k"));
        QCOMPARE(card.statusText(), QString());
        QCOMPARE(card.toolTip(), QStringLiteral("点击查看详情"));
        QVERIFY(card.accessibleDescription().startsWith(QStringLiteral("设计部 · 离线 · ")));
    }

    // Each change that means another batch, or one the speed no longer fits, starts the speed history over: the
    // next sample has nothing to measure against. The same batch moving on keeps its speed.
    void speedHistory_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<BatchStats>("next");
        QTest::addColumn<bool>("timeShown");

        BatchStats moreFiles = runningBatch(2 * MiB, 100 * MiB, 2);
        BatchStats largerTotal = runningBatch(2 * MiB, 120 * MiB);
        BatchStats oneWaits = runningBatch(2 * MiB, 100 * MiB, 2);
        oneWaits.pending = 1;
        BatchStats oneInterrupted = runningBatch(2 * MiB, 100 * MiB);
        oneInterrupted.interrupted = 1;
        oneInterrupted.interruption = QStringLiteral("连接被重置");

        QTest::newRow("same batch moving on") << "a" << runningBatch(2 * MiB, 100 * MiB) << true;
        QTest::newRow("another batch and back") << "b" << runningBatch(2 * MiB, 100 * MiB) << false;
        QTest::newRow("more files") << "a" << moreFiles << false;
        QTest::newRow("larger total") << "a" << largerTotal << false;
        QTest::newRow("a task waits for acceptance") << "a" << oneWaits << false;
        QTest::newRow("a task was interrupted") << "a" << oneInterrupted << false;
    }

    void speedHistory()
    {
        QFETCH(QString, key);
        QFETCH(BatchStats, next);
        QFETCH(bool, timeShown);

        ConnectionCard card;
        ManualClock clock;
        clock.drive(card);
        establishSpeed(card, clock, QStringLiteral("a"));
        QVERIFY2(info(card).endsWith(QStringLiteral("剩余 1 分 39 秒")), qPrintable(info(card)));

        if (key != QStringLiteral("a")) {
            card.setSummary(QStringLiteral("设计部"), true, next, key);
            key = QStringLiteral("a");
        }
        clock.ms += 1000;
        card.setSummary(QStringLiteral("设计部"), true, next, key);
        QCOMPARE(showsTime(info(card)), timeShown);
        if (!timeShown) {
            const QString rest = next.pending > 0 ? QStringLiteral("1 个待接受，点击查看")
                : next.interrupted > 0            ? QStringLiteral("2MB / 100MB")
                                                  : noTime;
            QVERIFY2(info(card).endsWith(rest), qPrintable(info(card)));
            if (next.interrupted > 0)
                QCOMPARE(label(card, "transferCardReason")->text(), QStringLiteral("已中断：连接被重置"));
        }
    }

    // The one-second refresh lets a speed without new bytes run out after four seconds, but only on a shown card:
    // a hidden card keeps its line as it was until it is shown again. A complete batch keeps its completion text.
    void refreshRestsWhileHidden()
    {
        QWidget window;
        auto* shown = new ConnectionCard(&window);
        auto* hidden = new ConnectionCard(&window);
        ManualClock clock;
        clock.drive(*shown);
        clock.drive(*hidden);
        hidden->hide();
        window.show();
        QVERIFY(shown->isVisible());
        QVERIFY(!hidden->isVisible());

        for (ConnectionCard* card : { shown, hidden })
            card->setSummary(QStringLiteral("设计部"), true, runningBatch(0, 100 * MiB), QStringLiteral("a"));
        clock.ms += 1000;
        for (ConnectionCard* card : { shown, hidden })
            card->setSummary(QStringLiteral("设计部"), true, runningBatch(1 * MiB, 100 * MiB), QStringLiteral("a"));
        const QString hiddenLine = info(*hidden);
        QVERIFY2(showsTime(info(*shown)), qPrintable(info(*shown)));
        QVERIFY2(showsTime(hiddenLine), qPrintable(hiddenLine));

        // Four seconds without new bytes still show the last speed.
        clock.ms += 4000;
        QVERIFY(fireRefresh(*shown));
        QVERIFY2(showsTime(info(*shown)), qPrintable(info(*shown)));

        clock.ms += 1;
        QVERIFY(fireRefresh(*shown));
        QVERIFY(fireRefresh(*hidden));
        QVERIFY2(info(*shown).endsWith(noTime), qPrintable(info(*shown)));
        QCOMPARE(info(*hidden), hiddenLine);

        hidden->show();
        QVERIFY(fireRefresh(*hidden));
        QVERIFY2(info(*hidden).endsWith(noTime), qPrintable(info(*hidden)));
    }

    // A complete batch is not refreshed by the timer: its completion text stays.
    void completeBatchIsLeftAlone()
    {
        ConnectionCard card;
        ManualClock clock;
        clock.drive(card);
        card.show();
        BatchStats done;
        done.total = done.completed = 1;
        done.bytesDone = done.bytesTotal = 10;
        card.setSummary(QStringLiteral("设计部"), true, done, QStringLiteral("a"));
        clock.ms += 10000;
        QVERIFY(fireRefresh(card));
        QCOMPARE(info(card), QStringLiteral("已传输完成！"));
    }

    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("autoRepeat");
        QTest::addColumn<int>("clicks");
        QTest::newRow("return") << int(Qt::Key_Return) << false << 1;
        QTest::newRow("enter") << int(Qt::Key_Enter) << false << 1;
        QTest::newRow("space") << int(Qt::Key_Space) << false << 1;
        QTest::newRow("held return") << int(Qt::Key_Return) << true << 0;
        QTest::newRow("held space") << int(Qt::Key_Space) << true << 0;
        QTest::newRow("another key") << int(Qt::Key_A) << false << 0;
    }

    void keys()
    {
        QFETCH(int, key);
        QFETCH(bool, autoRepeat);
        QFETCH(int, clicks);
        ConnectionCard card;
        card.show();
        QSignalSpy clicked(&card, &ConnectionCard::clicked);
        sendKey(&card, key, autoRepeat);
        QCOMPARE(clicked.count(), clicks);
    }

    // A left press then release inside clicks (and takes the focus); a release outside or another button does not.
    void mouse()
    {
        QWidget window;
        auto* card = new ConnectionCard(&window);
        card->setGeometry(10, 10, 300, card->height());
        window.resize(400, 200);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window, zoravi::test::HangGuardMs));
        QSignalSpy clicked(card, &ConnectionCard::clicked);

        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(150, 50));
        QCOMPARE(clicked.count(), 1);
        QTRY_VERIFY(card->hasFocus());

        QTest::mousePress(card, Qt::LeftButton, {}, QPoint(150, 50));
        QTest::mouseRelease(card, Qt::LeftButton, {}, QPoint(350, 50));
        QTest::mouseClick(card, Qt::RightButton, {}, QPoint(150, 50));
        QCOMPARE(clicked.count(), 1);

        // Clicks on the texts and the bar reach the card too.
        card->setStatusText(QStringLiteral("正在打包"));
        auto* bar = card->findChild<QProgressBar*>(QStringLiteral("transferCardProgress"));
        QTest::mouseClick(card, Qt::LeftButton, {}, bar->geometry().center());
        QCOMPARE(clicked.count(), 2);
    }

    // The highlight draws an opaque accent ring at the edge; without it the edge has the plain border.
    void dropRing()
    {
        ConnectionCard card;
        card.resize(300, card.height());
        const QColor accent = QColor::fromString(ui_theme::colors().accentBorder);
        const QPoint edge(1, card.height() / 2);

        QCOMPARE(card.isDropHighlighted(), false);
        const QImage plain = card.grab().toImage();
        card.setDropHighlighted(true);
        card.setDropHighlighted(true);
        QVERIFY(card.isDropHighlighted());
        QCOMPARE(card.property("dropHighlighted").toBool(), true);
        const QImage ringed = card.grab().toImage();

        const auto near = [](QColor a, QColor b) {
            return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) < 40;
        };
        QVERIFY(near(ringed.pixelColor(edge), accent));
        QVERIFY(!near(plain.pixelColor(edge), accent));
        card.setDropHighlighted(false);
        QCOMPARE(card.property("dropHighlighted").toBool(), false);
        QCOMPARE(card.grab().toImage(), plain);
    }

    // A reason is read whole on a narrow card: on its own wrapped line below the sizes, the card growing for it,
    // never cut to what is left beside the sizes. A file that ended for a reason keeps the card saying so, also
    // when nothing else of the batch is left.
    void reasonIsReadWhole_data()
    {
        QTest::addColumn<BatchStats>("stats");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("figures");
        const QString failure = QStringLiteral("直连失败，请稍后重试；中转服务器暂不可用，已等待对方电脑重新上线");
        BatchStats stopped = runningBatch(401 * MiB, 1495 * MiB);
        stopped.interrupted = 1;
        stopped.interruption = failure;
        QTest::newRow("interrupted") << stopped << QStringLiteral("已中断：") + failure << true;
        // A file counted from its task: the line names it and what it waits for, not the bare interruption.
        BatchStats awaited;
        awaited.add({ { "name", "样品.tif" }, { "state", "accepted" }, { "outgoing", true }, { "size", 8 * MiB },
                      { "bytes", 2 * MiB }, { "error", "传输中断，可重试" }, { "resume", "等待对方自动继续" } });
        QTest::newRow("a sent file waits for the other side")
            << awaited << QStringLiteral("“样品.tif”已中断：等待对方自动继续") << true;
        BatchStats ended;
        ended.ending = QStringLiteral("源文件已改变，请重新发送");
        QTest::newRow("the only file ended") << ended << ended.ending << false;
        BatchStats endedBeside = runningBatch(MiB, 2 * MiB, 1);
        endedBeside.completed = 1;
        endedBeside.active = 0;
        endedBeside.ending = QStringLiteral("源文件已改变，请重新发送");
        QTest::newRow("one completed, one ended") << endedBeside << endedBeside.ending << true;
    }

    void reasonIsReadWhole()
    {
        QFETCH(BatchStats, stats);
        QFETCH(QString, reason);
        QFETCH(bool, figures);
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        auto* card = new ConnectionCard(&page);
        layout->addWidget(card);
        layout->addStretch();
        page.resize(240, 400);
        page.show();
        card->setSummary(QStringLiteral("设计室B"), true, stats, QStringLiteral("k"));
        QVERIFY(QTest::qWaitForWindowExposed(&page, zoravi::test::HangGuardMs));
        QCoreApplication::sendPostedEvents();
        layout->activate();

        QLabel* shown = label(*card, "transferCardReason");
        QVERIFY(shown);
        QVERIFY(shown->isVisible());
        QCOMPARE(shown->text(), reason);
        QVERIFY(shown->wordWrap());
        QVERIFY(!info(*card).contains(reason));
        QVERIFY2(shown->height() >= shown->heightForWidth(shown->width()),
                 qPrintable(QStringLiteral("%1 < %2").arg(shown->height()).arg(shown->heightForWidth(shown->width()))));
        QVERIFY(shown->geometry().bottom() < card->height());
        QCOMPARE(card->property("allCompleted").toBool(), false);
        QCOMPARE(label(*card, "transferCardIdlePrompt")->isVisible(), false);
        QCOMPARE(label(*card, "transferCardProgressText")->isVisible(), figures);
        QVERIFY(card->accessibleDescription().contains(reason));
    }

    // The info line as drawn, against the line drawn by hand: sizes left (shortened in the middle when short of
    // room), the remaining time (or why the batch stopped) at the right, cut at its end only where it would take
    // more than two thirds of the line, the font shrunk a pixel at a time but never below 10 pixels.
    void infoLine_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<int>("elided");  // 1 shortened, 0 whole, -1 either (rounding decides)
        QTest::addColumn<QString>("reason");
        // Width 0: the remaining time at 10 pixels and a little more; -1: just the whole line at 11 pixels.
        QTest::newRow("room to spare") << 400 << 12 << 0 << QString();
        QTest::newRow("one pixel smaller") << -1 << 11 << -1 << QString();
        QTest::newRow("sizes shortened") << 0 << 10 << 1 << QString();
        QTest::newRow("no room for the sizes") << 30 << 10 << 1 << QString();
    }

    void infoLine()
    {
        QFETCH(int, width);
        QFETCH(int, pixels);
        QFETCH(int, elided);
        QFETCH(QString, reason);

        ConnectionCard card;
        card.resize(400, card.height());
        card.show();
        BatchStats stats = runningBatch(1073741823, 2047 * MiB);
        if (!reason.isEmpty()) {
            stats.interrupted = 1;
            stats.interruption = reason;
        }
        card.setSummary(QStringLiteral("设计部"), true, stats, QStringLiteral("a"));
        QLabel* line = label(card, "transferCardInfo");
        const QStringList parts = line->text().split(QStringLiteral(" ｜ "));
        QCOMPARE(parts.size(), 2);
        QCOMPARE(line->font().pixelSize(), 12);

        QFont font = line->font();
        const auto advance = [&](int size, const QString& text) {
            QFont sized = font;
            sized.setPixelSize(size);
            return QFontMetrics(sized).horizontalAdvance(text);
        };
        if (width == 0)
            width = advance(10, parts[1]) + 60;
        if (width == -1)
            width = advance(11, parts[0] + parts[1]) + 10;

        line->resize(width, line->height());
        QImage drawn = blank(line->size());
        line->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);

        QImage expected = blank(line->size());
        {
            font.setPixelSize(pixels);
            const QFontMetrics metrics(font);
            const QRect area = line->contentsRect();
            const QString right = metrics.elidedText(parts[1], Qt::ElideRight, area.width() * 2 / 3);
            QCOMPARE(right != parts[1], !reason.isEmpty() || width == 30);
            const int rightWidth = qMin(metrics.horizontalAdvance(right), area.width());
            const int room = qMax(0, area.width() - rightWidth - 10);
            const QString left = metrics.elidedText(parts[0], Qt::ElideMiddle, room);
            if (elided >= 0)
                QCOMPARE(left != parts[0], elided == 1);
            QPainter painter(&expected);
            painter.setFont(font);
            painter.setPen(QPen(line->palette().brush(QPalette::Current, line->foregroundRole()), 1));
            painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, right);
            painter.drawText(area.adjusted(0, 0, -(rightWidth + 10), 0), Qt::AlignLeft | Qt::AlignVCenter, left);
        }
        QVERIFY(drawn != blank(line->size()));
        QCOMPARE(drawn, expected);
    }
};

ZORAVI_TEST_MAIN(ConnectionCardTest)
#include "tst_connection_card.moc"
