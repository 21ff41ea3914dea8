// Stands in for a release's program in the hand-over tests: writes its working directory and arguments, one per
// line, to "started.txt" beside itself, through a temporary name so that a reader never sees half a file.
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    std::string folder(self, size_t(length));
    folder.erase(folder.rfind('/'));
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return 1;
    const std::string partial = folder + "/started.partial";
    std::FILE* file = std::fopen(partial.c_str(), "w");
    if (!file)
        return 1;
    std::fprintf(file, "%s\n", cwd);
    for (int i = 1; i < argc; ++i)
        std::fprintf(file, "%s\n", argv[i]);
    std::fclose(file);
    return std::rename(partial.c_str(), (folder + "/started.txt").c_str()) == 0 ? 0 : 1;
}
