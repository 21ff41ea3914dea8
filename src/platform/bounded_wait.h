// Waiting for background readers at shutdown, within bounds. A read stuck in the kernel (a hung network share, a
// failing disk, a pipe with no writer) can outlast any wait: owners wait a bounded time and then leave such work
// behind, and the process, which must not run its exit-time destructors under work that still runs, then ends
// without them.
#pragma once

#include <QDeadlineTimer>

class QThread;
class QThreadPool;

namespace zoravi::platform {

// Waits up to timeoutMs for the thread to end. A thread still running then is left behind: it loses its parent,
// deletes itself once it ends (if it ever does) and counts as left behind until then. True when it had ended.
bool waitOrLeaveBehind(QThread* thread, int timeoutMs);

// Threads left behind that are still running.
int threadsLeftBehind();

// A pool whose tasks read outside data (folder listings, decodes, disk information); it must outlive the process's
// last call of waitForReaders.
void registerReaderPool(QThreadPool* pool);

// Waits for the registered pools and the application's global pool, all within one deadline. False when work is
// still running then or a thread was left behind: the process should end without its exit-time destructors.
bool waitForReaders(QDeadlineTimer deadline);

}  // namespace zoravi::platform
