// The process-wide state that the run's steps share. It lives below every
// group: the driver fills it from the command line, the installation and the
// diagnostics read and write their fields, and none of them needs the
// driver's header for it.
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

// The one instance of the run, defined in run_state.cc.
extern RunState runState;

}  // namespace updater
