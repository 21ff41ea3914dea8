// Starting the running test class again in a child process. A folder's combined test program picks the class by
// its first argument; a test program of its own takes QtTest's arguments directly.
#pragma once

#include <QStringList>

namespace zoravi::test {

// The arguments that run this test class again in a new process of QCoreApplication::applicationFilePath(),
// followed by `arguments`.
QStringList selfStartArguments(const QStringList& arguments = {});

}  // namespace zoravi::test
