// The image fingerprint the material library matches by: a 64-bit perceptual hash (the signs of the lowest 8 x 8
// frequencies of a 32 x 32 grey copy against their median), so re-encoded, rescaled or slightly edited copies of
// one picture lie a few bits apart and unrelated pictures about half of the bits apart.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace zoravi::service {

std::optional<quint64> perceptualHash(const QImage& image);
// Decodes only as much as the hash needs (the decoder scales while it reads); nullopt when nothing decodes.
std::optional<quint64> perceptualHashOfFile(const QString& path);
std::optional<quint64> perceptualHashOfBytes(const QByteArray& bytes);

int hashDistance(quint64 a, quint64 b);

}  // namespace zoravi::service
