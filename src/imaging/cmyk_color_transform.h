// Converts 8-bit CMYK pixels to 8-bit sRGB through the ICC profile embedded in a CMYK image (Little CMS), with a
// large direct-mapped colour cache in front: print files repeat a few ink combinations over millions of pixels.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace zoravi {

class CmykColorTransform {
public:
    static constexpr int cacheSlots = 1 << 20;
    static constexpr qsizetype maxProfileBytes = 4 * 1024 * 1024;

    // A transform from the profile to sRGB, or null (empty, oversized, unreadable or not a usable CMYK profile).
    static std::shared_ptr<CmykColorTransform> create(const QByteArray& iccProfile);

    ~CmykColorTransform();
    CmykColorTransform(const CmykColorTransform&) = delete;
    CmykColorTransform& operator=(const CmykColorTransform&) = delete;

    // Writes `count` RGB888 pixels for `count` CMYK pixels (bytes C, M, Y, K; read as little-endian words). Not
    // thread-safe: one caller at a time.
    void convert(const quint32* cmyk, uchar* rgb, int count);

    quint64 convertCalls() const { return m_convertCalls; }
    quint64 cacheHits() const { return m_cacheHits; }
    quint64 cacheMisses() const { return m_cacheMisses; }

private:
    struct Entry {
        quint32 key;
        quint32 value;  // R | G << 8 | B << 16, bit 24 set when valid
    };
    struct Miss {
        quint32 cmyk;
        qint32 index;
    };

    struct FreeDeleter {
        void operator()(Entry* entries) const;
    };

    CmykColorTransform();

    std::unique_ptr<Entry[], FreeDeleter> m_cache;  // calloc'ed: untouched slots cost no memory
    std::vector<Miss> m_misses;
    QByteArray m_pendingInput;
    QByteArray m_pendingOutput;
    quint64 m_convertCalls = 0;
    quint64 m_cacheHits = 0;
    quint64 m_cacheMisses = 0;
    void* m_context = nullptr;    // cmsContext
    void* m_transform = nullptr;  // cmsHTRANSFORM
};

}  // namespace zoravi
