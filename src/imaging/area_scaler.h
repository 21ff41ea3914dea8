// Streaming area-average (box) scaler for RGBA8888 rows: source rows go in top to bottom, finished output rows
// are written into the target image as soon as their last source row arrived. Memory: one row of sums.
#pragma once

#include <QImage>
#include <QSize>

#include <vector>

namespace zoravi {

class AreaScaler {
public:
    enum class Alpha { Opaque, Straight, Premultiplied };

    // target must be RGBA8888 of the output size; rows are averaged with alpha weighting unless Opaque.
    AreaScaler(const QSize& sourceSize, QImage* target, Alpha alpha);

    // Feeds the next source row (sourceSize.width() RGBA pixels). Returns the number of finished output rows.
    int addRow(const uchar* rgba);

    int finishedRows() const { return m_nextRow; }

private:
    qint64 rowStart(int r) const;
    qint64 rowEnd(int r) const;
    void accumulate(const uchar* rgba);
    void emitRow(int r);

    QSize m_source;
    QImage* m_target;
    Alpha m_alpha;
    int m_sourceRow = 0;
    int m_nextRow = 0;
    std::vector<int> m_columnStart;
    std::vector<int> m_columnEnd;
    std::vector<quint64> m_sums;  // per output column: R, G, B, A (alpha-weighted colours unless opaque)
};

}  // namespace zoravi
