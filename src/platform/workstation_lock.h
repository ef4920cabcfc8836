#pragma once

// Locks the user's session; failures are ignored by design (study mode then
// only keeps the window on top and open).
class WorkstationLocker {
public:
    virtual ~WorkstationLocker() = default;
    virtual void lock() = 0;
    // LockWorkStation on Windows; the session's screen lock elsewhere.
    static WorkstationLocker &system();
};
