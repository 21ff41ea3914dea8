// Random SIGKILL trials: two engines in processes of their own on the real local service; each trial sends one file,
// kills the sender or the receiver at a random moment (a random time after the send, or once the receiver holds a
// random share of the payload), starts it again and waits until both sides show the task completed with the file
// byte-identical. Nobody cancels or retries: whatever resumes, resumes by the engines' own doing. Half the trials
// go over the direct route (mode "auto", both computers listening), half over the relay (mode "relay", neither
// listening).
// A few trials run in the suite; by hand: ZORAVI_KILL_TRIALS=100 [ZORAVI_KILL_SEED=n] [ZORAVI_KILL_MIB=n], with
// QTEST_FUNCTION_TIMEOUT (ms) raised past the test library's five minutes for long runs.
#include "engine_process.h"
#include "service_thread.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <functional>
#include <memory>

using namespace zoravi;
using namespace zoravi::test;

// Named, so that the folder's combined build keeps these apart from other tests' helpers.
namespace kill_trials {

constexpr int trialHeartbeatMs = 100;
constexpr int attemptWindowMs = 300;
constexpr int startWaitMs = 30000;
// A trial that has not finished by then is stuck, whatever the machine's speed.
constexpr int trialWaitMs = 180000;

int environmentNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

QByteArray sha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray();
}

// The largest partial file below the receive folder, 0 when none.
qint64 largestPartial(const QString& folder)
{
    qint64 largest = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().endsWith(".part"))
            largest = std::max(largest, it.fileInfo().size());
    }
    return largest;
}

QString phaseOf(const QJsonObject& view)
{
    return QJsonDocument(QJsonObject { { "state", view.value("state") },
                                       { "phase", view.value("phase") },
                                       { "error", view.value("error") },
                                       { "bytes", view.value("bytes") } })
        .toJson(QJsonDocument::Compact);
}

}  // namespace kill_trials



class TestKillTrials : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        m_a.reset();
        m_b.reset();
        m_service.reset();
        m_root.reset();
    }

    void killedSideResumesByItself_data()
    {
        QTest::addColumn<bool>("relay");
        QTest::newRow("direct") << false;
        QTest::newRow("relay") << true;
    }

    void killedSideResumesByItself()
    {
        QFETCH(bool, relay);
        const int trials = kill_trials::environmentNumber("ZORAVI_KILL_TRIALS", 3);
        const quint32 seed = quint32(kill_trials::environmentNumber("ZORAVI_KILL_SEED", int(QRandomGenerator::global()->bounded(1 << 30))));
        const int mib = kill_trials::environmentNumber("ZORAVI_KILL_MIB", 3);
        qInfo("route %s, %d trials, seed %u, %d MiB", relay ? "relay" : "direct", trials, seed, mib);
        QRandomGenerator random(seed);
        startComputers(relay);

        int senderKills = 0;
        int receiverKills = 0;
        for (int trial = 0; trial < trials; ++trial) {
            const bool killSender = random.bounded(2) == 0;
            // Half the kills fall at a time after the send (offer, accept, grant, handshake), half at a share of the
            // payload in the receiver's partial file.
            const bool byTime = random.bounded(2) == 0;
            const int delayMs = int(random.bounded(1500));
            const qint64 size = qint64(mib) * 1048576 + random.bounded(1048576);
            const qint64 share = size * qint64(random.bounded(100)) / 100;
            const int downMs = int(random.bounded(1000));
            const QString description = QStringLiteral("trial %1 (seed %2): kill %3 %4, restart after %5 ms")
                                            .arg(trial)
                                            .arg(seed)
                                            .arg(killSender ? "sender" : "receiver")
                                            .arg(byTime ? QStringLiteral("%1 ms after the send").arg(delayMs)
                                                        : QStringLiteral("at %1 of %2 bytes").arg(share).arg(size))
                                            .arg(downMs);
            const QString path = file(QStringLiteral("trial-%1.tif").arg(trial), size, random.generate());
            const QByteArray original = kill_trials::sha256Of(path);
            sendToB(path);

            QString id;
            const auto watch = [&] {
                if (id.isEmpty())
                    id = taskOf(path);
                // Accepting is the user's part of every transfer, once the offer shows.
                if (!id.isEmpty() && m_b->taskState(id) == "offered" && !m_accepted.contains(id)) {
                    m_accepted.insert(id);
                    m_b->act("accept", id);
                }
            };
            QElapsedTimer since;
            since.start();
            (void)QTest::qWaitFor(
                [&] {
                    watch();
                    const bool done = !id.isEmpty() && m_b->taskState(id) == "completed";
                    return done || (byTime ? since.elapsed() >= delayMs : kill_trials::largestPartial(m_b->receiveFolder()) >= share);
                },
                kill_trials::trialWaitMs);
            EngineProcess& victim = killSender ? *m_a : *m_b;
            victim.kill();
            (killSender ? senderKills : receiverKills)++;
            QTest::qWait(downMs);
            // An accept sent just before the kill may have died with the receiver.
            if (!killSender && !id.isEmpty())
                m_accepted.remove(id);
            QVERIFY2(victim.start(kill_trials::startWaitMs), qPrintable(description));
            // Only "relay" outlives a restart of the engine; the route's mode is set again, as the user would.
            if (killSender)
                m_a->command({ { "op", "transport-mode" }, { "mode", relay ? "relay" : "auto" } });
            // A sender killed before its preparation was recorded holds no task: the user adds the file again.
            if (killSender && taskOf(path).isEmpty()) {
                qInfo("%s: killed before the task was recorded, sent again", qPrintable(description));
                // The task seen before the kill was only being prepared; the new send makes a task of its own.
                id.clear();
                sendToB(path);
            }

            const bool finished = QTest::qWaitFor(
                [&] {
                    watch();
                    return !id.isEmpty() && m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed";
                },
                kill_trials::trialWaitMs);
            QVERIFY2(finished, qPrintable(QStringLiteral("%1 is stuck: id %2, sender %3, receiver %4")
                                              .arg(description, id, kill_trials::phaseOf(m_a->task(id)), kill_trials::phaseOf(m_b->task(id)))));
            QVERIFY2(kill_trials::sha256Of(m_b->receiveFolder() + "/" + QFileInfo(path).fileName()) == original,
                     qPrintable(description));
            qInfo("%s: byte-identical", qPrintable(description));
            QVERIFY2(kill_trials::largestPartial(m_b->receiveFolder()) == 0, qPrintable(description));
        }
        qInfo("%d trials byte-identical: %d sender kills, %d receiver kills", trials, senderKills, receiverKills);
    }

private:
    void startComputers(bool relay)
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_service = std::make_unique<ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));
        QStringList options { QStringLiteral("attempt-window=%1").arg(kill_trials::attemptWindowMs) };
        if (relay)
            options.prepend("unreachable");
        m_a = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("a"), url, kill_trials::trialHeartbeatMs, options);
        m_b = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("b"), url, kill_trials::trialHeartbeatMs, options);
        QVERIFY(m_a->start(kill_trials::startWaitMs));
        QVERIFY(m_b->start(kill_trials::startWaitMs));
        QVERIFY(QTest::qWaitFor([this] { return m_a->lists(m_b->device()) && m_b->lists(m_a->device()); }, kill_trials::startWaitMs));
        m_a->command({ { "op", "transport-mode" }, { "mode", relay ? "relay" : "auto" } });
    }

    // A file of its own bytes for each trial.
    QString file(const QString& name, qint64 size, quint64 x)
    {
        const QString path = m_root->filePath("outbox/" + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return {};
        QByteArray bytes(size, Qt::Uninitialized);
        x |= 1;
        for (qsizetype at = 0; at < size; at += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(bytes.data() + at, &x, size_t(std::min<qsizetype>(8, size - at)));
        }
        return out.write(bytes) == size ? path : QString();
    }

    // A send is refused until the sender lists the recipient (the user picks it from that list); a restarted
    // engine learns the list from the service a moment after it starts.
    void sendToB(const QString& path)
    {
        QVERIFY(QTest::qWaitFor([this] { return m_a->lists(m_b->device()); }, kill_trials::startWaitMs));
        m_a->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", m_b->device() } });
    }

    QString taskOf(const QString& path) const
    {
        for (const QJsonValue& view : m_a->state().value("tasks").toArray()) {
            if (view.toObject().value("local_path").toString() == path)
                return view.toObject().value("id").toString();
        }
        return {};
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ServiceThread> m_service;
    std::unique_ptr<EngineProcess> m_a;
    std::unique_ptr<EngineProcess> m_b;
    QSet<QString> m_accepted;
};

ZORAVI_TEST_GUILESS_MAIN(TestKillTrials)
#include "tst_kill_trials.moc"
