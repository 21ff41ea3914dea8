// Stand-in "ImageMagick" programs for tests: small shell scripts that print a size, sleep, or write a chosen file,
// installed through the runner's test seam for the life of the object.
#pragma once

#include "imaging/magick_runner.h"

#include <QString>
#include <QTemporaryDir>

class FakeMagick {
public:
    // identifyBody and convertBody are shell script bodies; the convert script gets $out, the path after the coder
    // prefix ("PNG32:", "JPEG:", ...) of its last argument.
    FakeMagick(const QString& identifyBody, const QString& convertBody);
    ~FakeMagick();

    QString identifyPath() const { return m_folder.filePath("identify"); }
    QString convertPath() const { return m_folder.filePath("convert"); }
    static QString writeScript(const QString& path, const QString& body);

private:
    QTemporaryDir m_folder;
};
