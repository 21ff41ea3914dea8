// Start-up of a target linked with libFuzzer's own main: the application object the readers expect (Qt's
// offscreen platform), and the --write-seeds FOLDER mode that dumps the seeds as the starting corpus.
#include "fuzz_driver.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Lives until the process ends; libFuzzer never returns to a caller that could destroy it.
    static int appArgc = 1;
    static char* appArgv[] = { (*argv)[0], nullptr };
    static QApplication* app = new QApplication(appArgc, appArgv);
    Q_UNUSED(app);
    for (int i = 1; i + 1 < *argc; ++i) {
        if (std::strcmp((*argv)[i], "--write-seeds") == 0) {
            const bool written =
                zoravi::fuzz::writeSeeds(zoravi::fuzz::seeds(), QString::fromLocal8Bit((*argv)[i + 1]));
            if (!written)
                std::fprintf(stderr, "the seeds could not be written to %s\n", (*argv)[i + 1]);
            // exit, not _Exit: the scratch folders the seed writers used go with their static owners.
            std::exit(written ? 0 : 1);
        }
    }
    return 0;
}
