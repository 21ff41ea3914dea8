#include "imaging/exact_cmyk_pipeline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <lcms2_plugin.h>

namespace zoravi {
namespace {

constexpr cmsStageSignature tableStageType = cmsStageSignature(0x7a746162);  // 'ztab'
constexpr int maxChannels = 4;

void silentLogHandler(cmsContext, cmsUInt32Number, const char*) {}

// Little CMS's last step of every 16-bit transform to 8-bit output.
inline uchar from16To8(cmsUInt16Number value)
{
    return uchar(((quint32(value) * 65281u + 8388608u) >> 24) & 0xffu);
}

// What Little CMS hands the first stage for an 8-bit code, and every stage behind a 16-bit table for its codes.
inline float floatOf16(quint32 value)
{
    return float(value) / 65535.0f;
}

// ---- capturing the pipeline ---------------------------------------------------------------------------------------

// An optimisation "plug-in" that takes a copy of the pipeline and leaves it as it is. It runs where
// cmsFLAGS_NOOPTIMIZE would stop optimising (after identities are removed), so the copy is the pipeline that a
// transform with that flag evaluates.
struct CaptureSlot {
    cmsPipeline* pipeline = nullptr;
};

cmsBool capturePipeline(cmsPipeline** pipeline, cmsUInt32Number, cmsUInt32Number*, cmsUInt32Number*, cmsUInt32Number*)
{
    auto* slot = static_cast<CaptureSlot*>(cmsGetContextUserData(cmsGetPipelineContextID(*pipeline)));
    if (slot && !slot->pipeline)
        slot->pipeline = cmsPipelineDup(*pipeline);
    return TRUE;
}

cmsPluginOptimization capturePlugin = { { cmsPluginMagicNumber, 2060, cmsPluginOptimizationSig, nullptr },
                                        capturePipeline };

// ---- stage shapes -------------------------------------------------------------------------------------------------

// Output channel i depends on input channel i alone: tone curves, and matrices without cross terms.
bool isPerChannel(const cmsStage* stage)
{
    const cmsStageSignature type = cmsStageType(stage);
    const cmsUInt32Number in = cmsStageInputChannels(stage);
    if (in != cmsStageOutputChannels(stage) || in > maxChannels)
        return false;
    if (type == cmsSigCurveSetElemType)
        return true;
    if (type != cmsSigMatrixElemType)
        return false;
    const auto* matrix = static_cast<const _cmsStageMatrixData*>(cmsStageData(stage));
    for (cmsUInt32Number i = 0; i < in; ++i) {
        for (cmsUInt32Number j = 0; j < in; ++j) {
            if (i != j && matrix->Double[i * in + j] != 0.0)
                return false;
        }
    }
    return true;
}

bool isSixteenBitTable(const cmsStage* stage)
{
    return cmsStageType(stage) == cmsSigCLutElemType
        && !static_cast<const _cmsStageCLutData*>(cmsStageData(stage))->HasFloatValues;
}

// A pipeline of copies of stages [first, end).
cmsPipeline* pipelineOf(cmsContext context, const std::vector<cmsStage*>& stages, size_t first, size_t end)
{
    cmsPipeline* pipeline =
        cmsPipelineAlloc(context, cmsStageInputChannels(stages[first]), cmsStageOutputChannels(stages[end - 1]));
    if (!pipeline)
        return nullptr;
    for (size_t i = first; i < end; ++i) {
        cmsStage* copy = cmsStageDup(stages[i]);
        if (!copy || !cmsPipelineInsertStage(pipeline, cmsAT_END, copy)) {
            if (copy)
                cmsStageFree(copy);
            cmsPipelineFree(pipeline);
            return nullptr;
        }
    }
    return pipeline;
}

// ---- the sRGB output curves ---------------------------------------------------------------------------------------

// Every float in order: negative values below positive ones, each sign's magnitudes in bit order.
qint64 orderOf(float value)
{
    const quint32 bits = std::bit_cast<quint32>(value);
    return (bits & 0x80000000u) ? -qint64(bits & 0x7fffffffu) : qint64(bits);
}

float floatOfOrder(qint64 order)
{
    return order < 0 ? std::bit_cast<float>(quint32(-order) | 0x80000000u) : std::bit_cast<float>(quint32(order));
}

// A stage that puts one value on every channel, whatever it is given: how a value reaches the curve under test.
void emitValue(const cmsFloat32Number*, cmsFloat32Number out[], const cmsStage* stage)
{
    const float value = *static_cast<const float*>(cmsStageData(stage));
    for (int c = 0; c < maxChannels; ++c)
        out[c] = value;
}

// The inverse sRGB tone curve as the closing stage of a transform to Little CMS's sRGB profile evaluates it (type
// -4: a linear segment, then a power), followed by Little CMS's quantisation to 16 and then 8 bits.
struct SrgbOutputProbe {
    cmsContext context = nullptr;
    cmsPipeline* pipeline = nullptr;
    float value = 0;
    int parametricType = 0;
    std::array<double, 5> parameters {};

    SrgbOutputProbe()
    {
        context = cmsCreateContext(nullptr, nullptr);
        if (!context)
            return;
        cmsSetLogErrorHandlerTHR(context, silentLogHandler);
        cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context);
        if (!srgb)
            return;
        const auto* forward = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, cmsSigRedTRCTag));
        cmsToneCurve* inverse = forward ? cmsReverseToneCurve(forward) : nullptr;
        cmsCloseProfile(srgb);
        if (!inverse)
            return;
        parametricType = cmsGetToneCurveParametricType(inverse);
        if (const cmsFloat64Number* params = cmsGetToneCurveParams(inverse))
            std::copy_n(params, parameters.size(), parameters.begin());
        cmsToneCurve* curves[1] = { inverse };
        cmsStage* curveStage = cmsStageAllocToneCurves(context, 1, curves);
        cmsFreeToneCurve(inverse);
        cmsStage* emitter =
            _cmsStageAllocPlaceholder(context, tableStageType, 1, 1, emitValue, nullptr, nullptr, &value);
        cmsPipeline* made = cmsPipelineAlloc(context, 1, 1);
        const bool emitterIn = made && emitter && cmsPipelineInsertStage(made, cmsAT_END, emitter);
        if (!emitterIn && emitter)
            cmsStageFree(emitter);
        const bool curveIn = emitterIn && curveStage && cmsPipelineInsertStage(made, cmsAT_END, curveStage);
        if (!curveIn && curveStage)
            cmsStageFree(curveStage);
        if (curveIn)
            pipeline = made;
        else if (made)
            cmsPipelineFree(made);
    }

    ~SrgbOutputProbe()
    {
        if (pipeline)
            cmsPipelineFree(pipeline);
        if (context)
            cmsDeleteContext(context);
    }

    SrgbOutputProbe(const SrgbOutputProbe&) = delete;
    SrgbOutputProbe& operator=(const SrgbOutputProbe&) = delete;

    int code(float input)
    {
        if (!pipeline)
            return -1;
        value = input;
        const cmsUInt16Number in[maxChannels] = {};
        cmsUInt16Number out[maxChannels] = {};
        cmsPipelineEval16(in, out, pipeline);
        return from16To8(out[0]);
    }
};

// The 8-bit code of the sRGB output curve read from thresholds: thresholds[k] is the least input giving at least
// code k.
//
// Why this reproduces Little CMS exactly: the code is a non-decreasing function of the input. Below the break point
// the curve is one correctly rounded division. Above it, consecutive floats differ by at least 2^-24 relatively and
// pow(x, 1/2.4) moves them apart by more than 2^-26, far beyond pow's error of less than one double ulp, so the
// computed powers rise strictly; the subtraction, division, narrowing to float and the 16 and 8-bit quantisations
// that follow never reverse an order. The break point itself is checked here; the tests compare both ways of
// computing the code on every float from 2^-16 to 2.
struct SrgbOutputCurve {
    bool ready = false;
    int parametricType = 0;
    std::array<double, 5> parameters {};
    std::array<float, 256> thresholds {};

    SrgbOutputCurve()
    {
        SrgbOutputProbe probe;
        parametricType = probe.parametricType;
        parameters = probe.parameters;
        if (parametricType != -4)
            return;
        const qint64 low = orderOf(-2.0f);
        const qint64 high = orderOf(4.0f);
        if (probe.code(floatOfOrder(low)) != 0 || probe.code(floatOfOrder(high)) != 255)
            return;
        thresholds[0] = -std::numeric_limits<float>::infinity();
        qint64 from = low;
        for (int k = 1; k <= 255; ++k) {
            qint64 below = from;  // code(below) < k
            qint64 above = high;  // code(above) >= k
            while (above - below > 1) {
                const qint64 middle = below + (above - below) / 2;
                if (probe.code(floatOfOrder(middle)) >= k)
                    above = middle;
                else
                    below = middle;
            }
            thresholds[size_t(k)] = floatOfOrder(above);
            from = below;
        }
        if (!makeBuckets())
            return;
        // Little CMS evaluates the curve only up to its segment's end (1e22) and gives 0 beyond: find that cliff.
        cliffBits = 0x7f800000u;  // infinity
        if (probe.code(std::numeric_limits<float>::max()) != 255) {
            quint32 below = std::bit_cast<quint32>(4.0f);  // code 255
            quint32 above = std::bit_cast<quint32>(std::numeric_limits<float>::max());
            while (above - below > 1) {
                const quint32 middle = below + (above - below) / 2;
                if (probe.code(std::bit_cast<float>(middle)) == 255)
                    below = middle;
                else
                    above = middle;
            }
            cliffBits = above;
            if (probe.code(std::bit_cast<float>(above)) != 0)
                return;
        }
        // Around the break between the linear and the power segment.
        const float at = float(std::pow(parameters[1] * parameters[4] + parameters[2], parameters[0]));
        for (qint64 order = orderOf(at) - 64; order <= orderOf(at) + 64; ++order) {
            if (probe.code(floatOfOrder(order)) != codeByThresholds(floatOfOrder(order)))
                return;
        }
        ready = true;
    }

    int searchThresholds(float value) const
    {
        int k = 0;
        for (int step = 128; step > 0; step >>= 1) {
            if (thresholds[size_t(k + step)] <= value)
                k += step;
        }
        return k;
    }

    // Between the first and the last threshold, floats are cut into buckets of 2^bucketShift consecutive values,
    // each holding at most one threshold (checked when they are made): a bucket's first code and one comparison.
    static constexpr int bucketShift = 11;
    quint32 firstBits = 0;
    quint32 lastBits = 0;
    quint32 cliffBits = 0;  // from here on (and infinity) the code is 0 again
    std::vector<quint8> buckets;

    bool makeBuckets()
    {
        if (!(thresholds[1] > 0.0f))
            return false;
        firstBits = std::bit_cast<quint32>(thresholds[1]);
        lastBits = std::bit_cast<quint32>(thresholds[255]);
        const size_t count = size_t((lastBits - firstBits) >> bucketShift) + 1;
        buckets.resize(count);
        for (size_t b = 0; b < count; ++b) {
            const quint32 start = firstBits + quint32(b << bucketShift);
            const quint32 end = b + 1 < count ? start + (1u << bucketShift) - 1 : lastBits;
            const int first = searchThresholds(std::bit_cast<float>(start));
            if (searchThresholds(std::bit_cast<float>(end)) > first + 1)
                return false;
            buckets[b] = quint8(first);
        }
        return true;
    }

    int codeByThresholds(float value) const
    {
        const quint32 bits = std::bit_cast<quint32>(value);
        // Negative values have the sign bit set and sort above every positive one as unsigned numbers.
        if (bits < firstBits || bits >= 0x80000000u)
            return 0;
        if (bits >= lastBits)
            return bits >= cliffBits ? 0 : 255;
        const int k = buckets[size_t((bits - firstBits) >> bucketShift)];
        return k + int(thresholds[size_t(k) + 1] <= value);
    }

    bool matches(const cmsToneCurve* curve) const
    {
        if (!ready || cmsGetToneCurveParametricType(curve) != parametricType)
            return false;
        const cmsFloat64Number* params = cmsGetToneCurveParams(curve);
        return params && std::equal(parameters.begin(), parameters.end(), params);
    }
};

SrgbOutputCurve& srgbOutputCurve()
{
    static SrgbOutputCurve curve;
    return curve;
}

}  // namespace

struct ExactCmykPipeline::Tables {
    std::array<std::array<float, 256>, maxChannels> input {};
    std::array<std::vector<float>, maxChannels> table;  // 65,536 entries per channel
    std::array<float, 256> levels {};                    // what makes Little CMS write code k
    const void* output = nullptr;  // the SrgbOutputCurve
};

namespace {

void evalInputTables(const cmsFloat32Number in[], cmsFloat32Number out[], const cmsStage* stage)
{
    const auto* tables = static_cast<const ExactCmykPipeline::Tables*>(cmsStageData(stage));
    const cmsUInt32Number channels = cmsStageOutputChannels(stage);
    for (cmsUInt32Number c = 0; c < channels; ++c) {
        const int code = std::clamp(int(in[c] * 255.0f + 0.5f), 0, 255);
        out[c] = tables->input[c][size_t(code)];
    }
}

void evalTableTables(const cmsFloat32Number in[], cmsFloat32Number out[], const cmsStage* stage)
{
    const auto* tables = static_cast<const ExactCmykPipeline::Tables*>(cmsStageData(stage));
    const cmsUInt32Number channels = cmsStageOutputChannels(stage);
    for (cmsUInt32Number c = 0; c < channels; ++c) {
        const int code = std::clamp(int(in[c] * 65535.0f + 0.5f), 0, 65535);
        out[c] = tables->table[c][size_t(code)];
    }
}

void evalOutputThresholds(const cmsFloat32Number in[], cmsFloat32Number out[], const cmsStage* stage)
{
    const auto* tables = static_cast<const ExactCmykPipeline::Tables*>(cmsStageData(stage));
    const auto* curve = static_cast<const SrgbOutputCurve*>(tables->output);
    const cmsUInt32Number channels = cmsStageOutputChannels(stage);
    for (cmsUInt32Number c = 0; c < channels; ++c)
        out[c] = tables->levels[size_t(curve->codeByThresholds(in[c]))];
}

cmsStage* tableStage(cmsContext context, cmsUInt32Number channels, _cmsStageEvalFn eval,
                     ExactCmykPipeline::Tables* tables)
{
    return _cmsStageAllocPlaceholder(context, tableStageType, channels, channels, eval, nullptr, nullptr, tables);
}

// Pixels on which the result must equal the reference: every ink alone, every ink over a mid tone of the others,
// the neutral axis, and a spread of mixed inks.
std::vector<quint32> checkPixels()
{
    std::vector<quint32> pixels;
    for (quint32 v = 0; v < 256; ++v) {
        for (int c = 0; c < 4; ++c) {
            pixels.push_back(v << (8 * c));
            pixels.push_back((0x80808080u & ~(0xffu << (8 * c))) | v << (8 * c));
        }
        pixels.push_back(v * 0x01010101u);
        pixels.push_back(v * 0x00010101u);
    }
    quint32 state = 0x9e3779b9u;
    for (int i = 0; i < 8192; ++i) {
        state = state * 1664525u + 1013904223u;
        pixels.push_back(state ^ (state >> 13));
    }
    return pixels;
}

}  // namespace

ExactCmykPipeline::ExactCmykPipeline() : m_tables(std::make_unique<Tables>()) {}

ExactCmykPipeline::~ExactCmykPipeline()
{
    if (m_pipeline)
        cmsPipelineFree(static_cast<cmsPipeline*>(m_pipeline));
    if (m_context)
        cmsDeleteContext(static_cast<cmsContext>(m_context));
}

std::vector<quint8> ExactCmykPipeline::srgbOutputCodesByLittleCms(float first, int count)
{
    SrgbOutputProbe probe;
    std::vector<quint8> codes(size_t(std::max(count, 0)));
    quint32 bits = std::bit_cast<quint32>(first);
    for (quint8& code : codes)
        code = quint8(probe.code(std::bit_cast<float>(bits++)));
    return codes;
}

int ExactCmykPipeline::srgbOutputCodeByThresholds(float value)
{
    const SrgbOutputCurve& curve = srgbOutputCurve();
    return curve.ready ? curve.codeByThresholds(value) : -1;
}

std::unique_ptr<ExactCmykPipeline> ExactCmykPipeline::create(const QByteArray& iccProfile, quint32 intent,
                                                             void* reference)
{
    if (iccProfile.isEmpty() || !reference)
        return nullptr;
    std::unique_ptr<ExactCmykPipeline> exact(new ExactCmykPipeline);
    CaptureSlot slot;
    cmsContext context = cmsCreateContext(&capturePlugin, &slot);
    if (!context)
        return nullptr;
    exact->m_context = context;
    cmsSetLogErrorHandlerTHR(context, silentLogHandler);
    cmsHPROFILE profile = cmsOpenProfileFromMemTHR(context, iccProfile.constData(), cmsUInt32Number(iccProfile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context);
    if (profile && srgb) {
        if (cmsHTRANSFORM transform = cmsCreateTransformTHR(context, profile, TYPE_CMYK_8, srgb, TYPE_RGB_8, intent, 0))
            cmsDeleteTransform(transform);
    }
    if (srgb)
        cmsCloseProfile(srgb);
    if (profile)
        cmsCloseProfile(profile);
    if (!slot.pipeline)
        return nullptr;
    cmsPipeline* captured = slot.pipeline;
    std::vector<cmsStage*> stages;
    for (cmsStage* stage = cmsPipelineGetPtrToFirstStage(captured); stage; stage = cmsStageNext(stage))
        stages.push_back(stage);
    const auto release = [&] { cmsPipelineFree(captured); };
    if (stages.empty() || cmsPipelineInputChannels(captured) != 4 || cmsPipelineOutputChannels(captured) != 3) {
        release();
        return nullptr;
    }

    Tables& tables = *exact->m_tables;
    // Leading per-channel stages.
    size_t inputEnd = 0;
    while (inputEnd < stages.size() && cmsStageInputChannels(stages[inputEnd]) == 4 && isPerChannel(stages[inputEnd]))
        ++inputEnd;
    bool ok = true;
    if (inputEnd > 0) {
        cmsPipeline* run = pipelineOf(context, stages, 0, inputEnd);
        ok = run != nullptr;
        for (int code = 0; ok && code < 256; ++code) {
            const float in = floatOf16(quint32(code) * 257u);
            const cmsFloat32Number ins[maxChannels] = { in, in, in, in };
            cmsFloat32Number outs[maxChannels] = {};
            cmsPipelineEvalFloat(ins, outs, run);
            for (int c = 0; c < 4; ++c)
                tables.input[size_t(c)][size_t(code)] = outs[c];
            ok = std::clamp(int(in * 255.0f + 0.5f), 0, 255) == code;
        }
        if (run)
            cmsPipelineFree(run);
    }
    // Per-channel stages right behind a 16-bit colour table.
    size_t tableStart = inputEnd;
    size_t tableEnd = inputEnd;
    if (inputEnd < stages.size() && isSixteenBitTable(stages[inputEnd])) {
        tableStart = tableEnd = inputEnd + 1;
        while (tableEnd < stages.size() && isPerChannel(stages[tableEnd]))
            ++tableEnd;
    }
    // The closing sRGB curves.
    size_t end = stages.size();
    const cmsStage* last = stages.back();
    bool thresholds = false;
    if (cmsStageType(last) == cmsSigCurveSetElemType && cmsStageOutputChannels(last) == 3) {
        const auto* curves = static_cast<const _cmsStageToneCurvesData*>(cmsStageData(last));
        thresholds = curves->nCurves == 3;
        for (cmsUInt32Number c = 0; thresholds && c < 3; ++c)
            thresholds = srgbOutputCurve().matches(curves->TheCurves[c]);
    }
    if (thresholds) {
        end = stages.size() - 1;
        tableEnd = std::min(tableEnd, end);
        tables.output = &srgbOutputCurve();
        for (int k = 0; k < 256; ++k)
            tables.levels[size_t(k)] = floatOf16(quint32(k) * 257u);
    }
    if (ok && tableEnd > tableStart) {
        const cmsUInt32Number channels = cmsStageInputChannels(stages[tableStart]);
        cmsPipeline* run = pipelineOf(context, stages, tableStart, tableEnd);
        ok = run != nullptr;
        for (cmsUInt32Number c = 0; ok && c < channels; ++c)
            tables.table[c].resize(65536);
        for (quint32 code = 0; ok && code < 65536; ++code) {
            const float in = floatOf16(code);
            const cmsFloat32Number ins[maxChannels] = { in, in, in, in };
            cmsFloat32Number outs[maxChannels] = {};
            cmsPipelineEvalFloat(ins, outs, run);
            for (cmsUInt32Number c = 0; c < channels; ++c)
                tables.table[c][code] = outs[c];
            ok = std::clamp(int(in * 65535.0f + 0.5f), 0, 65535) == int(code);
        }
        if (run)
            cmsPipelineFree(run);
    }

    // The pipeline to evaluate: tables where they apply, copies of Little CMS's own stages elsewhere.
    cmsPipeline* pipeline = ok ? cmsPipelineAlloc(context, 4, 3) : nullptr;
    const auto append = [&](cmsStage* stage) {
        if (!stage || !cmsPipelineInsertStage(pipeline, cmsAT_END, stage)) {
            if (stage)
                cmsStageFree(stage);
            ok = false;
        }
    };
    if (pipeline) {
        if (inputEnd > 0)
            append(tableStage(context, 4, evalInputTables, &tables));
        for (size_t i = inputEnd; ok && i < end; ++i) {
            if (i == tableStart && tableEnd > tableStart) {
                append(tableStage(context, cmsStageInputChannels(stages[i]), evalTableTables, &tables));
                i = tableEnd - 1;
                continue;
            }
            append(cmsStageDup(stages[i]));
        }
        if (ok && thresholds)
            append(tableStage(context, 3, evalOutputThresholds, &tables));
    }
    release();
    if (!pipeline)
        return nullptr;
    exact->m_pipeline = pipeline;
    if (!ok)
        return nullptr;
    exact->m_inputStages = int(inputEnd);
    exact->m_tableStages = int(tableEnd - tableStart);
    exact->m_thresholdedOutput = thresholds;

    const std::vector<quint32> pixels = checkPixels();
    std::vector<uchar> expected(pixels.size() * 3);
    std::vector<uchar> ours(pixels.size() * 3);
    cmsDoTransform(static_cast<cmsHTRANSFORM>(reference), pixels.data(), expected.data(),
                   cmsUInt32Number(pixels.size()));
    exact->convert(pixels.data(), ours.data(), int(pixels.size()));
    if (ours != expected)
        return nullptr;
    return exact;
}

std::shared_ptr<const ExactCmykPipeline> ExactCmykPipeline::shared(const QByteArray& iccProfile, quint32 intent,
                                                                 void* reference)
{
    struct Last {
        std::mutex mutex;
        QByteArray profile;
        quint32 intent = 0;
        std::shared_ptr<const ExactCmykPipeline> pipeline;
    };
    static Last last;
    // Built under the lock: two threads asking for the same profile at once build it once.
    const std::lock_guard lock(last.mutex);
    if (last.pipeline && last.intent == intent && last.profile == iccProfile)
        return last.pipeline;
    std::shared_ptr<const ExactCmykPipeline> made = create(iccProfile, intent, reference);
    if (made) {
        last.profile = iccProfile;
        last.intent = intent;
        last.pipeline = made;
    }
    return made;
}

void ExactCmykPipeline::convert(const quint32* cmyk, uchar* rgb, int count) const
{
    const auto* pipeline = static_cast<const cmsPipeline*>(m_pipeline);
    const auto* bytes = reinterpret_cast<const uchar*>(cmyk);
    for (int i = 0; i < count; ++i, bytes += 4, rgb += 3) {
        const cmsUInt16Number in[maxChannels] = { cmsUInt16Number(bytes[0] * 257u), cmsUInt16Number(bytes[1] * 257u),
                                                  cmsUInt16Number(bytes[2] * 257u), cmsUInt16Number(bytes[3] * 257u) };
        cmsUInt16Number out[maxChannels] = {};
        cmsPipelineEval16(in, out, pipeline);
        rgb[0] = from16To8(out[0]);
        rgb[1] = from16To8(out[1]);
        rgb[2] = from16To8(out[2]);
    }
}

}  // namespace zoravi
