// What every fuzz target provides. A target is one .cpp file defining the libFuzzer entry point, which calls the
// same function the program calls on outside bytes, with the program's limits, and small valid seed inputs made in
// code. The same file links either with libFuzzer or with the regression driver that CTest runs.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zoravi::fuzz {

// Small valid inputs the mutations start from.
QList<QByteArray> seeds();

// A path in the run's one temporary folder, for seeds written by fixtures and for inputs readers take by path.
QString scratchPath(const QString& name);

// The whole file, or nothing when it cannot be read.
QByteArray readFile(const QString& path);

// Writes every seed as seed-<n> into the folder (created when missing), the starting corpus of a libFuzzer run.
// False when there are no seeds or a file cannot be written.
bool writeSeeds(const QString& folder);

}  // namespace zoravi::fuzz
