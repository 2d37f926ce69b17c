// The hand-off from the client process that started the update.
#pragma once

#include <windows.h>

#include <cstdint>

namespace updater {

// Exit code given to a client that did not end in time.
inline constexpr UINT kParentTerminationExitCode = ERROR_PROCESS_ABORTED;  // 1067
// Each wait on the client's handle.
inline constexpr DWORD kParentWaitMs = 5000;

// Makes sure that the process |processId| created at |creationTime| (one
// 64-bit FILETIME number) has ended: waits up to 5000 ms, terminates it
// with exit code 1067 and waits up to 5000 ms again. A process that now
// holds the id but has another creation time is left alone. Returns 0 when
// the parent is gone (or was never there), 87 for unusable arguments, 1460
// when it survived termination, else the Win32 error of the failed step.
// Every handle it opened is closed on return.
[[nodiscard]] DWORD WaitForUpdateParent(uint32_t processId, uint64_t creationTime);

}  // namespace updater
