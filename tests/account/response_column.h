// Scripted loopback responses as a column of the data-driven tests.
#pragma once

#include "support/loopback_http_server.h"

#include <QMetaType>

Q_DECLARE_METATYPE(zoravi::test::HttpResponse)
