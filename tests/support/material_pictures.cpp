#include "support/material_pictures.h"

#include "support/continuous_tone.h"

#include <QBuffer>
#include <QImageWriter>

#include <algorithm>

namespace zoravi::test {

QImage continuousTonePicture(quint32 seed, QSize size)
{
    // A window of a large scene, at a place the seed chooses, reduced four times: the scene's shapes are
    // hundreds of pixels wide, so a reduced window holds several of them.
    const QSize window = size * 4;
    const int left = int((seed * 389u) % 2000u);
    const int top = int((seed * 577u) % 1500u);
    QImage scene(window, QImage::Format_RGB888);
    for (int y = 0; y < window.height(); ++y)
        fillContinuousToneSpan(top + y, scene.scanLine(y), left + window.width(), left, window.width(), 3, seed);
    return scene.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QByteArray nearDuplicateJpeg(const QImage& picture, double scale)
{
    QImage copy = picture.scaled(picture.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                      .convertToFormat(QImage::Format_RGB888);
    for (int y = 0; y < copy.height(); ++y) {
        uchar* line = copy.scanLine(y);
        for (int x = 0; x < copy.width() * 3; ++x)
            line[x] = uchar(std::min(255, line[x] + 6));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    copy.save(&buffer, "JPEG", 60);
    return bytes;
}

QString writeMaterialPicture(const QString& path, const QImage& picture, const QString& sourceUrl, const QString& tags)
{
    QImageWriter writer(path, "jpeg");
    writer.setQuality(90);
    if (!sourceUrl.isEmpty())
        writer.setText(QStringLiteral("source_url"), sourceUrl);
    if (!tags.isEmpty())
        writer.setText(QStringLiteral("tags"), tags);
    return writer.write(picture) ? QString() : writer.errorString();
}

}  // namespace zoravi::test
