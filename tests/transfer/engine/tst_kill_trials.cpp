// SIGKILL trials: two engines in processes of their own on the real local service; each trial sends one file, kills
// the sender or the receiver somewhere in the transfer's real span, starts it again and waits until both sides show
// the task completed with the file byte-identical. Nobody cancels or retries: whatever resumes, resumes by the
// engines' own doing. One row per route: direct (mode "auto", both computers listening), relay and object store
// (modes "relay" and "cloud", neither listening).
// Kills are drawn over what a clean run of the route measured: half at a time within its span, half at a share of
// the payload the receiver holds. The receivers record where to resume every 2 MiB, so every file spans several
// records. Each trial prints where its kill landed (preparing, offered, accepted, bytes %, saving, completed); a kill
// that landed after both sides showed "completed" proves nothing and is reported apart. A stuck or corrupt trial is
// counted and the run goes on; the tally ends the row, which fails when any trial was stuck, corrupt or saved the
// file twice. Partial data that a trial leaves in the receive folder is reported in the tally.
// The suite runs two trials per route; by hand: ZORAVI_KILL_TRIALS=n (per route), ZORAVI_KILL_SECONDS=s (no new
// trial after s seconds), ZORAVI_KILL_SEED=n, ZORAVI_KILL_MIB=n (largest file; the smallest is half of it), with
// QTEST_FUNCTION_TIMEOUT (ms) raised past the test library's five minutes for long runs.
#include "engine_process.h"
#include "service_thread.h"
#include "support/test_main.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>

using namespace zoravi;
using namespace zoravi::test;

// Named, so that the folder's combined build keeps these apart from other tests' helpers.
namespace kill_trials {

constexpr int trialHeartbeatMs = 100;
constexpr int attemptWindowMs = 300;
constexpr int startWaitMs = 30000;
// A trial that has not finished by then is stuck, whatever the machine's speed.
constexpr int trialWaitMs = 120000;
// Task cleanup removes a finished task's partial data in the background.
constexpr int leftoverWaitMs = 15000;
constexpr qint64 mib = 1048576;
constexpr qint64 recordBytes = 2 * mib;

enum class Route { Direct, Relay, Cloud };

const char* modeOf(Route route)
{
    switch (route) {
    case Route::Direct:
        return "auto";
    case Route::Relay:
        return "relay";
    case Route::Cloud:
        return "cloud";
    }
    return "auto";
}

int environmentNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// The largest partial file below the receive folder, 0 when none.
qint64 largestPartial(const QString& folder)
{
    qint64 largest = 0;
    QDirIterator it(folder + "/.zoravi-partial", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileName().endsWith(".json"))
            largest = std::max(largest, it.fileInfo().size());
    }
    return largest;
}

// Partial data of that task still below the receive folder.
QStringList leftoversOf(const QString& folder, const QString& id)
{
    QStringList found;
    QDirIterator it(folder + "/.zoravi-partial", QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!id.isEmpty() && it.fileName().contains(id))
            found << it.fileName();
    }
    return found;
}

bool isFinal(const QString& state)
{
    return state == "completed" || state == "cancelled" || state == "declined" || state == "expired";
}

struct Tally {
    int counted = 0;
    int identical = 0;
    int stuck = 0;
    int corrupt = 0;
    int afterCompletion = 0;
    int savedTwice = 0;
    int afterCompletionFaulty = 0;
    int leftovers = 0;
    int senderKills = 0;
    int receiverKills = 0;

    bool clean() const { return stuck == 0 && corrupt == 0 && savedTwice == 0 && afterCompletionFaulty == 0; }
    QString text() const
    {
        return QStringLiteral("counted %1 (sender kills %2, receiver kills %3): resumed byte-identical %4, stuck %5, "
                              "corrupt %6, saved twice %7; after completion %8 (not counted; faulty %9); partial data left behind by %10")
            .arg(counted)
            .arg(senderKills)
            .arg(receiverKills)
            .arg(identical)
            .arg(stuck)
            .arg(corrupt)
            .arg(savedTwice)
            .arg(afterCompletion)
            .arg(afterCompletionFaulty)
            .arg(leftovers);
    }
};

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
        m_accepted.clear();
    }

    void killedSideResumesByItself_data()
    {
        QTest::addColumn<int>("route");
        QTest::newRow("direct") << int(kill_trials::Route::Direct);
        QTest::newRow("relay") << int(kill_trials::Route::Relay);
        QTest::newRow("object store") << int(kill_trials::Route::Cloud);
    }

    void killedSideResumesByItself()
    {
        QFETCH(int, route);
        m_route = kill_trials::Route(route);
        const int trials = kill_trials::environmentNumber("ZORAVI_KILL_TRIALS", 2);
        const int seconds = kill_trials::environmentNumber("ZORAVI_KILL_SECONDS", 0);
        const quint32 seed = quint32(kill_trials::environmentNumber("ZORAVI_KILL_SEED", int(QRandomGenerator::global()->bounded(1 << 30))));
        const qint64 largest = qMax<qint64>(2, kill_trials::environmentNumber("ZORAVI_KILL_MIB", 12)) * kill_trials::mib;
        const char* routeName = QTest::currentDataTag();
        QRandomGenerator random(seed);
        startComputers();

        // The clean run: how long the route takes for the largest file, send to completion on both sides.
        const Outcome measured = transfer(QStringLiteral("clean.tif"), largest, random.generate(), nullptr);
        // The receiver's part of it, where kills by time are drawn (the sender learns of completion a beat later).
        const qint64 spanMs = measured.receivedMs;
        QVERIFY2(measured.identical, qPrintable(QStringLiteral("clean run on %1: %2").arg(routeName, measured.problem)));
        qInfo("%s: %d trials, seed %u, %lld..%lld MiB, records every %lld MiB; clean run of %lld MiB received in %lld ms",
              routeName, trials, seed, largest / 2 / kill_trials::mib, largest / kill_trials::mib,
              kill_trials::recordBytes / kill_trials::mib, largest / kill_trials::mib, spanMs);

        kill_trials::Tally tally;
        QElapsedTimer run;
        run.start();
        for (int trial = 0; trial < trials && (seconds == 0 || run.elapsed() < seconds * 1000LL); ++trial) {
            // A side that did not come back from an earlier trial is started again, as its user would, so that one
            // failed start does not spoil every later trial.
            for (EngineProcess* side : { m_a.get(), m_b.get() }) {
                if (!side->up()) {
                    qInfo("%s: before trial %d, an engine was down (%s): started again", routeName, trial,
                          qPrintable(side->processStatus()));
                    side->kill();
                    QVERIFY(side->start(kill_trials::startWaitMs));
                    if (side == m_a.get())
                        setMode();
                }
            }
            Kill kill;
            kill.sender = random.bounded(2) == 0;
            kill.byTime = random.bounded(2) == 0;
            const qint64 size = largest / 2 + qint64(random.bounded(double(largest / 2)));
            // A smaller file's span is taken as the same share of the clean run.
            kill.delayMs = qint64(random.bounded(double(spanMs * size / largest + 1)));
            kill.share = size * qint64(random.bounded(101)) / 100;
            kill.downMs = int(random.bounded(1000));
            const QString name = QStringLiteral("trial-%1.tif").arg(trial);
            const Outcome outcome = transfer(name, size, random.generate(), &kill);
            const QString line = QStringLiteral("%1 trial %2 (seed %3, %4 bytes): kill %5 %6 landed at %7, restart after %8 ms")
                                     .arg(routeName)
                                     .arg(trial)
                                     .arg(seed)
                                     .arg(size)
                                     .arg(kill.sender ? "sender" : "receiver")
                                     .arg(kill.byTime ? QStringLiteral("%1 ms after the send").arg(kill.delayMs)
                                                      : QStringLiteral("at %1% of the payload").arg(kill.share * 100 / size))
                                     .arg(kill.landed)
                                     .arg(kill.downMs);
            const QString verdict = outcome.identical ? QStringLiteral("byte-identical")
                : outcome.stuck                       ? QStringLiteral("STUCK: ") + outcome.problem
                : outcome.savedTwice                  ? QStringLiteral("SAVED TWICE: ") + outcome.problem
                                                      : QStringLiteral("CORRUPT: ") + outcome.problem;
            if (kill.afterCompletion) {
                ++tally.afterCompletion;
                tally.afterCompletionFaulty += outcome.identical ? 0 : 1;
                qInfo("%s; after completion, not counted: %s", qPrintable(line), qPrintable(verdict));
                continue;
            }
            ++tally.counted;
            ++(kill.sender ? tally.senderKills : tally.receiverKills);
            tally.identical += outcome.identical ? 1 : 0;
            tally.stuck += outcome.stuck ? 1 : 0;
            tally.savedTwice += outcome.savedTwice ? 1 : 0;
            tally.corrupt += !outcome.identical && !outcome.stuck && !outcome.savedTwice ? 1 : 0;
            tally.leftovers += outcome.leftovers.isEmpty() ? 0 : 1;
            qInfo("%s: %s%s", qPrintable(line), qPrintable(verdict),
                  qPrintable(outcome.leftovers.isEmpty() ? QString() : "; partial data left: " + outcome.leftovers));
        }
        qInfo("%s tally: %s", routeName, qPrintable(tally.text()));
        QVERIFY2(tally.clean(), qPrintable(tally.text()));
    }

private:
    struct Kill {
        bool sender = false;
        bool byTime = false;
        qint64 delayMs = 0;
        qint64 share = 0;
        int downMs = 0;
        QString landed;
        bool afterCompletion = false;
    };

    struct Outcome {
        bool identical = false;
        bool stuck = false;
        bool savedTwice = false;  // whole, but beside a copy saved before
        QString problem;
        qint64 receivedMs = 0;  // from the send until the receiver showed the task completed
        QString leftovers;       // partial data of the task still in the receive folder
    };

    void startComputers()
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_service = std::make_unique<ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));
        QStringList options { QStringLiteral("attempt-window=%1").arg(kill_trials::attemptWindowMs),
                              QStringLiteral("checkpoint=1000,%1").arg(kill_trials::recordBytes) };
        if (m_route != kill_trials::Route::Direct)
            options.prepend("unreachable");
        m_a = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("a"), url, kill_trials::trialHeartbeatMs, options);
        m_b = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("b"), url, kill_trials::trialHeartbeatMs, options);
        QVERIFY(m_a->start(kill_trials::startWaitMs));
        QVERIFY(m_b->start(kill_trials::startWaitMs));
        QVERIFY(QTest::qWaitFor([this] { return m_a->lists(m_b->device()) && m_b->lists(m_a->device()); }, kill_trials::startWaitMs));
        setMode();
    }

    void setMode() { m_a->command({ { "op", "transport-mode" }, { "mode", kill_trials::modeOf(m_route) } }); }

    // Sends one file of `size` bytes to B; with a kill, kills that side where it was drawn and starts it again.
    // Accepting is the user's part of every transfer: it is done once the offer shows.
    Outcome transfer(const QString& name, qint64 size, quint64 seed, Kill* kill)
    {
        Outcome outcome;
        const QString path = file(name, size, seed);
        const QByteArray original = sha256Of(path);
        if (path.isEmpty() || original.isEmpty() || !sendToB(path)) {
            outcome.stuck = true;
            outcome.problem = "the file could not be sent: receiver " + m_b->processStatus();
            return outcome;
        }
        QElapsedTimer sent;
        sent.start();
        QString id;
        const auto watch = [&] {
            if (id.isEmpty())
                id = m_a->taskSending(path);
            if (!id.isEmpty() && m_b->taskState(id) == "offered" && !m_accepted.contains(id)) {
                m_accepted.insert(id);
                m_b->act("accept", id);
            }
        };
        const auto bothCompleted = [&] {
            if (outcome.receivedMs == 0 && !id.isEmpty() && m_b->taskState(id) == "completed")
                outcome.receivedMs = sent.elapsed();
            return !id.isEmpty() && m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed";
        };

        if (kill) {
            QElapsedTimer since;
            since.start();
            (void)QTest::qWaitFor(
                [&] {
                    watch();
                    return bothCompleted()
                        || (kill->byTime ? since.elapsed() >= kill->delayMs : receiverHolds(id, path, size) >= kill->share);
                },
                kill_trials::trialWaitMs);
            kill->landed = phase(id, path, size);
            kill->afterCompletion = bothCompleted();
            EngineProcess& victim = kill->sender ? *m_a : *m_b;
            victim.kill();
            QTest::qWait(kill->downMs);
            // An accept sent just before the kill may have died with the receiver.
            if (!kill->sender)
                m_accepted.remove(id);
            if (!victim.start(kill_trials::startWaitMs)) {
                outcome.stuck = true;
                outcome.problem = "the killed engine did not start again: " + victim.processStatus();
                return outcome;
            }
            // Set again as the user would; the mode outlives a restart only when it was saved in time.
            if (kill->sender)
                setMode();
            // A sender killed before its preparation was recorded holds no task: the user adds the file again. (A
            // finished task no longer names its source, so only a kill while preparing can have lost one.)
            if (kill->sender && kill->landed == "preparing" && m_a->taskSending(path).isEmpty()) {
                kill->landed += " (before the task was recorded: sent again)";
                id.clear();
                if (!sendToB(path)) {
                    outcome.stuck = true;
                    outcome.problem = "the file could not be sent again";
                    return outcome;
                }
            }
        }

        QString ended;
        const bool finished = QTest::qWaitFor(
            [&] {
                watch();
                if (id.isEmpty())
                    return false;
                // A side that ended the task otherwise will not resume it.
                for (const EngineProcess* side : { m_a.get(), m_b.get() }) {
                    const QString state = side->taskState(id);
                    if (isFinalStateOtherThanCompleted(state))
                        ended = state;
                }
                return bothCompleted() || !ended.isEmpty();
            },
            kill_trials::trialWaitMs);
        const QString sides = QStringLiteral("id %1, sender %2, receiver %3")
                                  .arg(id, taskSummary(m_a->task(id)), taskSummary(m_b->task(id)));
        if (!finished || !ended.isEmpty()) {
            outcome.stuck = true;
            outcome.problem = (ended.isEmpty() ? QStringLiteral("not completed: ") : QStringLiteral("ended %1: ").arg(ended)) + sides;
            // Out of the way of the next trials.
            m_a->act("cancel", id);
            m_b->act("cancel", id);
            return outcome;
        }
        const QString saved = m_b->task(id).value("local_path").toString();
        const QString expected = m_b->receiveFolder() + "/" + name;
        if (sha256Of(saved) != original)
            outcome.problem = QStringLiteral("%1 differs from the source: %2").arg(saved, sides);
        else if (QFileInfo(saved) != QFileInfo(expected)) {
            outcome.savedTwice = true;
            outcome.problem = QStringLiteral("saved as %1 beside %2").arg(saved, expected);
        }
        outcome.identical = outcome.problem.isEmpty();
        if (!QTest::qWaitFor([&] { return kill_trials::leftoversOf(m_b->receiveFolder(), id).isEmpty(); },
                             kill_trials::leftoverWaitMs))
            outcome.leftovers = kill_trials::leftoversOf(m_b->receiveFolder(), id).join(", ");
        return outcome;
    }

    static bool isFinalStateOtherThanCompleted(const QString& state)
    {
        return kill_trials::isFinal(state) && state != "completed";
    }

    // The share of the payload the receiver holds, in source bytes: its partial data, its reported progress or the
    // saved file, against the payload's size as listed (a stream carries a header and a digest beside the bytes).
    qint64 receiverHolds(const QString& id, const QString& path, qint64 size) const
    {
        const qint64 listed = id.isEmpty() ? 0 : m_b->task(id).value("size").toInteger();
        const qint64 payload = listed > 0 ? listed : size;
        qint64 held = kill_trials::largestPartial(m_b->receiveFolder());
        if (!id.isEmpty())
            held = qMax(held, m_b->task(id).value("bytes").toInteger());
        const QFileInfo saved(m_b->receiveFolder() + "/" + QFileInfo(path).fileName());
        if (saved.exists() && saved.size() == size)
            held = payload;
        return qMin(held, payload) * size / payload;
    }

    // Where the transfer stands as both sides last showed it.
    QString phase(const QString& id, const QString& path, qint64 size) const
    {
        const QString sender = id.isEmpty() ? QString() : m_a->taskState(id);
        const QString receiver = id.isEmpty() ? QString() : m_b->taskState(id);
        if (sender == "completed" && receiver == "completed")
            return "completed";
        if (receiver == "completed")
            return "completed on the receiver only";
        if (id.isEmpty() || sender == "preparing" || (sender.isEmpty() && receiver.isEmpty()))
            return "preparing";
        if (receiver.isEmpty() || receiver == "offered" || receiver == "staged" || sender == "waiting")
            return "offered";
        const qint64 held = receiverHolds(id, path, size);
        if (held >= size)
            return "saving";
        if (held > 0)
            return QStringLiteral("bytes %1%").arg(held * 100 / size);
        const qint64 sent = m_a->task(id).value("bytes").toInteger();
        if (m_route == kill_trials::Route::Cloud && sent > 0)
            return QStringLiteral("accepted, %1% uploaded").arg(qMin(sent, size) * 100 / size);
        return "accepted";
    }

    // A file of its own bytes for each transfer.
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
    bool sendToB(const QString& path)
    {
        if (!QTest::qWaitFor([this] { return m_a->lists(m_b->device()); }, kill_trials::startWaitMs))
            return false;
        m_a->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", m_b->device() } });
        return true;
    }

    kill_trials::Route m_route = kill_trials::Route::Direct;
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ServiceThread> m_service;
    std::unique_ptr<EngineProcess> m_a;
    std::unique_ptr<EngineProcess> m_b;
    QSet<QString> m_accepted;
};

ZORAVI_TEST_GUILESS_MAIN(TestKillTrials)
#include "tst_kill_trials.moc"
