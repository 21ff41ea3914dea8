// A read stuck in the kernel, on demand: a named pipe (given any name, such as "stuck.png") that blocks whoever opens
// it for reading until the test lets the read end.
#pragma once

#include "support/hang_guard.h"

#include <QString>

namespace zoravi::test {

class BlockedPipe {
public:
    explicit BlockedPipe(const QString& path);
    ~BlockedPipe();
    BlockedPipe(const BlockedPipe&) = delete;
    BlockedPipe& operator=(const BlockedPipe&) = delete;

    bool isMade() const { return made; }
    // Waits (up to timeoutMs) until a reader has opened the pipe, and keeps it blocked in its read from then on.
    bool waitForReader(int timeoutMs = zoravi::test::HangGuardMs);
    // Every reader's read ends (end of file) and the pipe is gone.
    void release();

private:
    QString path;
    bool made = false;
    int writer = -1;
};

}  // namespace zoravi::test
