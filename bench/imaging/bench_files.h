// Inputs shared by the imaging benchmarks: made once per run in a temporary folder, big but cheap to write.
#pragma once

#include <QFile>
#include <QString>

#include <cstdint>

namespace zoravi::bench {

// Blocks of a few ink combinations or colours, the way print files repeat them: long runs compress well.
inline void fillSwatches(int y, uint8_t* row, qsizetype size, int samples)
{
    for (qsizetype i = 0; i < size; ++i) {
        const qsizetype x = i / samples;
        row[i] = uint8_t(((x / 400 + y / 300) % 7) * 37 + (i % samples) * 50);
    }
}

}  // namespace zoravi::bench
