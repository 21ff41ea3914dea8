#include "bench_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zoravi::bench {
namespace {

// Runs one child through the peer runner and returns its wall time and its own peak RSS; nullopt on failure.
std::optional<std::pair<double, long>> runChild(const QString& program, const QStringList& arguments,
                                                const QList<int>& successCodes)
{
    std::vector<QByteArray> storage;
    storage.push_back(QByteArrayLiteral(ZORAVI_BENCH_PEER_RUNNER));
    storage.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    if (spawned != 0) {
        ::close(report[0]);
        return std::nullopt;
    }
    int status = 0;
    const bool waited = ::waitpid(pid, &status, 0) == pid;
    const double ms = clock.nsecsElapsed() / 1e6;
    char line[64] = {};
    const ssize_t length = ::read(report[0], line, sizeof line - 1);
    ::close(report[0]);
    long peakKb = 0;
    int exitCode = -1;
    if (!waited || length <= 0 || std::sscanf(line, "%ld %d", &peakKb, &exitCode) != 2
        || !successCodes.contains(exitCode))
        return std::nullopt;
    return std::make_pair(ms, peakKb);
}

}  // namespace

Timing summarise(std::vector<double> samples)
{
    Timing timing;
    if (samples.empty())
        return timing;
    std::sort(samples.begin(), samples.end());
    timing.minMs = samples.front();
    timing.maxMs = samples.back();
    const size_t mid = samples.size() / 2;
    timing.medianMs = samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2.0;
    return timing;
}

Timing timeRuns(int runs, const std::function<void()>& workload, bool warmUp)
{
    if (warmUp)
        workload();
    std::vector<double> samples;
    for (int i = 0; i < std::max(1, runs); ++i) {
        QElapsedTimer clock;
        clock.start();
        workload();
        samples.push_back(clock.nsecsElapsed() / 1e6);
    }
    Timing timing = summarise(samples);
    timing.peakRssKb = peakRssKb();
    return timing;
}

std::optional<Timing> timePeer(int runs, const QString& program, const QStringList& arguments,
                               const QList<int>& successCodes)
{
    if (program.isEmpty())
        return std::nullopt;
    std::vector<double> samples;
    long peak = 0;
    for (int i = 0; i < std::max(1, runs); ++i) {
        const auto result = runChild(program, arguments, successCodes);
        if (!result)
            return std::nullopt;
        samples.push_back(result->first);
        peak = std::max(peak, result->second);
    }
    Timing timing = summarise(samples);
    timing.peakRssKb = peak;
    return timing;
}

Contender inThisProcess(std::function<void()> workload)
{
    return [workload = std::move(workload)]() -> std::optional<std::pair<double, long>> {
        QElapsedTimer clock;
        clock.start();
        workload();
        return std::make_pair(clock.nsecsElapsed() / 1e6, peakRssKb());
    };
}

Contender outsideProgram(const QString& program, const QStringList& arguments, const QList<int>& successCodes)
{
    if (program.isEmpty())
        return {};
    return [=] { return runChild(program, arguments, successCodes); };
}

PairedTiming timeAlternating(int runs, const Contender& ours, const Contender& peer)
{
    std::vector<double> ourSamples;
    std::vector<double> peerSamples;
    long ourPeak = 0;
    long peerPeak = 0;
    bool peerWorks = bool(peer);
    // The first round warms both up and is not counted.
    for (int round = 0; round <= std::max(1, runs); ++round) {
        if (const auto run = ours()) {
            if (round > 0)
                ourSamples.push_back(run->first);
            ourPeak = std::max(ourPeak, run->second);
        }
        if (!peerWorks)
            continue;
        const auto run = peer();
        peerWorks = run.has_value();
        if (run && round > 0) {
            peerSamples.push_back(run->first);
            peerPeak = std::max(peerPeak, run->second);
        }
    }
    PairedTiming timing;
    timing.ours = summarise(ourSamples);
    timing.ours.peakRssKb = ourPeak;
    if (peerWorks) {
        timing.peer = summarise(peerSamples);
        timing.peer->peakRssKb = peerPeak;
    }
    return timing;
}

PairedTiming timeAlternating(int runs, const std::function<void()>& workload, const QString& program,
                             const QStringList& arguments, const QList<int>& successCodes)
{
    return timeAlternating(runs, inThisProcess(workload), outsideProgram(program, arguments, successCodes));
}

void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

QString findTool(const QString& name)
{
    return QStandardPaths::findExecutable(name);
}

long peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

void report(const QString& name, const Timing& ours, const std::optional<Timing>& peer, const QString& peerName)
{
    std::printf("%s: ours %.2f/%.2f/%.2f ms (min/median/max)", qPrintable(name), ours.minMs, ours.medianMs,
                ours.maxMs);
    if (ours.peakRssKb > 0)
        std::printf(" peak %ld KiB", ours.peakRssKb);
    if (peer) {
        std::printf(" | %s %.2f/%.2f/%.2f ms", qPrintable(peerName.isEmpty() ? QStringLiteral("peer") : peerName),
                    peer->minMs, peer->medianMs, peer->maxMs);
        if (peer->peakRssKb > 0)
            std::printf(" peak %ld KiB", peer->peakRssKb);
        if (peer->medianMs > 0)
            std::printf(" | ratio %.2fx", ours.medianMs / peer->medianMs);
    } else if (!peerName.isEmpty()) {
        std::printf(" | %s unavailable", qPrintable(peerName));
    }
    std::printf("\n");
    std::fflush(stdout);
}

void reportValue(const QString& name, double value, const QString& unit)
{
    std::printf("%s: %.3f %s\n", qPrintable(name), value, qPrintable(unit));
    std::fflush(stdout);
}

int runsFromArguments(int argc, char** argv, int defaultRuns)
{
    return std::max(1, intFromArguments(argc, argv, "--runs", defaultRuns));
}

QString stringFromArguments(int argc, char** argv, const char* name, const QString& defaultValue)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == name)
            return QString::fromLocal8Bit(argv[i + 1]);
    }
    return defaultValue;
}

int intFromArguments(int argc, char** argv, const char* name, int defaultValue)
{
    const QString value = stringFromArguments(argc, argv, name, QString());
    return value.isEmpty() ? defaultValue : value.toInt();
}

}  // namespace zoravi::bench
