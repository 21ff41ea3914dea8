#include "print_chart_tool.h"

namespace zoravi::test {

// The build's absolute path reaches this object only, so the test objects stay alike between checkouts.
QString printChartGenerator()
{
    return QStringLiteral(ZORAVI_PRINT_CHART_GENERATOR);
}

}  // namespace zoravi::test
