// Converts 8-bit CMYK pixels to 8-bit sRGB through the ICC profile embedded in a CMYK image (Little CMS), with a
// large direct-mapped colour cache in front: print files repeat a few ink combinations over millions of pixels.
// Continuous tone (scans, photos) repeats almost none, so while the cache answers too few pixels it is left alone
// for a stretch of calls and the pixels go straight through the transform. The cache is not touched at all until
// the pixels show repeats in a small table first: every page of it that a lookup touches costs a page fault, and
// continuous tone would touch most of them for nothing. Twins share the Little CMS transform (its conversion is
// reentrant) and keep a colour cache each. The Little CMS transforms of the last few profiles are kept for the whole
// process: a designer opens file after file with the same profile, and building one costs more than opening a file.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <vector>

namespace zoravi {

class ExactCmykPipeline;

class CmykColorTransform {
public:
    // The colour cache of every transform made from now on holds 2^bits slots (default cacheSlotBits, at least
    // trialSlotBits): for programs that only ever convert small images, where mapping the full cache for every
    // image costs more than the conversion.
    static constexpr int cacheSlotBits = 20;
    static constexpr int cacheSlots = 1 << cacheSlotBits;
    static void setCacheSlotBits(int bits);
    static int currentCacheSlotBits();
    static constexpr qsizetype maxProfileBytes = 4 * 1024 * 1024;
    // Calls that skip the cache once its recent hit rate fell below 1/8; then one call probes it again.
    static constexpr int bypassCalls = 31;
    // Before the cache is first used, calls of at least this many pixels go straight through the transform while
    // fewer than a quarter of their pixels repeat one seen shortly before (twice the share below which the cache
    // steps aside, so that a few repeats by chance do not bring it in).
    static constexpr int trialPixels = 64;
    static constexpr int trialSlotBits = 12;
    static constexpr int trialSlots = 1 << trialSlotBits;
    // Pixels converted through Little CMS (by all twins) before its pipeline is rebuilt with tables: building
    // costs tens of milliseconds, which a thumbnail would not win back. The tables are built on a thread of their
    // own while the pixels go on through Little CMS.
    static constexpr quint64 tabulateAfterPixels = 1 << 16;
    // Little CMS transforms kept for profiles made earlier, the most recently asked for first; each may hold a few
    // megabytes of profile and tables.
    static constexpr int keptProfiles = 4;

    // A transform from the profile to sRGB, or null (empty, oversized, unreadable or not a usable CMYK profile).
    static std::shared_ptr<CmykColorTransform> create(const QByteArray& iccProfile);

    // The same conversion for another thread: the Little CMS transform is shared, the colour cache is the twin's
    // own. Null when the cache cannot be allocated.
    std::shared_ptr<CmykColorTransform> twin() const;

    ~CmykColorTransform();
    CmykColorTransform(const CmykColorTransform&) = delete;
    CmykColorTransform& operator=(const CmykColorTransform&) = delete;

    // Writes `count` RGB888 pixels for `count` CMYK pixels (bytes C, M, Y, K; read as little-endian words). Not
    // thread-safe: one caller at a time.
    void convert(const quint32* cmyk, uchar* rgb, int count);

    quint64 convertCalls() const { return m_convertCalls; }
    quint64 cacheHits() const { return m_cacheHits; }
    quint64 cacheMisses() const { return m_cacheMisses; }
    // Pixels converted without looking at the cache (counted among the misses too).
    quint64 bypassedPixels() const { return m_bypassedPixels; }
    // True once the conversion runs through the tabulated copy of the Little CMS pipeline (same results).
    bool tabulated() const;
    // Starts building the tables now rather than after tabulateAfterPixels pixels: for a renderer about to convert
    // many pixels, whose first ones should not go through Little CMS.
    void tabulateSoon();

private:
    struct Entry {
        quint32 key;
        quint32 value;  // R | G << 8 | B << 16, bit 24 set when valid
    };
    struct Miss {
        quint32 cmyk;
        qint32 index;
    };

    // Frees the colour cache: unmaps it (bytes > 0) or gives it back to the heap (bytes == 0).
    struct CacheDeleter {
        size_t mappedBytes;
        void operator()(Entry* entries) const;
    };
    // The Little CMS context and transform made from one profile (null when it gives none), shared by every transform
    // of that profile.
    struct LittleCms {
        ~LittleCms();
        void* context = nullptr;    // cmsContext
        void* transform = nullptr;  // cmsHTRANSFORM
        QByteArray profile;
        quint32 intent = 0;
        quint32 flags = 0;
    };
    // The Little CMS transform, and the tabulated pipeline once built; released with the last twin.
    struct Engine {
        ~Engine();
        std::shared_ptr<const LittleCms> cms;
        bool tabulatable = false;  // made with cmsFLAGS_NOOPTIMIZE, whose results the tables reproduce
        std::atomic<quint64> transformedPixels { 0 };
        std::atomic<bool> tabulating { false };
        std::atomic<const ExactCmykPipeline*> exact { nullptr };
        std::shared_ptr<const ExactCmykPipeline> exactOwner;
    };

    CmykColorTransform();
    // The kept transform for the profile and flags (`reused` set), or one made now and kept (also when Little CMS
    // made no transform of the profile); null when the profile does not open. `buildMs` gets the milliseconds spent opening the profile and making the
    // transform.
    static std::shared_ptr<const LittleCms> littleCmsFor(const QByteArray& iccProfile, quint32 flags, bool* reused,
                                                         qint64 buildMs[2]);
    void reportCacheSample(int batchPixels);
    // Little CMS's conversion of `count` pixels, from the tables once they are built.
    void transformPixels(const void* cmyk, void* rgb, int count);
    void startTabulating();
    // Whether at least a quarter of the pixels repeat one held in the trial table (which takes them in).
    bool repeatsEnough(const quint32* cmyk, int count);

    quint32 slotOf(quint32 key) const { return (key * 2654435761u) >> m_slotShift; }

    std::unique_ptr<Entry[], CacheDeleter> m_cache;  // large ones mapped: untouched slots cost no memory
    int m_slotShift = 32 - cacheSlotBits;
    std::vector<Miss> m_misses;
    QByteArray m_pendingInput;
    QByteArray m_pendingOutput;
    quint64 m_convertCalls = 0;
    quint64 m_cacheHits = 0;
    quint64 m_cacheMisses = 0;
    quint64 m_bypassedPixels = 0;
    double m_recentHitRate = 1.0;  // moving average over probing calls; optimistic until pixels say otherwise
    int m_bypassLeft = 0;
    bool m_cacheInUse = false;
    std::vector<quint64> m_trial;  // pixels seen before the cache is in use, bit 32 set when a slot holds one
    std::shared_ptr<Engine> m_engine;
};

}  // namespace zoravi
