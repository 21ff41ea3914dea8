// An interrupted task goes on by itself, on the scripted service with the wait clock and the receive folder check
// in the test's hand: a retry on a growing, capped back-off while both sides are up; none while the other computer
// is offline or the receive folder takes nothing, and one at once when either comes back; the view says what the
// task waits for; a retry of the user goes out at once and starts the back-off afresh.
#include "controller_rig.h"
#include "support/test_main.h"
#include "transfer/engine/controller.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <atomic>

using namespace zoravi;
using namespace zoravi::test;

namespace auto_resume {

const QString failedText = QStringLiteral("直连失败，请稍后重试");
const QString folderText = QStringLiteral("接收文件夹不存在或无法写入，请检查接收文件夹");

}  // namespace auto_resume

class TestAutoResume : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_now = 0;
        m_folderTakes = true;
        m_rig = std::make_unique<ControllerRig>();
        m_rig->setResume(5000, 12000, [this] { return m_now.load(); },
                         [this](const QString&, qint64) { return m_folderTakes.load(); });
        // Direct only, and the sender announces no endpoint: every receiving run fails at once.
        QJsonObject accepted = ControllerRig::task(m_id, ControllerRig::peerId, ControllerRig::ownId, "accepted");
        accepted.insert("transport_mode", "direct");
        m_rig->setTasks({ accepted });
        const QJsonObject receipts { { m_id, QJsonObject { { "directory", m_rig->path("in") } } } };
        QVERIFY(m_rig->start({ { "receipts", receipts } }));
        // Before the first run can fail: every count of interrupted downloads is seen.
        m_interruptedCounts = std::make_unique<QSignalSpy>(&m_rig->controller(),
                                                           &transfer::Controller::interruptedDownloads);
        QVERIFY(failedOnce());
    }

    void cleanup()
    {
        m_interruptedCounts.reset();
        m_rig.reset();
    }

    // The rail's sign of a download that stopped: counted once it failed, no longer once it ended.
    void anInterruptedDownloadIsCounted()
    {
        const auto lastCount = [this] {
            return m_interruptedCounts->isEmpty() ? 0 : m_interruptedCounts->last().at(0).toInt();
        };
        QVERIFY(QTest::qWaitFor([&] { return lastCount() == 1 || !m_rig->heartbeat(); }, zoravi::test::HangGuardMs));
        QCOMPARE(lastCount(), 1);
        m_rig->controller().cancel(m_id);
        QVERIFY(QTest::qWaitFor([&] { return lastCount() == 0 || !m_rig->heartbeat(); }, zoravi::test::HangGuardMs));
        QCOMPARE(lastCount(), 0);
    }

    void retriesOnAGrowingCappedBackOff()
    {
        QCOMPARE(m_rig->view(m_id).value("resume").toString(), QStringLiteral("5 秒后自动重试"));
        // Each retry that fails again waits twice as long, up to the cap.
        for (const qint64 wait : { 5000, 10000, 12000, 12000 }) {
            const int before = retries();
            m_now += wait - 1;
            QVERIFY(m_rig->heartbeat());
            QCOMPARE(retries(), before);
            const int reported = errors();
            ++m_now;
            QVERIFY(m_rig->heartbeat());
            QTRY_COMPARE(retries(), before + 1);
            QVERIFY(failedOnce(reported));
        }
    }

    void waitsForThePeerAndGoesOnWhenItIsBack()
    {
        QJsonArray devices { QJsonObject { { "id", ControllerRig::ownId }, { "name", "this" } } };
        m_rig->setDevices(devices);
        QVERIFY(m_rig->heartbeat());
        QCOMPARE(m_rig->view(m_id).value("resume").toString(), QStringLiteral("等待对方上线后自动继续"));
        m_now = 600000;
        QVERIFY(m_rig->heartbeat());
        QCOMPARE(retries(), 0);

        m_now = 0;  // the back-off is not what lets it go on
        devices.append(ControllerRig::peerDevice(true, true, true));
        m_rig->setDevices(devices);
        QVERIFY(m_rig->heartbeat());
        QTRY_COMPARE(retries(), 1);
    }

    void waitsForTheReceiveFolderAndGoesOnWhenItTakesFiles()
    {
        // The folder stopped taking files (a full disk, a folder made read-only or deleted): the run stops before
        // it starts, with the folder's reason.
        m_folderTakes = false;
        const int reported = errors();
        m_rig->controller().retry(m_id);
        QTRY_COMPARE(retries(), 1);
        QVERIFY(failedOnce(reported, auto_resume::folderText));
        QCOMPARE(m_rig->view(m_id).value("resume").toString(), QStringLiteral("等待接收文件夹可写入后自动继续"));
        m_now = 600000;
        QVERIFY(m_rig->heartbeat());
        QCOMPARE(retries(), 1);

        m_now = 0;
        m_folderTakes = true;
        QVERIFY(m_rig->heartbeat());
        QTRY_COMPARE(retries(), 2);
    }

    void theUsersRetryGoesOutAtOnceAndStartsTheBackOffAfresh()
    {
        int reported = errors();
        m_now = 5000;
        QVERIFY(m_rig->heartbeat());
        QTRY_COMPARE(retries(), 1);
        QVERIFY(failedOnce(reported));  // now 10 s to wait
        reported = errors();
        m_rig->controller().retry(m_id);
        QTRY_COMPARE(retries(), 2);
        QVERIFY(failedOnce(reported));
        QCOMPARE(m_rig->view(m_id).value("resume").toString(), QStringLiteral("5 秒后自动重试"));
    }

private:
    int retries() const { return int(m_rig->rpc().calls("retry").size()); }

    int errors() const { return int(m_rig->rpc().calls("error").size()); }

    // Runs heartbeats until the task shows a failure of its own reported after `before` error reports.
    bool failedOnce(int before = 0, const QString& text = auto_resume::failedText)
    {
        return QTest::qWaitFor(
            [&] {
                if (errors() > before && m_rig->view(m_id).value("error").toString() == text)
                    return true;
                m_rig->heartbeat();
                return false;
            },
            20000);
    }

    const QString m_id = ControllerRig::id(7);
    std::unique_ptr<ControllerRig> m_rig;
    std::unique_ptr<QSignalSpy> m_interruptedCounts;
    std::atomic<qint64> m_now { 0 };
    std::atomic<bool> m_folderTakes { true };
};

ZORAVI_TEST_GUILESS_MAIN(TestAutoResume)
#include "tst_auto_resume.moc"
