// Running a procedure on the main thread from another thread and waiting for it, the way
// background threads hand results to the code that owns the user's objects. A waiting
// procedure wakes the main thread's message loop with WM_NULL; the loop runs it when it
// dispatches that message (or the main thread runs it in CheckSynchronize while it waits
// for something else).
#pragma once

#include <cstdint>
#include <functional>

namespace qel::platform {

// The thread completions run on: the process's first thread unless another is set.
uint32_t MainThreadId();
void SetMainThreadId(uint32_t thread_id);
bool IsMainThread();

// Runs the procedure on the main thread and waits until it has run; on the main thread
// itself it runs at once. An exception of the procedure reaches the caller. While it
// waits, give_up is asked every 100 ms: when it says so before the main thread took the
// procedure, the procedure is withdrawn and false comes back.
bool Synchronize(const std::function<void()>& procedure,
                 const std::function<bool()>& give_up = {});

// On the main thread: runs every waiting procedure, first waiting up to timeout_ms for
// one to arrive when none waits. True when any ran.
bool CheckSynchronize(int timeout_ms = 0);

}  // namespace qel::platform
