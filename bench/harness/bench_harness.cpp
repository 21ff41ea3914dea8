/*
 * Times a workload inside this process and, for comparison, the same job done by an outside
 * program, then prints both on one line. Outside programs are started through a separate runner
 * process, which reports their peak memory, exit code and CPU time over a pipe. Raw samples are
 * reduced to minimum, median and maximum, and memory and CPU figures are added afterwards. A peer
 * that can't be found or fails yields an empty optional, so a benchmark still reports its own
 * numbers.
 */
#include "bench_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zoravi::bench {
namespace {

// The wall time is taken here around the runner, so it includes the runner's own start and exit;
// the other two figures come from the line the runner writes.
struct ChildRun {
    double ms = 0;
    long peakKb = 0;
    double cpuMs = 0;
};

// Runs one child through the peer runner and returns its wall time, its own peak RSS and CPU time; nullopt on
// failure.
std::optional<ChildRun> runChild(const QString& program, const QStringList& arguments,
                                 const QList<int>& successCodes)
{
    // Owns the bytes that argv points into, so it must be complete before argv is built and stay
    // unchanged until the spawn.
    std::vector<QByteArray> storage;
    storage.push_back(QByteArrayLiteral(ZORAVI_BENCH_PEER_RUNNER));
    storage.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    // Both ends are close-on-exec, so the child keeps just the copy made on descriptor 3, where
    // the runner writes its report.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The peer's standard output is discarded, which keeps it out of the benchmark's own report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Once the parent's write end is closed too, a runner that exits without a report makes the
    // read below return 0 instead of blocking.
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    if (spawned != 0) {
        ::close(report[0]);
        return std::nullopt;
    }
    int status = 0;
    // Waiting before reading works because the report is one short line that fits in the pipe's
    // buffer. It also lets the clock stop before any parsing.
    const bool waited = ::waitpid(pid, &status, 0) == pid;
    const double ms = clock.nsecsElapsed() / 1e6;
    // One byte is held back from the read so that the text stays zero-terminated for sscanf.
    char line[64] = {};
    const ssize_t length = ::read(report[0], line, sizeof line - 1);
    ::close(report[0]);
    long peakKb = 0;
    int exitCode = -1;
    double cpuMs = 0;
    // The exit code checked is the peer's, as given in the report line. A caller whose tool ends
    // normally with another code must list it in successCodes.
    if (!waited || length <= 0 || std::sscanf(line, "%ld %d %lf", &peakKb, &exitCode, &cpuMs) != 3
        || !successCodes.contains(exitCode))
        return std::nullopt;
    return ChildRun { ms, peakKb, cpuMs };
}

// Takes a copy, so sorting leaves the caller's samples in run order. An even count averages the
// middle pair: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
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

// The peak is the high-water mark of the whole process, so it also covers the warm-up and whatever
// ran earlier. A run count below 1 is raised to 1.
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

// One failed run discards the whole result, so a returned Timing rests on successful runs alone.
// There is no warm-up run.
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
        samples.push_back(result->ms);
        peak = std::max(peak, result->peakKb);
    }
    Timing timing = summarise(samples);
    timing.peakRssKb = peak;
    return timing;
}

// The order flips every round, so neither side always profits from caches the other has just
// filled: three runs go ours, peer, peer, ours, ours, peer. After a failure the peer is dropped
// for good while our runs go on.
Comparison timeAlternating(int runs, const std::function<void()>& ours, const QString& program,
                           const QStringList& arguments, const QList<int>& successCodes,
                           const std::function<void()>& untimed)
{
    std::vector<double> ourMs, ourCpu, peerMs, peerCpu;
    long ourPeak = 0;
    long peerPeak = 0;
    bool peerFailed = program.isEmpty();
    const auto runOurs = [&] {
        if (untimed)
            untimed();
        // The peak is reset and the CPU time read before the clock starts, so neither adds to the
        // wall time.
        resetPeakRss();
        const double cpu = processCpuMs();
        QElapsedTimer clock;
        clock.start();
        ours();
        ourMs.push_back(clock.nsecsElapsed() / 1e6);
        // Counts all threads of the process, so it can exceed the wall time of a parallel
        // workload.
        ourCpu.push_back(processCpuMs() - cpu);
        ourPeak = std::max(ourPeak, peakRssKb());
    };
    const auto runPeer = [&] {
        if (peerFailed)
            return;
        if (untimed)
            untimed();
        const auto result = runChild(program, arguments, successCodes);
        if (!result) {
            peerFailed = true;
            return;
        }
        peerMs.push_back(result->ms);
        peerCpu.push_back(result->cpuMs);
        peerPeak = std::max(peerPeak, result->peakKb);
    };
    for (int i = 0; i < std::max(1, runs); ++i) {
        if (i % 2 == 0) {
            runOurs();
            runPeer();
        } else {
            runPeer();
            runOurs();
        }
    }
    Comparison comparison;
    comparison.ours = summarise(ourMs);
    comparison.ours.peakRssKb = ourPeak;
    comparison.ours.cpuMs = median(ourCpu);
    if (!peerFailed) {
        Timing peer = summarise(peerMs);
        peer.peakRssKb = peerPeak;
        peer.cpuMs = median(peerCpu);
        comparison.peer = peer;
    }
    return comparison;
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

// An empty contender stands for a missing program, which timeAlternating tests for before calling
// it. The lambda copies its arguments because it outlives this call.
Contender outsideProgram(const QString& program, const QStringList& arguments, const QList<int>& successCodes)
{
    if (program.isEmpty())
        return {};
    return [=]() -> std::optional<std::pair<double, long>> {
        const auto run = runChild(program, arguments, successCodes);
        if (!run)
            return std::nullopt;
        return std::make_pair(run->ms, run->peakKb);
    };
}

// Five runs make six rounds and five samples. A failed run of ours is merely left out, whereas a
// failed peer run ends the peer's part. Ours is called untested, so it must not be empty.
Comparison timeAlternating(int runs, const Contender& ours, const Contender& peer)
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
    Comparison timing;
    timing.ours = summarise(ourSamples);
    timing.ours.peakRssKb = ourPeak;
    if (peerWorks) {
        timing.peer = summarise(peerSamples);
        timing.peer->peakRssKb = peerPeak;
    }
    return timing;
}

// On Linux this write lowers VmHWM, the value peakRssKb reads, to the current resident size. If
// the file can't be opened, the old peak stands.
void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// User plus system time: 1.25 s and 0.5 s give 1750 ms.
double processCpuMs()
{
    rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// Returns an empty string when the tool is not on the PATH, which the peer functions take as no
// peer.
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

// Ratios are ours divided by the peer's, so 30 ms against 60 ms prints 0.50x and below 1 means we
// are faster. Figures that are zero are left out, which also avoids dividing by zero.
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
        if (ours.cpuMs > 0 && peer->cpuMs > 0)
            std::printf(" | CPU %.0f / %.0f ms = %.2fx", ours.cpuMs, peer->cpuMs, ours.cpuMs / peer->cpuMs);
        if (ours.peakRssKb > 0 && peer->peakRssKb > 0)
            std::printf(" | peak memory %.2fx", double(ours.peakRssKb) / double(peer->peakRssKb));
    } else if (!peerName.isEmpty()) {
        std::printf(" | %s unavailable", qPrintable(peerName));
    }
    std::printf("\n");
    // Output to a pipe or file is block-buffered; flushing shows each result at once and keeps it
    // if a later benchmark crashes.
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

// The first match wins, and a name given last, with no value after it, is ignored.
QString stringFromArguments(int argc, char** argv, const char* name, const QString& defaultValue)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == name)
            return QString::fromLocal8Bit(argv[i + 1]);
    }
    return defaultValue;
}

// Text that is not a number becomes 0, not the default; runsFromArguments then raises that to 1.
int intFromArguments(int argc, char** argv, const char* name, int defaultValue)
{
    const QString value = stringFromArguments(argc, argv, name, QString());
    return value.isEmpty() ? defaultValue : value.toInt();
}

}  // namespace zoravi::bench
