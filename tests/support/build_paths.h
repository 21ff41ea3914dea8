// Absolute paths of this build and checkout, compiled into one object only: the test objects then carry no
// checkout path, so ccache shares them between checkouts of the repository.
#pragma once

#include <QString>

namespace zoravi::test {

// The zoravi program of this build.
QString programPath();
// The top of the build folder.
QString buildDirectory();
// A file beside the running test's sources (scripts the tests start), found through the test's environment.
QString testSourceFile(const QString& name);

}  // namespace zoravi::test
