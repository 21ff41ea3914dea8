// Main function of every test folder's combined program: `tests_<area> <name> [QTest arguments]` runs the class of
// tst_<name>.cpp, in this process only. One object serves all folders; the area comes from the program's name.
#include "test_registry.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, zoravi::test::TestMain>& testMains()
{
    static std::map<std::string, zoravi::test::TestMain> mains;
    return mains;
}

}  // namespace

bool zoravi::test::registerTestMain(const char* sourceFile, TestMain main)
{
    std::string name = sourceFile;
    name = name.substr(name.find_last_of('/') + 1);
    if (name.starts_with("tst_"))
        name.erase(0, 4);
    if (name.ends_with(".cpp"))
        name.erase(name.size() - 4);
    return testMains().emplace(name, main).second;
}

int main(int argc, char* argv[])
{
    const auto found = argc > 1 ? testMains().find(argv[1]) : testMains().end();
    if (found == testMains().end()) {
        std::fprintf(stderr, "usage: %s <test> [QTest arguments]\ntests:", argv[0]);
        for (const auto& entry : testMains())
            std::fprintf(stderr, " %s", entry.first.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    // The class runs under the program name it had as a program of its own, so that what it derives from the
    // application name (settings, standard folders) stays apart from the other tests running beside it.
    std::string program = argv[0];
    const auto slash = program.find_last_of('/');
    const auto folder = slash == std::string::npos ? 0 : slash + 1;
    std::string area = program.substr(folder);
    if (area.starts_with("tests_"))
        area.erase(0, 6);
    program = program.substr(0, folder) + "test_" + area + "_" + argv[1];
    std::vector<char*> arguments{program.data()};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    arguments.push_back(nullptr);
    return found->second(argc - 1, arguments.data());
}
