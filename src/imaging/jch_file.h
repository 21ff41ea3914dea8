// Reader of JCH design files (an outside textile CAD maker's layered format): the embedded JPEG preview and a
// flattened composite of the layers drawn onto white. Read-only; errors are thrown inside as std::runtime_error
// with the user-facing text and caught at the entry points.
#pragma once

#include "imaging/preview.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

namespace zoravi {

class JchFile {
public:
    struct Block {
        quint32 start = 0;
        quint32 end = 0;
    };

    explicit JchFile(const QString& path);

    // Opens and checks the header and block table; allowLarge lifts the 256,000,000-pixel canvas limit.
    void open(bool allowLarge);
    // The embedded JPEG preview, reduced into the bound when larger (a negative side means no bound).
    QImage embeddedPreview(const QSize& bound);
    // The layers drawn bottom first onto white, at the canvas size or fitted into the bound.
    QImage composite(const QSize& bound);
    int dpi() const;
    void applyResolution(QImage& image) const;
    QSize canvasSize() const { return m_canvasSize; }

private:
    void parseHeader(bool allowLarge);
    QByteArray readBlock(qint64 offset, qint64 length);
    void drawLayer(const Block& block, QImage& image);
    static quint16 u16At(const QByteArray& bytes, qsizetype offset);
    static quint32 u32At(const QByteArray& bytes, qsizetype offset);

    QString m_path;
    QFile m_file;
    qint64 m_fileSize = 0;
    QByteArray m_header;
    QList<Block> m_blocks;
    QSize m_canvasSize { -1, -1 };
    int m_firstLayerBlock = 0;
};

// Throws std::runtime_error with the message (UTF-8) when the condition is false.
void jchRequire(bool condition, const char* message);
// Throws "JCH 读取已取消" when the current thread has been asked to stop.
void jchThrowIfCancelled();

// Embedded preview, else composite, fitted into the size; null on any failure.
QImage jchThumbnail(const QString& path, const QSize& size);

// Composite, else embedded preview, within the bound; the error text ends with "；原文件未改动。".
Preview jchPreview(const QString& path, const QSize& bound);

}  // namespace zoravi
