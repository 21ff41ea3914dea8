/*
 * Hooks into libjpeg so that a decode stops at the first data-losing warning or at a cancel
 * request, and afterwards judges whether scans are missing. attach stores this object's address in
 * client_data and progress, so the object must stay in place for the whole decode; judgeScans
 * belongs after the scans have been read.
 */
#include "imaging/jpeg_loss_watch.h"

#include "imaging/image_completeness.h"

#include <jerror.h>

namespace zoravi {

void JpegLossWatch::attach(jpeg_decompress_struct& info, const std::atomic<bool>* cancel)
{
    m_cancel = cancel;
    info.client_data = this;
    info.err->emit_message = onMessage;
    m_progress.progress_monitor = onProgress;
    // Needs the decompressor already created, because jpeg_create_decompress clears the struct and
    // with it the progress hook.
    info.progress = &m_progress;
}

void JpegLossWatch::onMessage(j_common_ptr info, int level)
{
    if (level >= 0)
        return;
    auto* watch = static_cast<JpegLossWatch*>(info->client_data);
    if (info->err->msg_code == JWRN_JPEG_EOF)
        watch->m_endReached = true;
    if (!jpegWarningLosesData(info->err->msg_code, info->err->msg_parm.i[0], info->err->msg_parm.i[1]))
        return;
    watch->m_lost = true;
    (*info->err->error_exit)(info);  // the rest would be grey or repeated blocks
}

void JpegLossWatch::onProgress(j_common_ptr common)
{
    auto* watch = static_cast<JpegLossWatch*>(common->client_data);
    if (watch->m_cancel && watch->m_cancel->load(std::memory_order_relaxed)) {
        // Set before error_exit, which by libjpeg's rules does not return to its caller.
        watch->m_cancelled = true;
        (*common->err->error_exit)(common);
    }
    if (common->is_decompressor) {
        // Called while each scan is read: the components that scan carries have arrived.
        const auto* info = reinterpret_cast<const jpeg_decompress_struct*>(common);
        for (int i = 0; i < info->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
            if (const jpeg_component_info* component = info->cur_comp_info[i]; component)
                watch->m_componentsSeen |= 1u << (component->component_index & 31);
        }
    }
}

void JpegLossWatch::judgeScans(const jpeg_decompress_struct& info)
{
    m_scansMissing = false;
    for (int component = 0; component < info.num_components && component < 32; ++component) {
        if (info.progressive_mode) {
            if (!info.coef_bits) {
                m_scansMissing = true;
                return;
            }
            for (int k = 0; k < DCTSIZE2; ++k) {
                // libjpeg keeps -1 for a coefficient not yet seen and otherwise the number of low
                // bits still to come, so only 0 means full precision.
                if (info.coef_bits[component][k] != 0) {
                    m_scansMissing = true;
                    return;
                }
            }
        } else if (!(m_componentsSeen & (1u << component))) {
            m_scansMissing = true;
            return;
        }
    }
}

}  // namespace zoravi
