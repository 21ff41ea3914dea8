// Pictures for material-library tests: continuous-tone photographs made in code, written as JPEG with the notes
// the library reads ("source_url" and "tags" as JPEG comments), and near-duplicates of them (rescaled, re-encoded
// at a lower quality, slightly brighter).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace zoravi::test {

// The same seed and size always give the same picture; different seeds give unrelated pictures.
QImage continuousTonePicture(quint32 seed, QSize size);
// A copy of the picture as someone would re-post it: scaled to scale, brightened a little, JPEG at quality 60.
QByteArray nearDuplicateJpeg(const QImage& picture, double scale);
// Writes the picture as a JPEG with its notes (empty notes are left out). Empty on success, else the reason.
QString writeMaterialPicture(const QString& path, const QImage& picture, const QString& sourceUrl = {},
                             const QString& tags = {});

}  // namespace zoravi::test
