// How often the receive writers record where a transfer resumes: after a second or 32 MiB, whichever comes first.
// A process may set another interval once at its start (the kill-trial engines do, so that a small file spans
// several records); writers made afterwards take it.
#pragma once

#include <QtGlobal>

namespace zoravi::transfer {

struct CheckpointInterval {
    qint64 milliseconds = 1000;
    qint64 bytes = 32 * 1024 * 1024;
};

CheckpointInterval checkpointInterval();
void setCheckpointInterval(const CheckpointInterval& interval);

}  // namespace zoravi::transfer
