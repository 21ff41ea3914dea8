#include "support/isolated_run.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zoravi::test {

namespace {

int removeHomeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    ::remove(path);
    return 0;  // what cannot go stays; the rest still goes
}

void removeHome(const std::string& path)
{
    ::nftw(path.c_str(), removeHomeEntry, 32, FTW_DEPTH | FTW_PHYS);
}

// The private home of this process, also removed when a child run of a test program ends through std::exit (from
// its initMain) instead of returning from runIsolated.
std::string& homeToRemove()
{
    static std::string path;
    return path;
}

void removeHomeAtExit()
{
    if (!homeToRemove().empty())
        removeHome(std::exchange(homeToRemove(), std::string()));
}

std::string privateHomeRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/zoravi-test-home-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return std::string();
    return buffer.data();
}

}  // namespace

int runIsolated(int argc, char* argv[], TestRun run)
{
    // A test that runs a test program as its child has already chosen the child's folders (its own private ones or
    // some it made for the case): the child keeps them.
    if (const char* inherited = std::getenv(PrivateHomeVariable); inherited && *inherited)
        return run(argc, argv);
    const std::string root = privateHomeRoot();
    if (root.empty()) {
        std::perror("no private home for the test");
        return 1;
    }
    ::setenv(PrivateHomeVariable, root.c_str(), 1);
    homeToRemove() = root;
    std::atexit(removeHomeAtExit);
    const struct {
        const char* variable;
        const char* folder;
    } folders[] = { { "HOME", "/home" },
                    { "XDG_CONFIG_HOME", "/home/.config" },
                    { "XDG_DATA_HOME", "/home/.local/share" },
                    { "XDG_STATE_HOME", "/home/.local/state" },
                    { "XDG_CACHE_HOME", "/home/.cache" },
                    { "XDG_RUNTIME_DIR", "/runtime" } };
    for (const auto& folder : folders) {
        std::string path = root;
        const std::string rest = folder.folder;
        for (std::size_t at = 1; at != std::string::npos;) {
            const std::size_t next = rest.find('/', at);
            path = root + rest.substr(0, next);
            ::mkdir(path.c_str(), S_IRWXU);
            at = next == std::string::npos ? next : next + 1;
        }
        ::setenv(folder.variable, path.c_str(), 1);
    }

    std::vector<char*> arguments(argv, argv + argc);
    std::string resultsOption;
    // Only the program ctest started writes the copy: a test that runs its own program again as a child (a helper
    // function, a run without root's rights) must not write over it.
    if (const char* results = std::getenv("ZORAVI_TEST_RESULTS"); results && *results) {
        std::string name = argv[0];
        name = name.substr(name.find_last_of('/') + 1);
        resultsOption = std::string(results) + "/" + name + ".txt,txt";
        ::unsetenv("ZORAVI_TEST_RESULTS");
    }
    static char outputFlag[] = "-o";
    static char toStandardOutput[] = "-,txt";
    if (!resultsOption.empty()) {
        arguments.insert(arguments.end(), { outputFlag, resultsOption.data(), outputFlag, toStandardOutput });
    }
    arguments.push_back(nullptr);
    const int status = run(int(arguments.size()) - 1, arguments.data());
    removeHomeAtExit();
    return status;
}

}  // namespace zoravi::test
