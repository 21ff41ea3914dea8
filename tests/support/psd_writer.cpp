#include "support/psd_writer.h"

#include <QFile>

namespace zoravi::test {
namespace {

QByteArray be(quint64 value, int bytes)
{
    QByteArray data;
    for (int i = bytes - 1; i >= 0; --i)
        data.append(char((value >> (8 * i)) & 0xff));
    return data;
}

}  // namespace

QByteArray psdResourceBlock(const PsdResource& resource)
{
    QByteArray block = QByteArray("8BIM") + be(resource.id, 2);
    block.append(char(resource.name.size())).append(resource.name);
    if ((1 + resource.name.size()) % 2)
        block.append('\0');
    block.append(be(quint64(resource.data.size()), 4)).append(resource.data);
    if (resource.data.size() % 2)
        block.append('\0');
    return block;
}

QByteArray psdThumbnailData(const QByteArray& jpeg, int width, int height, int format)
{
    const int rowBytes = (width * 24 + 31) / 32 * 4;
    return be(quint64(format), 4) + be(quint64(width), 4) + be(quint64(height), 4) + be(quint64(rowBytes), 4)
        + be(quint64(rowBytes) * quint64(height), 4) + be(quint64(jpeg.size()), 4) + be(24, 2) + be(1, 2) + jpeg;
}

QString writePsd(const QString& path, const PsdFixture& f, const PsdPixelFiller& fill)
{
    QByteArray head = QByteArray("8BPS") + be(quint64(f.version), 2) + QByteArray(6, '\0') + be(quint64(f.channels), 2)
        + be(quint64(f.height), 4) + be(quint64(f.width), 4) + be(8, 2) + be(quint64(f.mode), 2);
    head.append(be(quint64(f.colorModeData.size()), 4)).append(f.colorModeData);
    QByteArray resources;
    for (const PsdResource& resource : f.resources)
        resources.append(psdResourceBlock(resource));
    head.append(be(quint64(resources.size()), 4)).append(resources);
    head.append(QByteArray(f.version == 2 ? 8 : 4, '\0'));  // no layers
    head.append(be(0, 2));                                  // raw image data

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(head) != head.size())
        return QStringLiteral("cannot write %1").arg(path);
    const qint64 pixelBytes = qint64(f.width) * f.height * f.channels;
    if (f.sparsePixels || !fill)
        return file.resize(head.size() + pixelBytes) ? QString() : QStringLiteral("cannot size %1").arg(path);
    QByteArray row(f.width, '\0');
    for (int channel = 0; channel < f.channels; ++channel) {
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x)
                row[x] = char(fill(x, y, channel));
            if (file.write(row) != row.size())
                return QStringLiteral("cannot write %1").arg(path);
        }
    }
    return {};
}

}  // namespace zoravi::test
