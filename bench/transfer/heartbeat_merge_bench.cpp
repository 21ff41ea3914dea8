// The merge of a heartbeat's task records into the held list, as the transfer engine does it on the GUI thread
// every two seconds: 1,000 held tasks, the heartbeat listing 500 of them again (half with a newer "updated", half
// unchanged, one in three in "relay_requested"); beside it 500 records the list does not hold yet, which go in
// front and push as many old ones out (batches in turn, each pushed out again before its next turn). The held list
// is the engine's own, merged into again on every run, as heartbeat after heartbeat does. Goal: under 2 ms.
// Options: --held N (1000), --listed N (500), --runs N (200).
#include "bench_harness.h"

#include "transfer/engine/transfer_protocol.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

using namespace zoravi;

namespace {

constexpr qint64 ServerTime = 1'800'000'000;

QString taskId(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

QJsonObject task(int n, qint64 updated)
{
    const bool relay = n % 3 == 0;
    return QJsonObject {
        { "id", taskId(n) },
        { "state", relay ? QStringLiteral("relay_requested") : QStringLiteral("accepted") },
        { "relay_epoch", relay ? QStringLiteral("e%1").arg(n) : QString() },
        { "created", ServerTime - 3600 + n },
        { "updated", double(updated) },
        { "size", 734003200 + n },
        { "bytes", 1048576 * (n % 700) },
        { "file_name", QStringLiteral("春季印花_%1.tif").arg(n) },
        { "sender", QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa") },
        { "recipient", QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb") },
        { "sender_name", QStringLiteral("设计部") },
        { "recipient_name", QStringLiteral("打样室") },
        { "transport_mode", QStringLiteral("auto") },
    };
}

// Held tasks 0 .. held-1, newest first, as the engine keeps them.
QJsonArray heldList(int held)
{
    QJsonArray list;
    for (int n = held - 1; n >= 0; --n)
        list.append(task(n, ServerTime - 60));
    return list;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int held = bench::intFromArguments(argc, argv, "--held", 1000);
    const int listed = bench::intFromArguments(argc, argv, "--listed", 500);
    const int runs = bench::runsFromArguments(argc, argv, 200);

    // Every second held task listed again; half of those moved on since.
    QJsonArray known;
    for (int i = 0; i < listed; ++i) {
        const int n = (2 * i) % held;
        known.append(task(n, i % 2 == 0 ? ServerTime : ServerTime - 60));
    }
    QJsonArray list = heldList(held);
    bench::report(QStringLiteral("heartbeat merge: %1 listed against %2 held").arg(listed).arg(held),
                  bench::timeRuns(runs, [&] { transfer::mergeTaskRecords(list, known, ServerTime, held); }));

    // New records each time: every merge puts `listed` tasks in front and drops as many at the end. Batches in
    // turn, enough of them that by its next turn a batch has been pushed out of the list again.
    int next = held;
    QList<QJsonArray> fresh;
    for (int r = 0; r < held / qMax(1, listed) + 2; ++r) {
        QJsonArray records;
        for (int i = 0; i < listed; ++i)
            records.append(task(next++, ServerTime));
        fresh.append(records);
    }
    qsizetype round = 0;
    list = heldList(held);
    bench::report(QStringLiteral("heartbeat merge: %1 new against %2 held").arg(listed).arg(held),
                  bench::timeRuns(runs, [&] {
                      transfer::mergeTaskRecords(list, fresh.at(round % fresh.size()), ServerTime, held);
                      ++round;
                  }));
    return 0;
}
