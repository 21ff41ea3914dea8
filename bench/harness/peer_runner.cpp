// Runs one peer tool for the benchmark harness and reports the tool's own peak RSS and CPU time on fd 3.
// The harness cannot measure that itself: a child started from a large process inherits that process's peak
// in its rusage, while a grandchild forked from this small runner starts fresh.
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return 2;
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    const double cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    dprintf(3, "%ld %d %.3f\n", long(usage.ru_maxrss), exitCode, cpuMs);
    return exitCode;
}
