// Regression driver of the fuzz targets, all compiled into this one program: `tests_fuzz <name> [CASES]` runs
// target <name> over every seed, every saved case in the folder CASES and a fixed number of deterministic mutations
// of the seeds (byte flips, interesting words, cuts, inserts, duplicated spans), so CI repeats the same inputs on
// every run. A crash or sanitizer report ends the run with the input saved. `tests_fuzz <name> --write-seeds FOLDER`
// writes the target's seeds instead.
#include "fuzz_driver.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QtEndian>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Target {
    zoravi::fuzz::Seeds seeds = nullptr;
    zoravi::fuzz::Entry entry = nullptr;
};

QMap<QByteArray, Target>& targets()
{
    static QMap<QByteArray, Target> all;
    return all;
}

template <class Function>
bool store(const char* name, Function Target::*slot, Function function)
{
    Function& stored = targets()[name].*slot;
    if (stored) {
        std::fprintf(stderr, "two fuzz targets are named %s\n", name);
        std::abort();
    }
    stored = function;
    return true;
}

QByteArray mutate(const QByteArray& seed, QRandomGenerator& random)
{
    QByteArray bytes = seed;
    const int steps = 1 + int(random.bounded(4));
    for (int step = 0; step < steps; ++step) {
        const qsizetype size = bytes.size();
        const auto at = [&] { return size > 0 ? qsizetype(random.bounded(quint32(size))) : qsizetype(0); };
        switch (random.bounded(6)) {
        case 0:  // flipped bits
            if (size > 0)
                bytes[at()] = char(bytes[at()] ^ char(1 << random.bounded(8)));
            break;
        case 1: {  // an interesting 32-bit word, either byte order
            static const quint32 words[] = { 0u, 1u, 0x7fu, 0xffu, 0x7fffu, 0xffffu, 0x7fffffffu, 0x80000000u,
                                             0xffffffffu, 0x10000u, 0x40000000u };
            const quint32 word = words[random.bounded(quint32(std::size(words)))];
            if (size >= 4) {
                const qsizetype where = qMin(at(), size - 4);
                if (random.bounded(2))
                    qToBigEndian(word, bytes.data() + where);
                else
                    qToLittleEndian(word, bytes.data() + where);
            }
            break;
        }
        case 2:  // cut
            bytes.truncate(at());
            break;
        case 3:  // random bytes inserted
            bytes.insert(at(), QByteArray(1 + int(random.bounded(16)), char(random.bounded(256))));
            break;
        case 4: {  // a span repeated
            const qsizetype from = at();
            const qsizetype length = qMin<qsizetype>(size - from, 1 + random.bounded(64));
            if (length > 0)
                bytes.insert(at(), bytes.mid(from, length));
            break;
        }
        default:  // a random byte
            if (size > 0)
                bytes[at()] = char(random.bounded(256));
            break;
        }
    }
    return bytes;
}

void run(zoravi::fuzz::Entry entry, const QByteArray& input)
{
    // The input is saved first, so a crash leaves it behind for the cases folder.
    QFile last(QStringLiteral("fuzz-last-input.bin"));
    if (last.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        last.write(input);
        last.close();
    }
    entry(reinterpret_cast<const std::uint8_t*>(input.constData()), std::size_t(input.size()));
}

}  // namespace

bool zoravi::fuzz::registerSeeds(const char* name, Seeds seeds)
{
    return store(name, &Target::seeds, seeds);
}

bool zoravi::fuzz::registerEntry(const char* name, Entry entry)
{
    return store(name, &Target::entry, entry);
}

int main(int argc, char** argv)
{
    const auto found = argc > 1 ? targets().constFind(argv[1]) : targets().cend();
    if (found == targets().cend() || !found->seeds || !found->entry) {
        std::fprintf(stderr, "usage: %s <target> [CASES | --write-seeds FOLDER]\ntargets:", argv[0]);
        for (auto it = targets().cbegin(); it != targets().cend(); ++it)
            std::fprintf(stderr, " %s", it.key().constData());
        std::fprintf(stderr, "\n");
        return 2;
    }
    const Target target = *found;
    // The target runs under the program name it had as a program of its own, so that what the readers derive from
    // the application name (settings, standard folders) stays apart from the targets running beside it.
    std::string program = argv[0];
    const auto slash = program.find_last_of('/');
    program = program.substr(0, slash == std::string::npos ? 0 : slash + 1) + "fuzz_" + argv[1];
    std::vector<char*> arguments { program.data() };
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    arguments.push_back(nullptr);
    int count = int(arguments.size()) - 1;
    QApplication app(count, arguments.data());
    const QStringList args = app.arguments();

    const QList<QByteArray> seeds = target.seeds();
    if (args.size() == 3 && args[1] == QLatin1String("--write-seeds"))
        return zoravi::fuzz::writeSeeds(seeds, args[2]) ? 0 : 1;
    if (seeds.isEmpty()) {
        std::fprintf(stderr, "no seeds\n");
        return 1;
    }
    int cases = 0;
    for (const QByteArray& seed : seeds)
        run(target.entry, seed);
    if (args.size() > 1) {
        const QDir saved(args[1]);
        for (const QString& name : saved.entryList(QDir::Files, QDir::Name)) {
            QFile file(saved.filePath(name));
            if (file.open(QIODevice::ReadOnly)) {
                run(target.entry, file.readAll());
                ++cases;
            }
        }
    }
    const int mutations = qEnvironmentVariableIsSet("ZORAVI_FUZZ_RUNS") ? qEnvironmentVariableIntValue("ZORAVI_FUZZ_RUNS")
                                                                         : 2000;
    QRandomGenerator random(20261214);
    for (int i = 0; i < mutations; ++i)
        run(target.entry, mutate(seeds[int(random.bounded(quint32(seeds.size())))], random));
    QFile::remove(QStringLiteral("fuzz-last-input.bin"));
    std::printf("%lld seeds, %d saved cases, %d mutations: no fault\n", static_cast<long long>(seeds.size()), cases,
                mutations);
    return 0;
}
