// SIGKILL trials: two engines in processes of their own on the real local service; each trial sends one file, kills
// the sender or the receiver somewhere in the transfer's span, starts it again and waits until both sides show the
// task completed with the file byte-identical. Nobody cancels or retries: whatever resumes, resumes by the engines'
// own doing. One row per route: direct (mode "auto", both computers listening), relay and object store (modes
// "relay" and "cloud", neither listening).
// Most kills are drawn by the body bytes the receiver's part file holds (on the object store also by the share the
// sender has uploaded), watched on disk, so that they spread over the payload however fast the machine runs; the
// others aim at a phase: preparing, offered, accepted, saving (the part holds the whole body) and after completion.
// The receivers record where to resume every 2 MiB, so every file spans several records. Each trial prints where
// its kill landed and its outcome; a kill that landed after both sides showed "completed" proves nothing and is
// reported apart. After each verdict the receive folder must hold the expected file and nothing else (an extra copy
// fails the trial), then the trial's files are removed. A stuck or corrupt trial is counted and the run goes on; the
// tally and the share of kills per phase end the row, which fails when any trial was stuck, corrupt, saved the file
// twice or left an extra copy.
// The suite runs two trials per route; by hand: ZORAVI_KILL_TRIALS=n (per route), ZORAVI_KILL_SECONDS=s (no new
// trial after s seconds), ZORAVI_KILL_SEED=n, ZORAVI_KILL_MIB=n (largest file; the smallest is half of it), with
// QTEST_FUNCTION_TIMEOUT (ms) raised past the test library's five minutes for long runs.
#include "engine_process.h"
#include "service_thread.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

using namespace zoravi;
using namespace zoravi::test;

// Named, so that the folder's combined build keeps these apart from other tests' helpers.
namespace kill_trials {

constexpr int trialHeartbeatMs = 100;
constexpr int attemptWindowMs = 300;
// Waits for what must happen guard against a hang only: a trial that has not finished by then is stuck, and
// task cleanup removes a finished task's partial data in the background in its own time.
constexpr int startWaitMs = zoravi::test::HangGuardMs;
constexpr int trialWaitMs = zoravi::test::HangGuardMs;
constexpr int leftoverWaitMs = zoravi::test::HangGuardMs;
constexpr qint64 mib = 1048576;
constexpr qint64 recordBytes = 2 * mib;
const QString partialFolder = QStringLiteral(".zoravi-partial");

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

// What a kill waits for before it strikes.
enum class Aim { Bytes, Uploaded, Preparing, Offered, Accepted, Saving, AfterCompletion };

// Where kills land, in the order the shares are printed. Payload bytes move in Uploading and Bytes.
enum class Phase { Preparing, Offered, Accepted, Uploading, Bytes, Saving, CompletedOnReceiver, Completed };

const char* nameOf(Phase phase)
{
    switch (phase) {
    case Phase::Preparing:
        return "preparing";
    case Phase::Offered:
        return "offered";
    case Phase::Accepted:
        return "accepted";
    case Phase::Uploading:
        return "uploading";
    case Phase::Bytes:
        return "bytes";
    case Phase::Saving:
        return "saving";
    case Phase::CompletedOnReceiver:
        return "completed on the receiver only";
    case Phase::Completed:
        return "completed";
    }
    return "";
}

int environmentNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Checks `met` about every millisecond, handling events in between, so that a kill drawn at a byte count strikes
// close to it; false when `timeoutMs` passed first.
bool pollUntil(const std::function<bool()>& met, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!met()) {
        if (waited.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(500);
    }
    return true;
}

// The size of an entry below the receive folder, -1 when it is not there.
qint64 sizeOf(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

// Partial data of that task still below the receive folder.
QStringList leftoversOf(const QString& folder, const QString& id)
{
    if (id.isEmpty())
        return {};
    return QDir(folder + "/" + partialFolder)
        .entryList({ "*" + id + "*" }, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// What the receive folder holds beside `expected` and the partial folder.
QStringList othersIn(const QString& folder, const QString& expected)
{
    QStringList others = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    others.removeAll(expected);
    others.removeAll(partialFolder);
    return others;
}

// Removes everything the receive folder holds but the partial folder, which belongs to the engine.
void emptyReceiveFolder(const QString& folder)
{
    for (const QString& name : othersIn(folder, QString())) {
        const QString path = folder + "/" + name;
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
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
    int extraCopies = 0;
    int afterCompletionFaulty = 0;
    int leftovers = 0;
    int senderKills = 0;
    int receiverKills = 0;
    QMap<Phase, int> phases;  // counted kills only

    bool clean() const
    {
        return stuck == 0 && corrupt == 0 && savedTwice == 0 && extraCopies == 0 && afterCompletionFaulty == 0;
    }
    QString text() const
    {
        return QStringLiteral("counted %1 (sender kills %2, receiver kills %3): resumed byte-identical %4, stuck %5, "
                              "corrupt %6, saved twice %7, extra copies %8; after completion %9 (not counted; faulty "
                              "%10); partial data left behind by %11")
            .arg(counted)
            .arg(senderKills)
            .arg(receiverKills)
            .arg(identical)
            .arg(stuck)
            .arg(corrupt)
            .arg(savedTwice)
            .arg(extraCopies)
            .arg(afterCompletion)
            .arg(afterCompletionFaulty)
            .arg(leftovers);
    }
    QString shares() const
    {
        QStringList parts;
        int moving = 0;
        for (auto it = phases.cbegin(); it != phases.cend(); ++it) {
            parts << QStringLiteral("%1 %2 (%3%)").arg(nameOf(it.key())).arg(it.value()).arg(percentOf(it.value()), 0, 'f', 1);
            if (it.key() == Phase::Bytes || it.key() == Phase::Uploading)
                moving += it.value();
        }
        return QStringLiteral("%1; while payload bytes moved %2 (%3%)")
            .arg(parts.join(", "))
            .arg(moving)
            .arg(percentOf(moving), 0, 'f', 1);
    }
    double percentOf(int kills) const { return counted == 0 ? 0.0 : 100.0 * kills / counted; }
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
        using kill_trials::Aim;
        QFETCH(int, route);
        m_route = kill_trials::Route(route);
        const int trials = kill_trials::environmentNumber("ZORAVI_KILL_TRIALS", 2);
        const int seconds = kill_trials::environmentNumber("ZORAVI_KILL_SECONDS", 0);
        const quint32 seed = quint32(kill_trials::environmentNumber("ZORAVI_KILL_SEED", int(QRandomGenerator::global()->bounded(1 << 30))));
        const qint64 largest = qMax<qint64>(2, kill_trials::environmentNumber("ZORAVI_KILL_MIB", 12)) * kill_trials::mib;
        const char* routeName = QTest::currentDataTag();
        QRandomGenerator random(seed);
        startComputers();

        // A clean run first: a route that fails without any kill says so here, not in every trial.
        const Outcome clean = transfer(QStringLiteral("clean.tif"), largest, random.generate(), nullptr);
        QVERIFY2(clean.identical, qPrintable(QStringLiteral("clean run on %1: %2").arg(routeName, clean.problem)));
        qInfo("%s: %d trials, seed %u, %lld..%lld MiB, records every %lld MiB", routeName, trials, seed,
              largest / 2 / kill_trials::mib, largest / kill_trials::mib, kill_trials::recordBytes / kill_trials::mib);

        // Out of 100 draws: the rest go to the bytes the receiver holds.
        const QList<std::pair<Aim, int>> aims {
            { Aim::Preparing, 5 }, { Aim::Offered, 6 }, { Aim::Accepted, 7 }, { Aim::Saving, 12 }, { Aim::AfterCompletion, 4 },
            { Aim::Uploaded, m_route == kill_trials::Route::Cloud ? 16 : 0 },
        };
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
            const qint64 size = largest / 2 + qint64(random.bounded(double(largest / 2)));
            kill.aim = Aim::Bytes;
            int draw = int(random.bounded(100));
            for (const auto& [aim, weight] : aims) {
                if (draw < weight) {
                    kill.aim = aim;
                    break;
                }
                draw -= weight;
            }
            kill.share = 1 + qint64(random.bounded(double(size - 1)));
            kill.downMs = int(random.bounded(1000));
            const QString name = QStringLiteral("trial-%1.tif").arg(trial);
            const Outcome outcome = transfer(name, size, random.generate(), &kill);
            const QString line = QStringLiteral("%1 trial %2 (seed %3, %4 bytes): kill %5 %6 landed at %7, restart after %8 ms")
                                     .arg(routeName)
                                     .arg(trial)
                                     .arg(seed)
                                     .arg(size)
                                     .arg(kill.sender ? "sender" : "receiver")
                                     .arg(aimText(kill, size))
                                     .arg(kill.landedText)
                                     .arg(kill.downMs);
            const QString verdict = outcome.identical ? QStringLiteral("byte-identical")
                : outcome.stuck                       ? QStringLiteral("STUCK: ") + outcome.problem
                : outcome.savedTwice                  ? QStringLiteral("SAVED TWICE: ") + outcome.problem
                : outcome.extraCopies                 ? QStringLiteral("EXTRA COPIES: ") + outcome.problem
                                                      : QStringLiteral("CORRUPT: ") + outcome.problem;
            if (kill.landed == kill_trials::Phase::Completed) {
                ++tally.afterCompletion;
                tally.afterCompletionFaulty += outcome.identical ? 0 : 1;
                qInfo("%s; after completion, not counted: %s", qPrintable(line), qPrintable(verdict));
                continue;
            }
            ++tally.counted;
            ++tally.phases[kill.landed];
            ++(kill.sender ? tally.senderKills : tally.receiverKills);
            tally.identical += outcome.identical ? 1 : 0;
            tally.stuck += outcome.stuck ? 1 : 0;
            tally.savedTwice += outcome.savedTwice ? 1 : 0;
            tally.extraCopies += outcome.extraCopies ? 1 : 0;
            tally.corrupt += !outcome.identical && !outcome.stuck && !outcome.savedTwice && !outcome.extraCopies ? 1 : 0;
            tally.leftovers += outcome.leftovers.isEmpty() ? 0 : 1;
            qInfo("%s: %s%s", qPrintable(line), qPrintable(verdict),
                  qPrintable(outcome.leftovers.isEmpty() ? QString() : "; partial data left: " + outcome.leftovers));
        }
        qInfo("%s tally: %s", routeName, qPrintable(tally.text()));
        qInfo("%s phases of the counted kills: %s", routeName, qPrintable(tally.shares()));
        QVERIFY2(tally.clean(), qPrintable(tally.text()));
    }

private:
    struct Kill {
        bool sender = false;
        kill_trials::Aim aim = kill_trials::Aim::Bytes;
        qint64 share = 0;  // body bytes, for the aims by bytes
        int downMs = 0;
        kill_trials::Phase landed = kill_trials::Phase::Preparing;
        QString landedText;
    };

    struct Outcome {
        bool identical = false;
        bool stuck = false;
        bool savedTwice = false;   // whole, but beside a copy saved before
        bool extraCopies = false;  // the receive folder holds more than the expected file
        QString problem;
        QString leftovers;  // partial data of the task still in the receive folder
    };

    static QString aimText(const Kill& kill, qint64 size)
    {
        switch (kill.aim) {
        case kill_trials::Aim::Bytes:
            return QStringLiteral("when the receiver held %1 bytes (%2%)").arg(kill.share).arg(kill.share * 100 / size);
        case kill_trials::Aim::Uploaded:
            return QStringLiteral("when the sender had uploaded %1%").arg(kill.share * 100 / size);
        case kill_trials::Aim::Preparing:
            return QStringLiteral("right after the send");
        case kill_trials::Aim::Offered:
            return QStringLiteral("once offered");
        case kill_trials::Aim::Accepted:
            return QStringLiteral("once accepted");
        case kill_trials::Aim::Saving:
            return QStringLiteral("once the receiver held the whole body");
        case kill_trials::Aim::AfterCompletion:
            return QStringLiteral("after completion");
        }
        return {};
    }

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
    // Accepting is the user's part of every transfer: it is done once the offer shows (after the kill, when the
    // kill aims at the offer).
    Outcome transfer(const QString& name, qint64 size, quint64 seed, Kill* kill)
    {
        using kill_trials::Aim;
        Outcome outcome;
        const QString path = file(name, size, seed);
        const QByteArray original = sha256Of(path);
        const auto removeFiles = [&] {
            QFile::remove(path);
            kill_trials::emptyReceiveFolder(m_b->receiveFolder());
        };
        if (path.isEmpty() || original.isEmpty() || !sendToB(path)) {
            outcome.stuck = true;
            outcome.problem = "the file could not be sent: receiver " + m_b->processStatus();
            removeFiles();
            return outcome;
        }
        QString id;
        bool holdAccept = kill && kill->aim == Aim::Offered;
        const auto watch = [&] {
            if (id.isEmpty())
                id = m_a->taskSending(path);
            if (!holdAccept && !id.isEmpty() && m_b->taskState(id) == "offered" && !m_accepted.contains(id)) {
                m_accepted.insert(id);
                m_b->act("accept", id);
            }
        };
        const auto bothCompleted = [&] {
            return !id.isEmpty() && m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed";
        };

        if (kill) {
            const auto aimed = [&] {
                const QString receiver = id.isEmpty() ? QString() : m_b->taskState(id);
                switch (kill->aim) {
                case Aim::Bytes:
                    return bodyHeld(id) >= kill->share || saved(name, size);
                case Aim::Uploaded:
                    return m_a->task(id).value("bytes").toInteger() * size >= kill->share * listedSize(id, size)
                        || bodyHeld(id) > 0 || saved(name, size);
                case Aim::Preparing:
                    return true;
                case Aim::Offered:
                    return !receiver.isEmpty();
                case Aim::Accepted:
                    return (!receiver.isEmpty() && receiver != "offered" && receiver != "staged") || bodyHeld(id) > 0;
                case Aim::Saving:
                    return bodyHeld(id) >= size || saved(name, size);
                case Aim::AfterCompletion:
                    return false;
                }
                return true;
            };
            (void)kill_trials::pollUntil(
                [&] {
                    watch();
                    return bothCompleted() || aimed();
                },
                kill_trials::trialWaitMs);
            std::tie(kill->landed, kill->landedText) = phase(id, name, size);
            EngineProcess& victim = kill->sender ? *m_a : *m_b;
            victim.kill();
            holdAccept = false;
            QTest::qWait(kill->downMs);
            // An accept sent just before the kill may have died with the receiver.
            if (!kill->sender)
                m_accepted.remove(id);
            if (!victim.start(kill_trials::startWaitMs)) {
                outcome.stuck = true;
                outcome.problem = "the killed engine did not start again: " + victim.processStatus();
                removeFiles();
                return outcome;
            }
            // Set again as the user would; the mode outlives a restart only when it was saved in time.
            if (kill->sender)
                setMode();
            // A sender killed before its preparation was recorded holds no task: the user adds the file again. (A
            // finished task no longer names its source, so only a kill while preparing can have lost one.)
            if (kill->sender && kill->landed == kill_trials::Phase::Preparing && m_a->taskSending(path).isEmpty()) {
                kill->landedText += " (before the task was recorded: sent again)";
                id.clear();
                if (!sendToB(path)) {
                    outcome.stuck = true;
                    outcome.problem = "the file could not be sent again";
                    removeFiles();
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
            removeFiles();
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
        if (!QTest::qWaitFor([&] { return kill_trials::leftoversOf(m_b->receiveFolder(), id).isEmpty(); },
                             kill_trials::leftoverWaitMs))
            outcome.leftovers = kill_trials::leftoversOf(m_b->receiveFolder(), id).join(", ");
        // Earlier trials' files are gone, so the receive folder holds this file and nothing else.
        const QStringList others = kill_trials::othersIn(m_b->receiveFolder(), name);
        if (!others.isEmpty() && outcome.problem.isEmpty()) {
            outcome.extraCopies = true;
            outcome.problem = QStringLiteral("the receive folder holds %1 beside %2").arg(others.join(", "), name);
        }
        outcome.identical = outcome.problem.isEmpty();
        removeFiles();
        return outcome;
    }

    static bool isFinalStateOtherThanCompleted(const QString& state)
    {
        return kill_trials::isFinal(state) && state != "completed";
    }

    // The body bytes of the file in the receiver's part file, 0 when it has none.
    qint64 bodyHeld(const QString& id) const
    {
        if (id.isEmpty())
            return 0;
        return qMax<qint64>(0, kill_trials::sizeOf(m_b->receiveFolder() + "/" + kill_trials::partialFolder + "/" + id + ".part"));
    }

    // The file is in the receive folder under its own name, whole.
    bool saved(const QString& name, qint64 size) const
    {
        return kill_trials::sizeOf(m_b->receiveFolder() + "/" + name) == size;
    }

    // The payload's size as the sender lists it (a stream carries a header and a digest beside the body).
    qint64 listedSize(const QString& id, qint64 size) const
    {
        const qint64 listed = id.isEmpty() ? 0 : m_a->task(id).value("size").toInteger();
        return listed > 0 ? listed : size;
    }

    // Where the transfer stands: the receiver's files on disk first (the part file holds the body only, so it is
    // judged against the file's size), then what both sides last showed.
    std::pair<kill_trials::Phase, QString> phase(const QString& id, const QString& name, qint64 size) const
    {
        using kill_trials::Phase;
        const QString sender = id.isEmpty() ? QString() : m_a->taskState(id);
        const QString receiver = id.isEmpty() ? QString() : m_b->taskState(id);
        const auto named = [](Phase which) { return std::pair { which, QString(kill_trials::nameOf(which)) }; };
        if (sender == "completed" && receiver == "completed")
            return named(Phase::Completed);
        if (receiver == "completed")
            return named(Phase::CompletedOnReceiver);
        const qint64 held = bodyHeld(id);
        if (held >= size || saved(name, size))
            return named(Phase::Saving);
        if (held > 0)
            return { Phase::Bytes, QStringLiteral("bytes %1%").arg(held * 100 / size) };
        if (id.isEmpty() || sender == "preparing" || (sender.isEmpty() && receiver.isEmpty()))
            return named(Phase::Preparing);
        if (receiver.isEmpty() || receiver == "offered" || receiver == "staged" || sender == "waiting")
            return named(Phase::Offered);
        const qint64 sent = m_a->task(id).value("bytes").toInteger();
        if (m_route == kill_trials::Route::Cloud && sent > 0)
            return { Phase::Uploading, QStringLiteral("uploading %1%").arg(qMin(sent * 100 / listedSize(id, size), qint64(100))) };
        return named(Phase::Accepted);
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
