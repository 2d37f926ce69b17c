// What the other groups call of the run driver: the process-wide state
// that the run shares between its steps, and the run itself.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "common/owners.h"

namespace updater {

struct RunState {
  // Filled by the command-line parse and the name check.
  std::wstring updaterPath;    // first element of the split command line
  std::wstring updaterDir;     // updaterPath less "Updater.exe"; empty until the check passes
  std::wstring targetDir;      // prefix that receives the update
  std::wstring clientExeName;  // the installed client's file name
  std::wstring customWorkDir;  // handed back to the client
  std::wstring launchKey;      // handed back to the client

  bool debugMode = false;  // "-debug" was met
  UniqueFile logFile;      // the open debug log; closing is CloseDebugLog()

  // Filled from the update's version file, read by the uninstall entry.
  int32_t versionNumber = 0;
  uint32_t versionTextBytes = 0;
  wchar_t versionText[32] = {};

  LPTOP_LEVEL_EXCEPTION_FILTER previousExceptionFilter = nullptr;
};

// The one instance of the run.
extern RunState runState;

// The whole run: the start-up guard, log and crash filter, the command line,
// the hand-off, the installation, the uninstall entry, the version-file
// deletion in write-protected mode and the relaunch of the client. Returns
// the process exit code, 0 on every path that reaches the end; only the
// start-up guard ends the process earlier.
int RunUpdater();

}  // namespace updater
