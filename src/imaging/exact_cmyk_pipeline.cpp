#include "imaging/exact_cmyk_pipeline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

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
    // Never destroyed: it is made by the first build, after the builder, so exit would destroy it first, while a
    // build on the builder's thread may still read it (the builder is joined only after).
    static SrgbOutputCurve* curve = new SrgbOutputCurve;
    return *curve;
}

// A float stage between the colour table and the closing curves, evaluated as Little CMS evaluates it.
struct DirectStage {
    enum class Kind { Matrix, LabToXyz };
    Kind kind = Kind::Matrix;
    std::array<double, 9> matrix {};
    std::array<double, 3> offset {};
    bool hasOffset = false;
};

// The pipeline evaluated here, without Little CMS's stage driver: ink codes to the colour table's 16-bit inputs
// (what the input stages and Little CMS's float-to-16-bit rounding make of each code), the table's interpolation,
// the codes it returns to floats (through the stages behind it), the float stages in Little CMS's operation order,
// and the closing curves through their thresholds.
//
// The table's interpolation (Little CMS's Eval4Inputs: two tetrahedral interpolations in the 3-D slices on either
// side of the first input, then a linear one between them) is integer arithmetic. Its index, step and fraction along
// each input depend on the input's 16-bit value alone, so they are kept per ink code; the rest is done here as the
// library does it, with its 32-bit wrap-around where a sum overflows.
struct TableAxis {
    qint32 base = 0;  // offset of the lower grid node
    qint32 step = 0;  // to the upper one (0 at the last node)
    qint32 rest = 0;  // fraction, 0..65535
};

struct DirectPipeline {
    std::array<std::array<cmsUInt16Number, 256>, 4> tableInput {};
    std::array<std::array<TableAxis, 256>, 4> axes {};
    const cmsInterpParams* table = nullptr;
    std::vector<DirectStage> stages;
    std::array<double, 3> whitePoint {};  // D50, as Little CMS's Lab -> XYZ uses it
};

}  // namespace

struct ExactCmykPipeline::Tables {
    std::array<std::array<float, 256>, maxChannels> input {};
    std::array<std::vector<float>, maxChannels> table;  // 65,536 entries per channel
    std::array<float, 256> levels {};                    // what makes Little CMS write code k
    const void* output = nullptr;  // the SrgbOutputCurve
    std::unique_ptr<DirectPipeline> direct;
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

// ---- the direct evaluation ----------------------------------------------------------------------------------------
//
// This file is compiled with -ffp-contract=off: every float and double operation below is one IEEE operation in the
// order Little CMS 2 performs it (cmslut.c, cmspcs.c), so the results are the same bits.

// Little CMS's matrix stage: a double sum from zero, term by term, then the offset, narrowed to float.
inline void evalMatrix(const DirectStage& stage, const float in[3], float out[3])
{
    for (int i = 0; i < 3; ++i) {
        double sum = 0;
        for (int j = 0; j < 3; ++j)
            sum += in[j] * stage.matrix[size_t(i * 3 + j)];
        if (stage.hasOffset)
            sum += stage.offset[size_t(i)];
        out[i] = float(sum);
    }
}

// The inverse of CIE Lab's cube-root curve.
inline double inverseLabCurve(double t)
{
    constexpr double limit = 24.0 / 116.0;
    if (t <= limit)
        return (108.0 / 841.0) * (t - (16.0 / 116.0));
    return t * t * t;
}

// Little CMS's Lab -> XYZ stage: Lab in its V4 float encoding, XYZ out scaled by the largest encodable value.
inline void evalLabToXyz(const std::array<double, 3>& whitePoint, const float in[3], float out[3])
{
    constexpr double maxEncodableXyz = 1.0 + 32767.0 / 32768.0;
    const double lightness = in[0] * 100.0;
    const double a = in[1] * 255.0 - 128.0;
    const double b = in[2] * 255.0 - 128.0;
    const double fy = (lightness + 16.0) / 116.0;
    const double fx = fy + 0.002 * a;
    const double fz = fy - 0.005 * b;
    const double x = inverseLabCurve(fx) * whitePoint[0];
    const double y = inverseLabCurve(fy) * whitePoint[1];
    const double z = inverseLabCurve(fz) * whitePoint[2];
    out[0] = float(x / maxEncodableXyz);
    out[1] = float(y / maxEncodableXyz);
    out[2] = float(z / maxEncodableXyz);
}

// Little CMS's _cmsToFixedDomain, and the interpolation's index, step and fraction along input `input` (0 is the
// outermost) for a 16-bit value.
TableAxis tableAxis(const cmsInterpParams& params, int input, cmsUInt16Number value)
{
    const qint32 scaled = qint32(value) * qint32(params.Domain[input]);
    const qint32 fixed = scaled + (scaled + 0x7fff) / 0xffff;
    const qint32 stride = qint32(params.opta[3 - input]);
    return { stride * (fixed >> 16), value == 0xffff ? 0 : stride, fixed & 0xffff };
}

// One output of a tetrahedral interpolation: c0 plus the rounded sum of the differences times the fractions. The
// products and sums wrap at 32 bits as Little CMS's compiled code does (a steep table can overflow them).
inline cmsUInt16Number tetrahedral(qint32 c0, qint32 c1, qint32 c2, qint32 c3, qint32 rx, qint32 ry, qint32 rz)
{
    const quint32 rest = quint32(c1) * quint32(rx) + quint32(c2) * quint32(ry) + quint32(c3) * quint32(rz);
    const qint32 quotient = qint32(rest + 0x7fffu) / 0xffff;
    const qint32 rounded = qint32(rest + quint32(quotient) + 0x8000u) >> 16;
    return cmsUInt16Number(quint32(c0) + quint32(rounded));
}

inline cmsUInt16Number linearInterpolation(qint32 fraction, qint32 low, qint32 high)
{
    const quint32 difference = quint32(high - low) * quint32(fraction) + 0x8000u;
    return cmsUInt16Number((difference >> 16) + quint32(low));
}

// Eval4Inputs of Little CMS 2.14 for three outputs, from the inputs' axes.
inline void interpolateTable(const cmsUInt16Number* grid, const TableAxis& k, const TableAxis& x, const TableAxis& y,
                             const TableAxis& z, cmsUInt16Number out[3])
{
    const qint32 rx = x.rest;
    const qint32 ry = y.rest;
    const qint32 rz = z.rest;
    const qint32 x0 = x.base;
    const qint32 x1 = x0 + x.step;
    const qint32 y0 = y.base;
    const qint32 y1 = y0 + y.step;
    const qint32 z0 = z.base;
    const qint32 z1 = z0 + z.step;
    // The tetrahedron holding the point, chosen in the library's order: c1 = D(a1) - D(b1) and so on.
    qint32 a1, b1, a2, b2, a3, b3;
    if (rx >= ry && ry >= rz) {
        a1 = x1 + y0 + z0, b1 = x0 + y0 + z0, a2 = x1 + y1 + z0, b2 = x1 + y0 + z0, a3 = x1 + y1 + z1, b3 = x1 + y1 + z0;
    } else if (rx >= rz && rz >= ry) {
        a1 = x1 + y0 + z0, b1 = x0 + y0 + z0, a2 = x1 + y1 + z1, b2 = x1 + y0 + z1, a3 = x1 + y0 + z1, b3 = x1 + y0 + z0;
    } else if (rz >= rx && rx >= ry) {
        a1 = x1 + y0 + z1, b1 = x0 + y0 + z1, a2 = x1 + y1 + z1, b2 = x1 + y0 + z1, a3 = x0 + y0 + z1, b3 = x0 + y0 + z0;
    } else if (ry >= rx && rx >= rz) {
        a1 = x1 + y1 + z0, b1 = x0 + y1 + z0, a2 = x0 + y1 + z0, b2 = x0 + y0 + z0, a3 = x1 + y1 + z1, b3 = x1 + y1 + z0;
    } else if (ry >= rz && rz >= rx) {
        a1 = x1 + y1 + z1, b1 = x0 + y1 + z1, a2 = x0 + y1 + z0, b2 = x0 + y0 + z0, a3 = x0 + y1 + z1, b3 = x0 + y1 + z0;
    } else {  // rz >= ry >= rx, the one order left
        a1 = x1 + y1 + z1, b1 = x0 + y1 + z1, a2 = x0 + y1 + z1, b2 = x0 + y0 + z1, a3 = x0 + y0 + z1, b3 = x0 + y0 + z0;
    }
    const qint32 origin = x0 + y0 + z0;
    cmsUInt16Number slices[2][3];
    const qint32 sliceAt[2] = { k.base, k.base + k.step };
    for (int s = 0; s < 2; ++s) {
        const cmsUInt16Number* d = grid + sliceAt[s];
        for (int c = 0; c < 3; ++c) {
            const qint32 c0 = d[origin + c];
            slices[s][c] = tetrahedral(c0, qint32(d[a1 + c]) - qint32(d[b1 + c]), qint32(d[a2 + c]) - qint32(d[b2 + c]),
                                       qint32(d[a3 + c]) - qint32(d[b3 + c]), rx, ry, rz);
        }
    }
    for (int c = 0; c < 3; ++c)
        out[c] = linearInterpolation(k.rest, slices[0][c], slices[1][c]);
}

void convertDirectly(const ExactCmykPipeline::Tables& tables, const uchar* cmyk, uchar* rgb, int count)
{
    const DirectPipeline& direct = *tables.direct;
    const auto& curve = *static_cast<const SrgbOutputCurve*>(tables.output);
    const auto* grid = static_cast<const cmsUInt16Number*>(direct.table->Table);
    const float* after[3] = { tables.table[0].data(), tables.table[1].data(), tables.table[2].data() };
    for (int i = 0; i < count; ++i, cmyk += 4, rgb += 3) {
        cmsUInt16Number codes[3];
        interpolateTable(grid, direct.axes[0][cmyk[0]], direct.axes[1][cmyk[1]], direct.axes[2][cmyk[2]],
                         direct.axes[3][cmyk[3]], codes);
        float value[3] = { after[0][codes[0]], after[1][codes[1]], after[2][codes[2]] };
        for (const DirectStage& stage : direct.stages) {
            float next[3];
            if (stage.kind == DirectStage::Kind::Matrix)
                evalMatrix(stage, value, next);
            else
                evalLabToXyz(direct.whitePoint, value, next);
            std::copy_n(next, 3, value);
        }
        rgb[0] = uchar(curve.codeByThresholds(value[0]));
        rgb[1] = uchar(curve.codeByThresholds(value[1]));
        rgb[2] = uchar(curve.codeByThresholds(value[2]));
    }
}

// The direct evaluation of stages [tableAt + 1 ... end) behind the 16-bit colour table at `tableAt` (whose stages
// up to `afterEnd` are in tables.table), or null when a stage is of a kind it does not know.
std::unique_ptr<DirectPipeline> directPipeline(const std::vector<cmsStage*>& stages, size_t afterEnd, size_t end)
{
    auto direct = std::make_unique<DirectPipeline>();
    const cmsCIEXYZ* d50 = cmsD50_XYZ();
    direct->whitePoint = { d50->X, d50->Y, d50->Z };
    for (size_t i = afterEnd; i < end; ++i) {
        const cmsStage* stage = stages[i];
        if (cmsStageInputChannels(stage) != 3 || cmsStageOutputChannels(stage) != 3)
            return nullptr;
        DirectStage made;
        if (cmsStageType(stage) == cmsSigMatrixElemType) {
            const auto* data = static_cast<const _cmsStageMatrixData*>(cmsStageData(stage));
            std::copy_n(data->Double, 9, made.matrix.begin());
            made.hasOffset = data->Offset != nullptr;
            if (made.hasOffset)
                std::copy_n(data->Offset, 3, made.offset.begin());
        } else if (cmsStageType(stage) == cmsSigLab2XYZElemType) {
            made.kind = DirectStage::Kind::LabToXyz;
        } else {
            return nullptr;
        }
        direct->stages.push_back(made);
    }
    return direct;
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

bool ExactCmykPipeline::evaluatedDirectly() const
{
    return m_tables->direct != nullptr;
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
    // The direct evaluation, for the shape it knows: a 16-bit colour table of four inputs and three outputs behind
    // the input stages, float stages it can evaluate, the closing sRGB curves.
    std::unique_ptr<DirectPipeline> direct;
    // Only with the Little CMS release whose arithmetic is reproduced here (another falls back to its stages).
    const bool directShape = cmsGetEncodedCMMversion() / 10 == 214 && ok && pipeline && thresholds
        && inputEnd < stages.size()
        && isSixteenBitTable(stages[inputEnd]) && cmsStageInputChannels(stages[inputEnd]) == 4
        && cmsStageOutputChannels(stages[inputEnd]) == 3;
    if (directShape)
        direct = directPipeline(stages, tableEnd, end);
    if (direct) {
        // What the table receives for each ink code: the input stages' result rounded to 16 bits as Little CMS
        // rounds it (without input stages, only that rounding, which an empty pipeline performs).
        cmsPipeline* run = inputEnd > 0 ? pipelineOf(context, stages, 0, inputEnd) : cmsPipelineAlloc(context, 4, 4);
        for (quint32 code = 0; run && code < 256; ++code) {
            const cmsUInt16Number in[maxChannels] = { cmsUInt16Number(code * 257u), cmsUInt16Number(code * 257u),
                                                      cmsUInt16Number(code * 257u), cmsUInt16Number(code * 257u) };
            cmsUInt16Number out[maxChannels] = {};
            cmsPipelineEval16(in, out, run);
            for (size_t c = 0; c < 4; ++c)
                direct->tableInput[c][code] = out[c];
        }
        if (!run)
            direct.reset();
        else
            cmsPipelineFree(run);
    }
    if (direct && tableEnd == tableStart) {
        // Nothing behind the table: the stage after it sees its codes as Little CMS turns them into floats.
        for (size_t c = 0; c < 3; ++c) {
            tables.table[c].resize(65536);
            for (quint32 code = 0; code < 65536; ++code)
                tables.table[c][code] = floatOf16(code);
        }
    }
    if (direct) {
        // The table's copy in the pipeline kept: its interpolation parameters and routine are Little CMS's own.
        for (cmsStage* stage = cmsPipelineGetPtrToFirstStage(pipeline); stage; stage = cmsStageNext(stage)) {
            if (cmsStageType(stage) == cmsSigCLutElemType) {
                direct->table = static_cast<const _cmsStageCLutData*>(cmsStageData(stage))->Params;
                break;
            }
        }
        if (!direct->table || direct->table->nInputs != 4 || direct->table->nOutputs != 3)
            direct.reset();
    }
    if (direct) {
        for (int input = 0; input < 4; ++input) {
            for (size_t code = 0; code < 256; ++code)
                direct->axes[size_t(input)][code] =
                    tableAxis(*direct->table, input, direct->tableInput[size_t(input)][code]);
        }
    }
    tables.direct = std::move(direct);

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

namespace {

// The pipeline kept for the last profile, and the thread that builds pipelines for the colour transforms. One
// object, so that the thread is joined before what it uses goes at exit.
class PipelineBuilder {
public:
    static PipelineBuilder& instance()
    {
        static PipelineBuilder builder;
        return builder;
    }

    ~PipelineBuilder()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    std::shared_ptr<const ExactCmykPipeline> shared(const QByteArray& iccProfile, quint32 intent, void* reference)
    {
        // Built under the lock: two threads asking for the same profile at once build it once.
        const std::lock_guard lock(m_lastMutex);
        if (m_last && m_lastIntent == intent && m_lastProfile == iccProfile)
            return m_last;
        std::shared_ptr<const ExactCmykPipeline> made = ExactCmykPipeline::create(iccProfile, intent, reference);
        if (made) {
            m_lastProfile = iccProfile;
            m_lastIntent = intent;
            m_last = made;
        }
        return made;
    }

    void post(std::function<void()> job)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
            if (!m_thread.joinable())
                m_thread = std::thread([this] { run(); });
        }
        m_wake.notify_all();
    }

    void waitUntilIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
    }

    void setHook(std::function<void()> hook)
    {
        const std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }

private:
    PipelineBuilder() = default;

    void run()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_busy = true;
            const std::function<void()> hook = m_hook;
            lock.unlock();
            if (hook)
                hook();
            job();
            job = nullptr;  // what it holds goes before the builder counts as idle
            lock.lock();
            m_busy = false;
            m_idle.notify_all();
        }
    }

    std::mutex m_lastMutex;
    QByteArray m_lastProfile;
    quint32 m_lastIntent = 0;
    std::shared_ptr<const ExactCmykPipeline> m_last;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    std::function<void()> m_hook;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;  // last: joined in the destructor, before the members above go
};

}  // namespace

std::shared_ptr<const ExactCmykPipeline> ExactCmykPipeline::shared(const QByteArray& iccProfile, quint32 intent,
                                                                 void* reference)
{
    return PipelineBuilder::instance().shared(iccProfile, intent, reference);
}

void ExactCmykPipeline::buildInBackground(const QByteArray& iccProfile, quint32 intent, void* reference, Ready ready)
{
    PipelineBuilder::instance().post([iccProfile, intent, reference, ready = std::move(ready)] {
        ready(PipelineBuilder::instance().shared(iccProfile, intent, reference));
    });
}

void ExactCmykPipeline::waitForBackgroundBuilds()
{
    PipelineBuilder::instance().waitUntilIdle();
}

void ExactCmykPipeline::setBeforeBuildHookForTesting(std::function<void()> hook)
{
    PipelineBuilder::instance().setHook(std::move(hook));
}

void ExactCmykPipeline::convert(const quint32* cmyk, uchar* rgb, int count) const
{
    if (m_tables->direct) {
        convertDirectly(*m_tables, reinterpret_cast<const uchar*>(cmyk), rgb, count);
        return;
    }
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
