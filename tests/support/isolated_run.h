// The frame of every test program's main: a HOME and XDG folders of the program's own, so that no test reads or
// writes the running user's real home (Qt's file-dialog history, settings, trash, standard folders), removed when the
// program ends; and, when scripts/test.sh asks for it, a copy of QtTest's results for its summary of skips.
#pragma once

namespace zoravi::test {

using TestRun = int (*)(int argc, char* argv[]);

// Set to the private folder while a test program runs; a test program started as a child with it keeps the folders
// it was given.
inline constexpr const char* PrivateHomeVariable = "ZORAVI_TEST_PRIVATE_HOME";

// Runs `run` with the program's arguments inside a private home and returns its status.
int runIsolated(int argc, char* argv[], TestRun run);

}  // namespace zoravi::test
