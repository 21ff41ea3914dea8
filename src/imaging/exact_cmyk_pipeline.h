// The CMYK to sRGB conversion that Little CMS performs with cmsFLAGS_NOOPTIMIZE, bit for bit, at table speed. The
// transform's own pipeline is captured, and parts of it are read from tables without changing any result:
// - leading per-channel stages (input curves) see only the 256 codes of an 8-bit ink and are tabulated for them;
// - per-channel stages behind a 16-bit colour table see only its 65,536 output codes and are tabulated for those;
// - the closing sRGB tone curves are monotonic, so each channel's 8-bit result is the number of precomputed
//   thresholds its input reaches (the thresholds are found with Little CMS's own evaluation).
// The common shape (input stages, a 16-bit table of four inputs, per-channel stages, matrices and Lab -> XYZ, the
// sRGB curves) is then evaluated here without Little CMS's stage driver: the table's integer interpolation with its
// index and fraction kept per ink code, the float stages in Little CMS's own operation order. Another shape is
// evaluated by Little CMS stage by stage, with the tables in place. Building checks the result against the
// reference transform on every ink ramp and a spread of mixed inks, and gives up on any difference.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>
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

    // shared() on a thread of its own, which hands the result (null when none can be made) to `ready`. `ready` must
    // keep `reference` alive. Builds run one at a time, in the order asked; those not started at exit are dropped.
    using Ready = std::function<void(std::shared_ptr<const ExactCmykPipeline>)>;
    static void buildInBackground(const QByteArray& iccProfile, quint32 intent, void* reference, Ready ready);
    // Tests: waits until every build asked for so far has handed its result over.
    static void waitForBackgroundBuilds();
    // Tests: called on the building thread before each build (to hold one back); empty to remove.
    static void setBeforeBuildHookForTesting(std::function<void()> hook);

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
    // Whether the pipeline is evaluated here, without Little CMS's stage driver (its shape is the common one).
    bool evaluatedDirectly() const;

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
