// A background build of the exact CMYK pipeline that is still running while the process exits must not use what
// exit has already destroyed. A program of its own: the order in which its statics are made is the test. The
// builder is made first, then a gate whose destruction lets the held build go on, then whatever the pipeline's
// first build makes; exit destroys them the other way round, so the build runs after all that is gone and before the
// builder is joined. Exit code 0 when the build finished and gave a pipeline.
#include "imaging/exact_cmyk_pipeline.h"
#include "support/tiff_writer.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <lcms2.h>

namespace {

class Gate {
public:
    ~Gate()
    {
        // What exit freed before this is taken again and scribbled over, so that a build reading it gets it wrong
        // in builds without AddressSanitizer too.
        for (size_t size = 16; size <= (size_t(8) << 20); size *= 2) {
            for (int i = 0; i < 4; ++i) {
                if (void* block = std::malloc(size))
                    std::memset(block, 0xab, size);  // kept until the process ends
            }
        }
        {
            const std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    // The build waits here until exit destroys the gate.
    void holdBuild()
    {
        std::unique_lock lock(m_mutex);
        m_held = true;
        m_opened.notify_all();
        m_opened.wait(lock, [this] { return m_open; });
    }
    // A build that has not started by exit is dropped: exit only once it is held.
    void waitUntilHeld()
    {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [this] { return m_held; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_held = false;
    bool m_open = false;
};

Gate& gate()
{
    static Gate made;
    return made;
}

}  // namespace

int main()
{
    using zoravi::ExactCmykPipeline;
    const QByteArray profileBytes = zoravi::test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    cmsHPROFILE profile = cmsOpenProfileFromMem(profileBytes.constData(), cmsUInt32Number(profileBytes.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (!profile || !srgb)
        return 2;
    const quint32 intent = cmsGetHeaderRenderingIntent(profile);
    // Left open: the build uses it until the process has gone.
    cmsHTRANSFORM reference = cmsCreateTransform(profile, TYPE_CMYK_8, srgb, TYPE_RGB_8, intent, cmsFLAGS_NOOPTIMIZE);
    if (!reference)
        return 2;

    ExactCmykPipeline::waitForBackgroundBuilds();
    gate();
    if (!ExactCmykPipeline::create(profileBytes, intent, reference))
        return 2;
    ExactCmykPipeline::setBeforeBuildHookForTesting([] { gate().holdBuild(); });
    ExactCmykPipeline::buildInBackground(profileBytes, intent, reference,
                                         [](std::shared_ptr<const ExactCmykPipeline> made) {
                                             if (!made) {
                                                 std::fputs("the build during exit gave no pipeline\n", stderr);
                                                 std::_Exit(3);
                                             }
                                         });
    gate().waitUntilHeld();
    return 0;
}
