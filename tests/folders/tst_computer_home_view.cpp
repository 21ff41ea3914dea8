/*
 * Checks the places page and its card painting against a fake capacity reader, so no real disk is
 * asked. The page tests build a view from four fixed places and a reader that can hold back one
 * answer; reads run on the shared info pool, and results are then looked up in the item roles. The
 * painting tests skip the view: they fill a model item by hand, let the delegate draw it into an
 * image and sample single pixels.
 */
#include "folders/computer_home_delegate.h"
#include "folders/computer_home_view.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include "support/temp_env.h"
#include "support/test_main.h"

#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace zoravi;
using View = ComputerHomeView;

namespace {

// Row numbers in the tests follow this order: 0 desktop, 1 root, 2 the slow drive, 3 the data
// drive.
const QList<ComputerEntry> places { { "/zoravi/Desktop", "桌面", true },
                                    { "/", "本地磁盘 (/)", false },
                                    { "/mnt/slow", "本地磁盘 (/mnt/slow)", false },
                                    { "/mnt/data", "本地磁盘 (/mnt/data)", false } };

// Answers at once, except for the slow drive, which waits until released.
struct Reader {
    // Guards open, which the test thread sets while a pool thread may be waiting on it.
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    // Atomic because reads may run on several pool threads while the test thread looks at the
    // count.
    std::atomic<int> calls { 0 };

    // The returned function captures this, so the Reader has to outlive the reads that use it.
    // That is why the tests declare it before the view.
    View::InfoReader reader()
    {
        return [this](const ComputerEntry& entry) {
            // Counted before the wait, so a blocked read is already included in calls.
            ++calls;
            if (entry.path == "/mnt/slow") {
                std::unique_lock lock(mutex);
                // The predicate covers spurious wakeups and a release() that came before the read
                // started; then there is no wait at all.
                released.wait(lock, [this] { return open; });
            }
            ComputerEntryInfo info;
            info.label = entry.path == "/mnt/data" ? QStringLiteral("DATA (/mnt/data)") : entry.label;
            // The desktop and the data drive answer without a capacity. For the data drive this is
            // the failed read that the status text test relies on.
            if (!entry.desktop && entry.path != "/mnt/data") {
                info.freeBytes = 50ull << 30;
                info.totalBytes = 200ull << 30;
                info.capacityKnown = true;
            }
            return info;
        };
    }
    void release()
    {
        std::lock_guard lock(mutex);
        // Stays true, so later reads of the slow drive go straight through.
        open = true;
        released.notify_all();
    }
};

// Draws one card at the origin on a transparent image, so a pixel with alpha 0 is one the delegate
// left alone. The model takes ownership of source and deletes it on return: pass a fresh item for
// each call.
QImage paintCard(QStandardItem* source, bool selected = false)
{
    QStandardItemModel model;
    model.appendRow(source);
    QImage image(310, 92, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 310, 92);
    option.state = QStyle::State_Enabled | (selected ? QStyle::State_Selected : QStyle::State_None);
    option.font = QApplication::font();
    ComputerHomeDelegate delegate;
    delegate.paint(&painter, option, model.index(0, 0));
    // Painting has to be finished before the image is handed out.
    painter.end();
    return image;
}

// Builds an item with the roles the delegate reads. The loading text is set even when known is
// true, and the caller owns the item until paintCard takes it.
QStandardItem* drive(quint64 freeBytes, quint64 totalBytes, bool known)
{
    auto* item = new QStandardItem(QStringLiteral("本地磁盘 (/)"));
    item->setData(false, View::DesktopRole);
    item->setData(known, View::CapacityKnownRole);
    item->setData(QVariant::fromValue(freeBytes), View::FreeBytesRole);
    item->setData(QVariant::fromValue(totalBytes), View::TotalBytesRole);
    item->setData(QStringLiteral("正在读取容量…"), View::StatusTextRole);
    return item;
}

// Colours with alpha come back from a premultiplied image off by a unit or two.
bool near(const QColor& painted, const QString& expected)
{
    const QColor want = QColor::fromString(expected);
    return std::abs(painted.red() - want.red()) <= 3 && std::abs(painted.green() - want.green()) <= 3
        && std::abs(painted.blue() - want.blue()) <= 3 && std::abs(painted.alpha() - want.alpha()) <= 3;
}

}  // namespace

class TestComputerHomeView : public QObject {
    Q_OBJECT

private slots:
    // The pool is shared by the tests, so a read still running here would reach into the next one.
    void cleanup() { QVERIFY(computerInfoPool()->waitForDone(zoravi::test::HangGuardMs)); }

    void cardsBeforeAnyAnswer()
    {
        Reader reader;
        // Opened beforehand, so a count of 0 at the end means that no read was started, not that
        // one is stuck.
        reader.release();
        View view(nullptr, places, reader.reader());
        QCOMPARE(view.objectName(), QStringLiteral("computerHomeView"));
        QCOMPARE(view.count(), 4);
        QCOMPARE(view.gridSize(), QSize(310, 92));
        QVERIFY(qobject_cast<ComputerHomeDelegate*>(view.itemDelegate()));
        const QListWidgetItem* root = view.item(1);
        QCOMPARE(root->text(), QStringLiteral("本地磁盘 (/)"));
        QCOMPARE(root->data(Qt::UserRole).toString(), QStringLiteral("/"));
        QCOMPARE(root->toolTip(), QStringLiteral("/"));
        QCOMPARE(root->data(View::StatusTextRole).toString(), QStringLiteral("正在读取容量…"));
        QVERIFY(!root->data(View::CapacityKnownRole).toBool());
        QVERIFY(view.item(0)->data(View::DesktopRole).toBool());
        QCOMPARE(root->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        QCOMPARE(reader.calls.load(), 0);  // nothing is read until the page shows
    }

    void slowDriveIsMarkedAndCompletedLater()
    {
        Reader reader;
        View view(nullptr, places, reader.reader());
        view.show();  // showing reads every place
        QTRY_VERIFY(view.item(1)->data(View::CapacityKnownRole).toBool());
        QCOMPARE(view.item(1)->data(View::FreeBytesRole).value<quint64>(), 50ull << 30);
        QCOMPARE(view.item(1)->data(View::TotalBytesRole).value<quint64>(), 200ull << 30);
        // The data drive did answer, but without a capacity, which gives the failure text. The
        // slow one must still show the loading text at this moment.
        QTRY_COMPARE(view.item(3)->data(View::StatusTextRole).toString(), QStringLiteral("暂时无法读取容量"));
        QCOMPARE(view.item(2)->data(View::StatusTextRole).toString(), QStringLiteral("正在读取容量…"));
        QTRY_COMPARE_WITH_TIMEOUT(view.item(2)->data(View::StatusTextRole).toString(),
                                  QStringLiteral("磁盘暂未响应"), zoravi::test::HangGuardMs);
        // A finished read leaves this text even where the capacity is known; CapacityKnownRole is
        // what tells row 1 from row 3.
        QCOMPARE(view.item(1)->data(View::StatusTextRole).toString(), QStringLiteral("暂时无法读取容量"));

        const int calls = reader.calls.load();
        view.refreshCapacities();  // a read is outstanding: refused
        view.hide();
        view.show();
        // Gives a wrongly started read time to reach the counter before it is compared.
        QTest::qWait(50);
        QCOMPARE(reader.calls.load(), calls);

        reader.release();
        // An answer that comes after the drive was marked as not responding is still taken over.
        QTRY_VERIFY(view.item(2)->data(View::CapacityKnownRole).toBool());
        view.refreshCapacities();  // within 30 s of the last refresh: refused as well
        QTest::qWait(50);
        QCOMPARE(reader.calls.load(), calls);
    }

    void filterFollowsReadLabels()
    {
        Reader reader;
        reader.release();
        View view(nullptr, places, reader.reader());
        // Matching trims the filter and ignores case. "data (" is not in the first label, where
        // "data" is followed by ")", but it is in "DATA (/mnt/data)".
        view.setFilterText(" data ( ");
        QVERIFY(view.item(3)->isHidden());
        view.refreshCapacities();
        QTRY_VERIFY(!view.item(3)->isHidden());  // its volume turned out to be "DATA"
        QVERIFY(view.item(1)->isHidden());
        // A filter of blanks counts as no filter.
        view.setFilterText("   ");
        for (int row = 0; row < view.count(); ++row)
            QVERIFY(!view.item(row)->isHidden());
    }

    void activationAsksForThePlace()
    {
        Reader reader;
        reader.release();
        View view(nullptr, places, reader.reader());
        QSignalSpy spy(&view, &View::directoryRequested);
        // Emitted directly, without a click. The request has to carry the path of the entry, not
        // its label.
        emit view.itemActivated(view.item(3));
        emit view.itemActivated(view.item(0));
        QCOMPARE(spy.size(), 2);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("/mnt/data"));
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("/zoravi/Desktop"));
    }

    void gridFollowsTheWidth()
    {
        Reader reader;
        reader.release();
        View view(nullptr, places, reader.reader());
        view.resize(900, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view, zoravi::test::HangGuardMs));
        QCOMPARE(view.gridSize(), QSize(310, 92));
        // The difference between view and viewport is the frame plus any scroll bar, so adding 200
        // aims at a viewport of exactly 200.
        view.resize(view.width() - view.viewport()->width() + 200, 400);
        QTRY_COMPARE(view.viewport()->width(), 200);
        // A narrow viewport gets cells 24 less than its width: 200 - 24 = 176. At 20 that would be
        // -4, so the width stops at 1.
        QCOMPARE(view.gridSize(), QSize(176, 92));
        view.resize(view.width() - view.viewport()->width() + 20, 400);
        QTRY_COMPARE(view.gridSize(), QSize(1, 92));
    }

    void destroyedWhileReading()
    {
        Reader reader;
        auto* view = new View(nullptr, places, reader.reader());
        view->refreshCapacities();
        // Makes sure that reads are under way when the view is deleted; the slow one cannot finish
        // before release().
        QTRY_VERIFY(reader.calls.load() >= 2);
        delete view;
        reader.release();
        // The reads use the local reader, so they must end before this function returns.
        QVERIFY(computerInfoPool()->waitForDone(zoravi::test::HangGuardMs));
        // Runs the event loop once more, so that a result still queued for the deleted view would
        // show up here.
        QTest::qWait(50);
    }

    void usageBar_data()
    {
        QTest::addColumn<quint64>("freeBytes");
        QTest::addColumn<QString>("fill");
        // Free space is out of 200 GiB: 50 is 25 % and stays blue, 20 is exactly 10 % and already
        // red, so the limit itself belongs to the red side.
        QTest::newRow("three quarters used") << (50ull << 30) << "#1599db";
        QTest::newRow("ten percent free is red") << (20ull << 30) << "#d84035";
        QTest::newRow("five percent free") << (10ull << 30) << "#d84035";
    }
    void usageBar()
    {
        QFETCH(quint64, freeBytes);
        QFETCH(QString, fill);
        const QImage card = paintCard(drive(freeBytes, 200ull << 30, true));
        // The bar runs from x 70 to 295 at y 40..49; 75 % or more is filled.
        QCOMPARE(card.pixelColor(150, 45).name(), fill);
        // With 225 px of bar, 75 % used ends near x 239 and 95 % near x 284, so x 290 is in the
        // unfilled part in every row.
        QVERIFY(near(card.pixelColor(290, 45), ui_theme::colors().border));
        QCOMPARE(card.pixelColor(30, 8).alpha(), 0);  // not selected, not hovered: no card background
    }

    void noBarWithoutCapacityNorForTheDesktop()
    {
        QCOMPARE(paintCard(drive(0, 0, false)).pixelColor(150, 45).alpha(), 0);
        // Usable numbers alone do not bring up a bar; the known flag decides.
        QCOMPARE(paintCard(drive(1, 2, false)).pixelColor(150, 45).alpha(), 0);
        auto* desktop = new QStandardItem(QStringLiteral("桌面"));
        desktop->setData(true, View::DesktopRole);
        // Everything a bar needs is set here, so only the desktop role can be what suppresses it.
        desktop->setData(true, View::CapacityKnownRole);
        desktop->setData(QVariant::fromValue<quint64>(1), View::FreeBytesRole);
        desktop->setData(QVariant::fromValue<quint64>(2), View::TotalBytesRole);
        const QImage card = paintCard(desktop);
        QCOMPARE(card.pixelColor(150, 45).alpha(), 0);
        QCOMPARE(card.pixelColor(150, 62).alpha(), 0);
    }

    void selectedCardHasTheHoverBackground()
    {
        const QImage card = paintCard(drive(50ull << 30, 200ull << 30, true), true);
        QVERIFY(near(card.pixelColor(30, 8), ui_theme::colors().hover));
        ComputerHomeDelegate delegate;
        // The size does not depend on the item: an empty option and an invalid index give the full
        // card.
        QCOMPARE(delegate.sizeHint(QStyleOptionViewItem(), QModelIndex()), QSize(310, 92));
    }

    void nextPaintUsesTheNewTheme()
    {
        QTemporaryDir dir;
        // Set before the first setTheme(). Being declared after dir, it is also destroyed before
        // the folder is removed.
        test::ScopedEnv settings("ZORAVI_APPEARANCE_SETTINGS", (dir.path() + "/appearance.ini").toLocal8Bit());
        for (int theme : { ui_theme::Light, ui_theme::Girl }) {
            ui_theme::controller()->setTheme(theme);
            // 10 of 200 GiB is 5 % free, so the fill is the red one, which has to be the same in
            // both themes.
            const QImage selected = paintCard(drive(10ull << 30, 200ull << 30, true), true);
            QVERIFY(near(selected.pixelColor(30, 8), ui_theme::colors(theme).hover));
            const QImage plain = paintCard(drive(10ull << 30, 200ull << 30, true));
            QVERIFY(near(plain.pixelColor(290, 45), ui_theme::colors(theme).border));
            QCOMPARE(plain.pixelColor(150, 45).name(), QStringLiteral("#d84035"));
        }
        // If both themes had the same hover colour, the loop could not tell a fresh colour from
        // one kept from the previous theme.
        QVERIFY(ui_theme::colors(ui_theme::Light).hover != ui_theme::colors(ui_theme::Girl).hover);
    }
};

ZORAVI_TEST_MAIN(TestComputerHomeView)
#include "tst_computer_home_view.moc"
