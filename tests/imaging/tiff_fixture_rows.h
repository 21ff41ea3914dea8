// TIFF fixtures as values of data-driven test rows, declared once for the imaging tests built together.
#pragma once

#include "support/tiff_writer.h"

#include <QMetaType>

Q_DECLARE_METATYPE(zoravi::test::TiffFixture)
