#include "imaging/jch_helper.h"

#include <cstdio>

namespace zoravi {

int decodeJchToPng(const QString& sourcePath, const QString& targetPath)
{
    Q_UNUSED(targetPath);
    // The JCH reader is not part of this build yet; fail the way a refused file fails.
    std::fprintf(stderr, "JCH 文件无法读取：%s（此版本尚不支持 JCH）\n", qPrintable(sourcePath));
    return 1;
}

}  // namespace zoravi
