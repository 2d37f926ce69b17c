#include <windows.h>
#include <shellapi.h>

#include "common/owners.h"
#include "common/run_state.h"
#include "diagnostics/diagnostics.h"
#include "driver/client_launch.h"
#include "driver/command_line.h"
#include "driver/driver.h"
#include "driver/parent_handoff.h"
#include "driver/run_updater.h"
#include "install/install.h"
#include "safety/safety.h"

namespace updater {

namespace {

// In write-protected mode the client reads the update's version file to
// decide whether an update is pending; it goes whether or not "-update" ran.
void DeleteVersionFile() {
  if (::DeleteFileW(L"kupdates\\temp\\kdata\\version") ||
      ::DeleteFileW(L"kupdates\\ready\\kdata\\version")) {
    WriteDebugLog(L"Version file deleted!");
  } else {
    WriteDebugLog(L"Error: could not delete version file");
  }
}

}  // namespace

void RunUpdateSteps(const RunFlags& flags) {
  if (flags.parentProcessId != 0 && flags.handoffValid) {
    const DWORD error = WaitForUpdateParent(flags.parentProcessId, flags.parentCreationTime);
    if (error != 0) {
      WriteDebugLog(FormatErrorText(
          L"Could not finish closing Kestrin; continuing with copy retries.", error));
    }
  }
  if (InstallUpdate())
    RefreshUninstallEntry();
}

int RunUpdater() {
  GuardDllSearchPath();
  OpenDebugLog();
  runState.previousExceptionFilter = ::SetUnhandledExceptionFilter(CrashFilter);
  WriteDebugLog(L"Updaters started..");

  int argc = 0;
  UniqueLocalMemory<LPWSTR*> argv(::CommandLineToArgvW(::GetCommandLineW(), &argc));
  RunFlags flags;
  if (!argv || argc < 1) {
    WriteDebugLog(L"Error: No command line arguments!");
  } else {
    ParseCommandLine(argc, argv.get(), flags);
    if (SettleUpdaterDirectories(argv.get()[0], flags.writeProtected)) {
      if (flags.updateRequested)
        RunUpdateSteps(flags);
      if (flags.writeProtected)
        DeleteVersionFile();
    }
  }

  LaunchClient(flags.fromAutostart, flags.startInTray, flags.writeProtected);
  CloseDebugLog();
  argv.reset();
  return 0;
}

}  // namespace updater
