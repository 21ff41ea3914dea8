/*
 * Hands out two paths fixed by compile-time macros and one looked up in the environment at each
 * call.
 */
#include "build_paths.h"

#include <QDir>

namespace zoravi::test {

QString programPath()
{
    return QStringLiteral(ZORAVI_BINARY);
}

QString buildDirectory()
{
    return QStringLiteral(ZORAVI_TEST_BINARY_DIR);
}

QString testSourceFile(const QString& name)
{
    return QDir(qEnvironmentVariable("ZORAVI_TEST_SOURCE_DIR")).filePath(name);
}

}  // namespace zoravi::test
