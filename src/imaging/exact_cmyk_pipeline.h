// The CMYK to sRGB conversion that Little CMS performs with cmsFLAGS_NOOPTIMIZE, bit for bit, at table speed: the
// transform's own pipeline is evaluated stage by stage by Little CMS itself, except where a run of stages can be
// read from a table without changing any result:
// - leading per-channel stages (input curves) see only the 256 codes of an 8-bit ink and are tabulated for them;
// - per-channel stages behind a 16-bit colour table see only its 65,536 output codes and are tabulated for those;
// - the closing sRGB tone curves are monotonic, so each channel's 8-bit result is the number of precomputed
//   thresholds its input reaches (the thresholds are found with Little CMS's own evaluation).
// A pipeline of another shape keeps its stages as they are. Building checks the result against the reference
// transform on every ink ramp and a spread of mixed inks, and gives up on any difference.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace zoravi {

class ExactCmykPipeline {
public:
    // The pipeline of a transform from the CMYK profile to Little CMS's sRGB with this intent, TYPE_CMYK_8 to
    // TYPE_RGB_8 and cmsFLAGS_NOOPTIMIZE; `reference` is such a transform (cmsHTRANSFORM), used for the check. Null
    // when the pipeline cannot be captured or does not reproduce the reference.
    static std::unique_ptr<ExactCmykPipeline> create(const QByteArray& iccProfile, quint32 intent, void* reference);

    // The same, kept for the profile and intent made last: the files of one job, and every source opened again on
    // a file, carry the same profile, and building costs tens of milliseconds.
    static std::shared_ptr<const ExactCmykPipeline> shared(const QByteArray& iccProfile, quint32 intent,
                                                           void* reference);

    ~ExactCmykPipeline();
    ExactCmykPipeline(const ExactCmykPipeline&) = delete;
    ExactCmykPipeline& operator=(const ExactCmykPipeline&) = delete;

    // Writes `count` RGB888 pixels for `count` CMYK pixels (bytes C, M, Y, K). Safe from several threads at once.
    void convert(const quint32* cmyk, uchar* rgb, int count) const;

    // What was replaced by tables (tests and benchmarks): leading stages, stages behind the colour table, and
    // whether the closing curves are read through thresholds.
    int tabulatedInputStages() const { return m_inputStages; }
    int tabulatedTableStages() const { return m_tableStages; }
    bool thresholdedOutput() const { return m_thresholdedOutput; }

    // The 8-bit codes the sRGB output curve (as Little CMS evaluates it, then quantises to 16 and 8 bits) gives
    // `count` floats from `first` on, in the order of their bits, and the code read from the thresholds (-1 when they
    // could not be made). Tests: the two must agree everywhere.
    static std::vector<quint8> srgbOutputCodesByLittleCms(float first, int count);
    static int srgbOutputCodeByThresholds(float value);

    struct Tables;

private:
    ExactCmykPipeline();

    void* m_context = nullptr;   // cmsContext
    void* m_pipeline = nullptr;  // cmsPipeline with the tables in place
    std::unique_ptr<Tables> m_tables;
    int m_inputStages = 0;
    int m_tableStages = 0;
    bool m_thresholdedOutput = false;
};

}  // namespace zoravi
