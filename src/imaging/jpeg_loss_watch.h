// Follows one libjpeg decode for stored data that is missing or damaged: the corrupt-data warnings, and scans that
// never arrived. An end-of-image marker that is missing alone costs nothing once every scan was read.
#pragma once

#include <atomic>
#include <cstdio>

#include <jpeglib.h>

namespace zoravi {

class JpegLossWatch {
public:
    // Hooks into the decompressor after jpeg_create_decompress, whose error manager leaves by longjmp from
    // error_exit: a warning of lost data, or the cancel flag (may be null), leaves through error_exit too. Uses the
    // decompressor's client_data and progress; the watch must outlive the decode.
    void attach(jpeg_decompress_struct& info, const std::atomic<bool>* cancel = nullptr);

    // A warning of missing or damaged blocks stopped the decode.
    bool lost() const { return m_lost; }
    bool cancelled() const { return m_cancelled; }
    // The data ran out before the end-of-image marker (libjpeg supplied one).
    bool endReached() const { return m_endReached; }

    // After the last row, before jpeg_finish_decompress (which frees libjpeg's record of the scans): notes whether
    // some data never came although libjpeg gave no warning of it (a progressive coefficient short of its last
    // bit, a component that no sequential scan carried).
    void judgeScans(const jpeg_decompress_struct& info);
    bool scansMissing() const { return m_scansMissing; }

private:
    static void onMessage(j_common_ptr info, int level);
    static void onProgress(j_common_ptr info);

    jpeg_progress_mgr m_progress {};
    const std::atomic<bool>* m_cancel = nullptr;
    unsigned m_componentsSeen = 0;
    bool m_lost = false;
    bool m_cancelled = false;
    bool m_endReached = false;
    bool m_scansMissing = false;
};

}  // namespace zoravi
