#include "imaging/cmyk_color_transform.h"

#include "diagnostics/diagnostics.h"
#include "imaging/exact_cmyk_pipeline.h"

#include <QElapsedTimer>
#include <QJsonObject>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <lcms2.h>
#include <sys/mman.h>

namespace zoravi {
namespace {

constexpr cmsUInt32Number defaultTransformFlags = cmsFLAGS_NOOPTIMIZE;
constexpr quint32 validBit = 1u << 24;

void silentCmykLogHandler(cmsContext, cmsUInt32Number, const char*) {}

cmsUInt32Number transformFlags()
{
    bool ok = false;
    const int flags = qEnvironmentVariableIntValue("ZORAVI_LCMS_FLAGS", &ok);
    return ok ? cmsUInt32Number(flags) : defaultTransformFlags;
}

std::atomic<int> slotBitsSetting { CmykColorTransform::cacheSlotBits };

// Colour caches up to this size come from the heap, larger ones are mapped.
constexpr size_t maxHeapCacheBytes = 64 * 1024;

inline quint32 trialSlotOf(quint32 key)
{
    return (key * 2654435761u) >> (32 - CmykColorTransform::trialSlotBits);
}

}  // namespace

void CmykColorTransform::setCacheSlotBits(int bits)
{
    slotBitsSetting.store(std::clamp(bits, trialSlotBits, cacheSlotBits));
}

int CmykColorTransform::currentCacheSlotBits()
{
    return slotBitsSetting.load();
}

void CmykColorTransform::CacheDeleter::operator()(Entry* entries) const
{
    if (mappedBytes > 0)
        ::munmap(entries, mappedBytes);
    else
        std::free(entries);
}

// Large caches are mapped rather than calloc'ed: once a block this size has been freed, malloc serves the next one
// from its heap and zeroes all of it, faulting in every page the cache would mostly never touch. Small ones come from
// the heap: zeroing a few pages costs less than mapping them and, once the transform is done with, unmapping them
// (which stops every thread of the process to flush its address translations).
CmykColorTransform::CmykColorTransform() : m_cache(nullptr, CacheDeleter { 0 })
{
    const int bits = slotBitsSetting.load();
    const size_t bytes = (size_t(1) << bits) * sizeof(Entry);
    if (bytes <= maxHeapCacheBytes) {
        if (void* entries = std::calloc(size_t(1) << bits, sizeof(Entry))) {
            m_cache = std::unique_ptr<Entry[], CacheDeleter>(static_cast<Entry*>(entries), CacheDeleter { 0 });
            m_slotShift = 32 - bits;
        }
        return;
    }
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages != MAP_FAILED) {
        m_cache = std::unique_ptr<Entry[], CacheDeleter>(static_cast<Entry*>(pages), CacheDeleter { bytes });
        m_slotShift = 32 - bits;
    }
}

CmykColorTransform::~CmykColorTransform() = default;

CmykColorTransform::LittleCms::~LittleCms()
{
    if (transform)
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform));
    if (context)
        cmsDeleteContext(static_cast<cmsContext>(context));
}

CmykColorTransform::Engine::~Engine()
{
    exactOwner.reset();
}

std::shared_ptr<CmykColorTransform> CmykColorTransform::twin() const
{
    std::shared_ptr<CmykColorTransform> other(new CmykColorTransform);
    if (!other->m_cache)
        return nullptr;
    other->m_engine = m_engine;
    return other;
}

std::shared_ptr<const CmykColorTransform::LittleCms> CmykColorTransform::littleCmsFor(const QByteArray& iccProfile,
                                                                                     quint32 flags, bool* reused,
                                                                                     qint64 buildMs[2])
{
    static std::mutex mutex;
    static std::deque<std::shared_ptr<const LittleCms>> kept;  // the most recently asked for first
    const auto find = [&]() -> std::shared_ptr<const LittleCms> {
        const auto at = std::find_if(kept.begin(), kept.end(), [&](const std::shared_ptr<const LittleCms>& cms) {
            return cms->flags == flags && cms->profile == iccProfile;
        });
        if (at == kept.end())
            return nullptr;
        std::shared_ptr<const LittleCms> found = *at;
        kept.erase(at);
        kept.push_front(found);
        return found;
    };
    {
        const std::lock_guard lock(mutex);
        if (std::shared_ptr<const LittleCms> found = find()) {
            *reused = true;
            return found;
        }
    }
    *reused = false;

    // Made outside the lock: other profiles are not held up by this one.
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (!context)
        return nullptr;
    auto made = std::make_shared<LittleCms>();
    made->context = context;
    made->flags = flags;
    made->profile = iccProfile;
    cmsSetLogErrorHandlerTHR(context, silentCmykLogHandler);

    QElapsedTimer timer;
    timer.start();
    cmsHPROFILE profile = cmsOpenProfileFromMemTHR(context, iccProfile.constData(), cmsUInt32Number(iccProfile.size()));
    buildMs[0] = timer.elapsed();
    if (!profile)
        return nullptr;
    const cmsUInt32Number intent = cmsGetHeaderRenderingIntent(profile);
    // Kept as a number: the header may hold any 32-bit value, and most of them are no value of the enum.
    const cmsUInt32Number space = cmsGetColorSpace(profile);
    if (intent <= 3 && space == cmsSigCmykData && cmsIsIntentSupported(profile, intent, LCMS_USED_AS_INPUT)) {
        if (cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context)) {
            timer.restart();
            made->transform = cmsCreateTransformTHR(context, profile, TYPE_CMYK_8, srgb, TYPE_RGB_8, intent, flags);
            made->intent = intent;
            buildMs[1] = timer.elapsed();
            cmsCloseProfile(srgb);
        }
    }
    cmsCloseProfile(profile);

    // A profile that gives no transform is kept too: the same file is opened again and again (preview, canvas,
    // thumbnails), and a hostile profile can take seconds to be refused.
    const std::lock_guard lock(mutex);
    // Another thread may have made the same one meanwhile: all twins of a profile should share one.
    if (std::shared_ptr<const LittleCms> found = find())
        return found;
    kept.push_front(made);
    if (kept.size() > size_t(keptProfiles))
        kept.pop_back();
    return made;
}

std::shared_ptr<CmykColorTransform> CmykColorTransform::create(const QByteArray& iccProfile)
{
    if (iccProfile.isEmpty() || iccProfile.size() > maxProfileBytes)
        return nullptr;
    std::shared_ptr<CmykColorTransform> transform(new CmykColorTransform);
    if (!transform->m_cache)
        return nullptr;
    const cmsUInt32Number flags = transformFlags();
    bool reused = false;
    qint64 buildMs[2] = { 0, 0 };
    std::shared_ptr<const LittleCms> cms = littleCmsFor(iccProfile, flags, &reused, buildMs);
    if (!cms)
        return nullptr;
    const bool ready = cms->transform != nullptr;

    debugEvent(QStringLiteral("A"), QStringLiteral("cmyk_color_transform:create"),
               QStringLiteral("ICC profile and transform initialization"),
               QJsonObject { { QStringLiteral("profileBytes"), iccProfile.size() },
                             { QStringLiteral("profileOpenMs"), buildMs[0] },
                             { QStringLiteral("transformCreateMs"), buildMs[1] },
                             { QStringLiteral("transformFlags"), qint64(flags) },
                             { QStringLiteral("transformReused"), reused },
                             { QStringLiteral("transformReady"), ready } });
    if (!ready)
        return nullptr;
    auto engine = std::make_shared<Engine>();
    engine->cms = std::move(cms);
    engine->tabulatable = flags == cmsFLAGS_NOOPTIMIZE;
    transform->m_engine = std::move(engine);
    return transform;
}

void CmykColorTransform::convert(const quint32* cmyk, uchar* rgb, int count)
{
    if (count <= 0)
        return;
    ++m_convertCalls;
    if (!m_cacheInUse) {
        if (count >= trialPixels && !repeatsEnough(cmyk, count)) {
            m_cacheMisses += quint64(count);
            m_bypassedPixels += quint64(count);
            transformPixels(cmyk, rgb, count);
            reportCacheSample(count);
            return;
        }
        m_cacheInUse = true;
        m_trial = {};
    }
    if (m_bypassLeft > 0) {
        // Probing a cache that misses costs a scattered memory access per pixel and buys nothing.
        --m_bypassLeft;
        m_cacheMisses += quint64(count);
        m_bypassedPixels += quint64(count);
        transformPixels(cmyk, rgb, count);
        reportCacheSample(count);
        return;
    }
    const quint64 hitsBefore = m_cacheHits;
    m_misses.clear();
    m_misses.reserve(size_t(count));
    m_pendingInput.resize(qsizetype(count) * 4);
    m_pendingOutput.resize(qsizetype(count) * 3);

    char* pending = m_pendingInput.data();
    for (int i = 0; i < count; ++i) {
        const quint32 key = cmyk[i];
        const Entry& entry = m_cache[slotOf(key)];
        if ((entry.value & validBit) && entry.key == key) {
            ++m_cacheHits;
            uchar* out = rgb + 3 * qsizetype(i);
            out[0] = uchar(entry.value);
            out[1] = uchar(entry.value >> 8);
            out[2] = uchar(entry.value >> 16);
        } else {
            ++m_cacheMisses;
            std::memcpy(pending + 4 * m_misses.size(), &key, 4);
            m_misses.push_back({ key, qint32(i) });
        }
    }

    if (!m_misses.empty()) {
        transformPixels(m_pendingInput.constData(), m_pendingOutput.data(), int(m_misses.size()));
        const uchar* results = reinterpret_cast<const uchar*>(m_pendingOutput.constData());
        for (size_t m = 0; m < m_misses.size(); ++m) {
            const uchar* result = results + 3 * m;
            std::memcpy(rgb + 3 * qsizetype(m_misses[m].index), result, 3);
            m_cache[slotOf(m_misses[m].cmyk)] =
                Entry { m_misses[m].cmyk, quint32(result[0]) | quint32(result[1]) << 8 | quint32(result[2]) << 16 | validBit };
        }
    }

    m_recentHitRate = 0.75 * m_recentHitRate + 0.25 * double(m_cacheHits - hitsBefore) / count;
    if (m_recentHitRate < 0.125)
        m_bypassLeft = bypassCalls;
    reportCacheSample(int(m_misses.size()));
}

bool CmykColorTransform::tabulated() const
{
    return m_engine->exact.load() != nullptr;
}

void CmykColorTransform::transformPixels(const void* cmyk, void* rgb, int count)
{
    Engine& engine = *m_engine;
    if (const ExactCmykPipeline* exact = engine.exact.load(std::memory_order_acquire)) {
        exact->convert(static_cast<const quint32*>(cmyk), static_cast<uchar*>(rgb), count);
        return;
    }
    cmsDoTransform(static_cast<cmsHTRANSFORM>(engine.cms->transform), cmyk, rgb, cmsUInt32Number(count));
    if (engine.tabulatable && !engine.tabulating.load(std::memory_order_relaxed)
        && engine.transformedPixels.fetch_add(quint64(count)) + quint64(count) >= tabulateAfterPixels)
        startTabulating();
}

void CmykColorTransform::tabulateSoon()
{
    if (m_engine->tabulatable && !m_engine->tabulating.load(std::memory_order_relaxed))
        startTabulating();
}

void CmykColorTransform::startTabulating()
{
    Engine& engine = *m_engine;
    if (engine.tabulating.exchange(true))
        return;
    // Built on the builder's thread: every twin goes on through Little CMS meanwhile, and a render worker stays
    // free to see its cancel flag.
    ExactCmykPipeline::buildInBackground(engine.cms->profile, engine.cms->intent, engine.cms->transform,
                                         [keep = m_engine](std::shared_ptr<const ExactCmykPipeline> made) {
                                             keep->exactOwner = std::move(made);
                                             keep->exact.store(keep->exactOwner.get(), std::memory_order_release);
                                         });
}

bool CmykColorTransform::repeatsEnough(const quint32* cmyk, int count)
{
    if (m_trial.empty())
        m_trial.assign(trialSlots, 0);
    int repeats = 0;
    for (int i = 0; i < count; ++i) {
        const quint64 seen = quint64(cmyk[i]) | quint64(1) << 32;
        quint64& slot = m_trial[trialSlotOf(cmyk[i])];
        if (slot == seen)
            ++repeats;
        else
            slot = seen;
    }
    return qint64(repeats) * 4 >= count;
}

void CmykColorTransform::reportCacheSample(int batchPixels)
{
    if (m_convertCalls % 1024 == 0) {
        debugEvent(QStringLiteral("E"), QStringLiteral("cmyk_color_transform:convert"),
                   QStringLiteral("ICC color-cache sample"),
                   QJsonObject { { QStringLiteral("convertRows"), qint64(m_convertCalls) },
                                 { QStringLiteral("cacheHits"), qint64(m_cacheHits) },
                                 { QStringLiteral("cacheMisses"), qint64(m_cacheMisses) },
                                 { QStringLiteral("batchPixels"), qint64(batchPixels) } });
    }
}

}  // namespace zoravi
