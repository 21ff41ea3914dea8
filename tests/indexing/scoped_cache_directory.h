// A private folder for the drive index cache files, named by ZORAVI_FOLDER_SEARCH_CACHE_DIR for the length of a scope.
#pragma once

#include "support/temp_env.h"

#include <QFile>
#include <QTemporaryDir>

namespace zoravi::test {

struct ScopedCacheDirectory {
    QTemporaryDir folder;
    ScopedEnv environment { "ZORAVI_FOLDER_SEARCH_CACHE_DIR", QFile::encodeName(folder.path()) };
};

}  // namespace zoravi::test
