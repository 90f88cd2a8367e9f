// Whether a debugger (a tracer such as gdb or strace) is attached to this process: the
// server then writes its logs from the calling threads, so lines appear at once.
#pragma once

namespace qel::platform {

bool IsDebuggerPresent();

}  // namespace qel::platform
