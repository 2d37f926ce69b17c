/*
 * Waits on the given process and, if that times out, ends it by force and waits once more. Because
 * Windows can give an ended process's id to a new one, a handle opened by id is used only after
 * its creation time matches the caller's. The handle from the first wait also serves the second.
 */
#include "driver/parent_handoff.h"

#include <string>

#include "common/owners.h"
#include "diagnostics/diagnostics.h"

namespace updater {

namespace {

constexpr DWORD kWatchAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
// The right to terminate is asked for only after a timeout, so a process that denies it can still
// be waited on.
constexpr DWORD kTeardownAccess = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION;

// Reads the creation time of |process| into |creationTime|; on failure
// returns the error code, else 0.
DWORD ReadCreationTime(HANDLE process, uint64_t& creationTime) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user))
    return ::GetLastError();
  // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
  creationTime = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return 0;
}

// Waits on |watch| for the teardown's second chance. |timeoutResult| is what
// a timeout means to the caller.
DWORD WaitAfterTeardown(HANDLE watch, DWORD timeoutResult) {
  switch (::WaitForSingleObject(watch, kParentWaitMs)) {
    case WAIT_OBJECT_0:
      return 0;
    case WAIT_TIMEOUT:
      return timeoutResult;
    default:
      return ::GetLastError();
  }
}

DWORD TearDownParent(uint32_t processId, uint64_t creationTime, HANDLE watch) {
  UniqueHandle teardown(::OpenProcess(kTeardownAccess, FALSE, processId));
  if (!teardown)
    return ::GetLastError();
  uint64_t actualCreation = 0;
  if (const DWORD error = ReadCreationTime(teardown.get(), actualCreation))
    return error;
  if (actualCreation != creationTime)
    return 0;  // the id changed owner during the first wait

  WriteDebugLog(L"Update parent teardown timed out; terminating it.");
  if (!::TerminateProcess(teardown.get(), kParentTerminationExitCode)) {
    const DWORD terminateError = ::GetLastError();
    // Termination can fail because the process is already ending, so a wait that succeeds still
    // counts as success; otherwise the first error is the one reported.
    return WaitAfterTeardown(watch, terminateError) == 0 ? 0 : terminateError;
  }
  // TerminateProcess only starts the ending, so the exit must still be awaited.
  return WaitAfterTeardown(watch, ERROR_TIMEOUT);
}

}  // namespace

DWORD WaitForUpdateParent(uint32_t processId, uint64_t creationTime) {
  // Its own id is refused, since the updater would wait on itself and then terminate itself.
  if (processId == 0 || creationTime == 0 || processId == ::GetCurrentProcessId())
    return ERROR_INVALID_PARAMETER;

  WriteDebugLog(L"Waiting for update parent " + FormatDecimal(processId) + L" (created " +
                FormatDecimal64(creationTime) + L").");

  UniqueHandle watch(::OpenProcess(kWatchAccess, FALSE, processId));
  if (!watch) {
    const DWORD error = ::GetLastError();
    // OpenProcess gives this error for an id that no process holds, so the parent is gone.
    return error == ERROR_INVALID_PARAMETER ? 0 : error;
  }
  uint64_t actualCreation = 0;
  if (const DWORD error = ReadCreationTime(watch.get(), actualCreation))
    return error;
  if (actualCreation != creationTime) {
    WriteDebugLog(L"Update parent already exited; process id was reused.");
    return 0;
  }

  switch (::WaitForSingleObject(watch.get(), kParentWaitMs)) {
    case WAIT_OBJECT_0:
      return 0;
    case WAIT_TIMEOUT:
      return TearDownParent(processId, creationTime, watch.get());
    default:
      return ::GetLastError();
  }
}

}  // namespace updater
