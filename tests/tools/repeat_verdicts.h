// Verdict texts of the repeat check that the analysis and service tests compare against.
#pragma once

#include <QString>

namespace zoravi::test {

inline const QString allClear = QStringLiteral("上下左右回位正常，未发现有明显接缝。");

inline QString broken(const QString& where, const QString& amount)
{
    return QStringLiteral("回位不正常：%1边缘%2明显断层接缝（请人工核对）").arg(where, amount);
}

}  // namespace zoravi::test
