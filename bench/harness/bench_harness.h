// Common timing harness for the benchmark programs: runs a workload N times, runs a peer tool on the same input,
// and prints one line per measurement with min/median/max, the peer's numbers and the ratio.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace zoravi::bench {

struct Timing {
    double minMs = 0;
    double medianMs = 0;
    double maxMs = 0;
    long peakRssKb = 0;  // process peak (ours) or the child's peak (peer); 0 when unknown
    double cpuMs = 0;    // median CPU time (user + system, all threads) of a run; 0 when not measured
};

// Ours and the peer tool run by run, alternating which goes first, so that load swings hit both alike. Ours is
// measured for wall time, CPU time of the process and peak resident set (reset before every run); the peer for
// the same, from its own process. The peer is nullopt when it cannot be run. `untimed`, when given, runs before
// every run of either side outside the timing (e.g. to remove the last run's output).
struct Comparison {
    Timing ours;
    std::optional<Timing> peer;
};
Comparison timeAlternating(int runs, const std::function<void()>& ours, const QString& program,
                           const QStringList& arguments, const QList<int>& successCodes = { 0 },
                           const std::function<void()>& untimed = {});

// Forgets the peak resident set so far, so the next workload's peak is its own.
void resetPeakRss();

// CPU time (user + system) of this process so far, in milliseconds.
double processCpuMs();

// Min, median and max of samples in ms (peak left at 0).
Timing summarise(std::vector<double> samples);

// Runs the workload `runs` times (after one untimed warm-up when warmUp is true).
Timing timeRuns(int runs, const std::function<void()>& workload, bool warmUp = true);

// Runs an outside program `runs` times with the argument list (no shell); nullopt when it cannot be started or
// exits with a status other than those given (tools such as plocate and grep exit with 1 when nothing matched).
// The peak RSS is the largest of the child runs.
std::optional<Timing> timePeer(int runs, const QString& program, const QStringList& arguments,
                               const QList<int>& successCodes = { 0 });

// One side of an alternating measurement. A run gives its wall time in ms and a peak resident set in KiB (this
// process's for work done here, the program's own for an outside program), or nothing when it failed.
using Contender = std::function<std::optional<std::pair<double, long>>()>;
Contender inThisProcess(std::function<void()> workload);
Contender outsideProgram(const QString& program, const QStringList& arguments,
                         const QList<int>& successCodes = { 0 });

using PairedTiming = Comparison;

// Ours and the peer run by run in turn (ours, peer, ours, peer, ...), after one untimed warm-up of each, so that a
// swing in the machine's load meets both alike. A null peer (a missing tool) times ours alone.
Comparison timeAlternating(int runs, const Contender& ours, const Contender& peer);

// Full path of a program in PATH, empty when missing.
QString findTool(const QString& name);

// Peak resident set of this process so far (VmHWM), in KiB.
long peakRssKb();

// Prints "name: ours min/median/max ms | peer ... | ratio x" (ratio = our median / peer median), with the CPU time
// and peak memory ratios when both sides have them.
void report(const QString& name, const Timing& ours, const std::optional<Timing>& peer = std::nullopt,
            const QString& peerName = QString());

// Prints a free-form measurement line, e.g. a throughput.
void reportValue(const QString& name, double value, const QString& unit);

// Number of runs from the command line ("--runs N"), default given.
int runsFromArguments(int argc, char** argv, int defaultRuns);

// The value after an option such as "--files" on the command line, or the default.
QString stringFromArguments(int argc, char** argv, const char* name, const QString& defaultValue = QString());
int intFromArguments(int argc, char** argv, const char* name, int defaultValue);

}  // namespace zoravi::bench
