/*
 * Puts two shell scripts in a temporary folder and has the runner use them until the destructor
 * passes it nullopt.
 */
#include "support/magick_fakes.h"

#include <QFile>

FakeMagick::FakeMagick(const QString& identifyBody, const QString& convertBody)
{
    writeScript(identifyPath(), identifyBody);
    // The loop ends with the last argument in $last; PNG32:/tmp/a.png gives out=/tmp/a.png, and an
    // argument without a colon stays whole.
    writeScript(convertPath(), QStringLiteral("for a; do last=$a; done\nout=${last#*:}\n") + convertBody);
    zoravi::setMagickProgramsForTesting(zoravi::MagickPrograms { convertPath(), identifyPath(), false });
}

FakeMagick::~FakeMagick()
{
    zoravi::setMagickProgramsForTesting(std::nullopt);
}

QString FakeMagick::writeScript(const QString& path, const QString& body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(QByteArray("#!/bin/sh\n") + body.toUtf8() + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}
