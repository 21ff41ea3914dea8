// Regression driver for a fuzz target: runs every seed, every saved case in the target's cases folder, and a fixed
// number of deterministic mutations of the seeds (byte flips, interesting words, cuts, inserts, duplicated spans),
// so CI repeats the same inputs on every run. A crash or sanitizer report ends the run with the input saved.
// "--write-seeds FOLDER" writes the seeds instead.
#include "fuzz_driver.h"

#include <QByteArray>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <cstdio>

namespace {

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

void run(const QByteArray& input)
{
    // The input is saved first, so a crash leaves it behind for the cases folder.
    QFile last(QStringLiteral("fuzz-last-input.bin"));
    if (last.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        last.write(input);
        last.close();
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.constData()), std::size_t(input.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--write-seeds") == 0)
        return zoravi::fuzz::writeSeeds(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    const QList<QByteArray> seeds = zoravi::fuzz::seeds();
    if (seeds.isEmpty()) {
        std::fprintf(stderr, "no seeds\n");
        return 1;
    }
    int cases = 0;
    for (const QByteArray& seed : seeds)
        run(seed);
    if (argc > 1) {
        const QDir saved(QString::fromLocal8Bit(argv[1]));
        for (const QString& name : saved.entryList(QDir::Files, QDir::Name)) {
            QFile file(saved.filePath(name));
            if (file.open(QIODevice::ReadOnly)) {
                run(file.readAll());
                ++cases;
            }
        }
    }
    const int mutations = qEnvironmentVariableIsSet("ZORAVI_FUZZ_RUNS") ? qEnvironmentVariableIntValue("ZORAVI_FUZZ_RUNS")
                                                                         : 2000;
    QRandomGenerator random(20261214);
    for (int i = 0; i < mutations; ++i)
        run(mutate(seeds[int(random.bounded(quint32(seeds.size())))], random));
    QFile::remove(QStringLiteral("fuzz-last-input.bin"));
    std::printf("%lld seeds, %d saved cases, %d mutations: no fault\n", static_cast<long long>(seeds.size()), cases,
                mutations);
    return 0;
}
