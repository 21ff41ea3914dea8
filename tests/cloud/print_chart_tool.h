// The build's print chart generator (tools/make_print_chart.cpp), which the tests run to compare its output.
#pragma once

#include <QString>

namespace zoravi::test {

QString printChartGenerator();

}  // namespace zoravi::test
