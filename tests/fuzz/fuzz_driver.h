// What every fuzz target provides. A target is one .cpp file whose entry point calls the same function the program
// calls on outside bytes, with the program's limits, and whose seeds are small valid inputs made in code:
//
//     ZORAVI_FUZZ_SEEDS(avatar) { return { ... }; }
//     ZORAVI_FUZZ_TARGET(avatar)(const std::uint8_t* data, std::size_t size) { ...; return 0; }
//
// The name is the file's, without "fuzz_". Under libFuzzer the two are libFuzzer's entry point and the seeds of a
// program of its own; in the regression build they are registered under the name, and one program runs them all.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

class QImage;
class QJsonObject;
class QSize;

namespace zoravi::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);
using Seeds = QList<QByteArray> (*)();

// A path in the run's one temporary folder, for seeds written by fixtures and for inputs readers take by path.
QString scratchPath(const QString& name);

// The whole file, or nothing when it cannot be read.
QByteArray readFile(const QString& path);

// Writes every seed as seed-<n> into the folder (created when missing), the starting corpus of a libFuzzer run.
// False when there are no seeds or a file cannot be written.
bool writeSeeds(const QList<QByteArray>& seeds, const QString& folder);

// The file a fixture writer left at path behind a first byte that picks the reader, or nothing when the writer
// reported an error.
QByteArray taggedFile(char kind, const QString& path, const QString& writeError);

// Whether the image is no larger than the bound in either direction.
bool fitsInto(const QImage& image, const QSize& bound);

// The object as compact JSON text.
QByteArray compact(const QJsonObject& object);

}  // namespace zoravi::fuzz

#ifdef ZORAVI_FUZZ_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zoravi::fuzz {
QList<QByteArray> seeds();
}

#define ZORAVI_FUZZ_SEEDS(name) QList<QByteArray> zoravi::fuzz::seeds()
#define ZORAVI_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput

#else

namespace zoravi::fuzz {
// Called once per target while the program starts; a name registered twice ends the program.
bool registerSeeds(const char* name, Seeds seeds);
bool registerEntry(const char* name, Entry entry);
}  // namespace zoravi::fuzz

#define ZORAVI_FUZZ_SEEDS(name)                                                                                       \
    static QList<QByteArray> zoraviFuzzSeeds_##name();                                                                \
    [[maybe_unused]] static const bool zoraviFuzzSeedsRegistered_##name =                                             \
        zoravi::fuzz::registerSeeds(#name, &zoraviFuzzSeeds_##name);                                                  \
    static QList<QByteArray> zoraviFuzzSeeds_##name()
#define ZORAVI_FUZZ_TARGET(name)                                                                                      \
    static int zoraviFuzzEntry_##name(const std::uint8_t*, std::size_t);                                              \
    [[maybe_unused]] static const bool zoraviFuzzEntryRegistered_##name =                                             \
        zoravi::fuzz::registerEntry(#name, &zoraviFuzzEntry_##name);                                                  \
    static int zoraviFuzzEntry_##name

#endif
