/*
 * Draws a PNG picture from a user id and serves it without sign-in. The route accepts names such
 * as 42.png, turns the digits into the id and passes it to defaultAvatarPng(), which takes the
 * colours and the pattern from a SHA-256 hash of the id. Nothing is stored or looked up, so each
 * accepted id gets a picture, drawn anew on every request.
 */
#include "service/routes/avatar_routes.h"

#include "service/routes/service_context.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include "service/http/http_router.h"
#include <QImage>
#include <QRegularExpression>

namespace zoravi::service {
namespace {

using Method = RouteRequest::Method;
using Status = RouteStatus;

constexpr int Cells = 5;
constexpr int CellPixels = 20;
constexpr int MarginPixels = 14;
// 5 * 20 + 2 * 14 gives 128 pixels a side.
constexpr int AvatarSide = Cells * CellPixels + 2 * MarginPixels;

RouteResponse avatarNotFound()
{
    RouteResponse response(QByteArray("text/plain"), QByteArray("Not Found"), Status::NotFound);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

}  // namespace

QByteArray defaultAvatarPng(qint64 userId)
{
    const QByteArray hash = QCryptographicHash::hash("zoravi-avatar:" + QByteArray::number(userId),
                                                     QCryptographicHash::Sha256);
    // The cast keeps bytes from 0x80 up positive where char is signed; a negative one would give
    // an invalid hue.
    const auto byte = [&hash](int i) { return quint8(hash.at(i)); };
    // The hue is scaled to 0..359 (byte 128 gives 128 * 359 / 255 = 180); saturation stays within
    // 140..219 and value within 150..219, dark enough to stand out from the pale paper.
    const QColor ink = QColor::fromHsv(byte(0) * 359 / 255, 140 + byte(1) % 80, 150 + byte(2) % 70);
    const QColor paper = QColor::fromHsv(ink.hue(), 24, 246);

    QImage image(AvatarSide, AvatarSide, QImage::Format_RGB32);
    image.fill(paper);
    // Three columns decide, mirrored onto five: the pattern reads as a figure rather than noise.
    for (int row = 0; row < Cells; ++row) {
        for (int column = 0; column < 3; ++column) {
            // Bytes 0 to 2 chose the colour, so the 15 cells use bytes 3 to 17 of the 32. An even
            // byte leaves its cell and the mirrored one blank.
            if ((byte(3 + row * 3 + column) & 1) == 0)
                continue;
            // Column 0 also paints column 4 and column 1 paints column 3; column 2 is its own
            // mirror.
            for (const int x : { column, Cells - 1 - column }) {
                const int left = MarginPixels + x * CellPixels;
                const int top = MarginPixels + row * CellPixels;
                for (int y = top; y < top + CellPixels; ++y) {
                    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                    std::fill(line + left, line + left + CellPixels, ink.rgb());
                }
            }
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

void addAvatarRoutes(const ServiceContext& context)
{
    // Public like avatars anywhere; the picture depends on the id alone, so it tells nothing about who exists.
    context.server.route("/api/avatars/<arg>", Method::Get, [](const QString& name) {
        // At most 18 digits are allowed, so toLongLong() cannot overflow, and without leading
        // zeros each id has just one path.
        static const QRegularExpression pattern(
            QRegularExpression::anchoredPattern(QStringLiteral("([1-9][0-9]{0,17})\\.png")));
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch())
            return avatarNotFound();
        RouteResponse response(QByteArray("image/png"), defaultAvatarPng(match.captured(1).toLongLong()));
        response.setHeader("Cache-Control", "private, max-age=3600");
        response.setHeader("X-Content-Type-Options", "nosniff");
        return response;
    });
}

}  // namespace zoravi::service
