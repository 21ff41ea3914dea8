// The shared cancellation (or pause) flag handed from a requester to its background jobs.
#pragma once

#include <atomic>
#include <memory>

namespace zoravi {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag makeCancelFlag(bool value = false)
{
    return std::make_shared<std::atomic<bool>>(value);
}

inline bool isSet(const CancelFlag& flag)
{
    return flag && flag->load(std::memory_order_relaxed);
}

}  // namespace zoravi
