// The registry of a combined test program: each test class registers its main under its file's name, and the
// program's main (combined_tests_main.cpp) runs the one its first argument names. Standard C++ only, so that the
// one main object every test folder links is compiled without Qt's test headers.
#pragma once

namespace zoravi::test {

using TestMain = int (*)(int argc, char* argv[]);
// Makes the class of sourceFile (tst_<name>.cpp) the one the program runs for <name>.
bool registerTestMain(const char* sourceFile, TestMain main);

}  // namespace zoravi::test
