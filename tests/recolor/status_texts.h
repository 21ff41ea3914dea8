// Status texts of the recolour session that the session and dialog tests wait for.
#pragma once

#include <QString>

namespace zoravi::test {

inline const QString previewingText = QStringLiteral("正在更新换色预览...");

}  // namespace zoravi::test
