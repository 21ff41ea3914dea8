// Puts the calling thread into background mode (lowest CPU priority and idle I/O class) for the length of a scope.
// An unprivileged process may not raise a thread's priority again, so only enter it on threads the caller owns.
#pragma once

namespace zoravi {

class BackgroundPriorityScope {
public:
    explicit BackgroundPriorityScope(bool enable);
    ~BackgroundPriorityScope();
    BackgroundPriorityScope(const BackgroundPriorityScope&) = delete;
    BackgroundPriorityScope& operator=(const BackgroundPriorityScope&) = delete;

    // The thread's priority was changed and is restored by the destructor.
    bool isActive() const { return active; }

private:
    bool active = false;
    int previousNice = 0;
    int previousIoPriority = -1;  // -1: the I/O priority was not changed
    long threadId = 0;
};

}  // namespace zoravi
