// Runs the fatal helper program of this build and reports whether it stopped with the expected message.
#pragma once

#include <QByteArray>
#include <QStringList>

namespace zoravi::test {

struct FatalRun {
    bool survived = false;
    QByteArray errorOutput;
};

FatalRun runFatalHelper(const QStringList& arguments);

}  // namespace zoravi::test
