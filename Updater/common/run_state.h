// The process-wide state that the run's steps share. It lives below every
// group: the driver fills it from the command line, the installation and the
// diagnostics read and write their fields, and none of them needs the
// driver's header for it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/owners.h"

namespace updater {

// The updater's own file name: its path must end with it (any case), and
// what stands before it is updaterDir.
inline constexpr std::wstring_view kUpdaterFileName = L"Updater.exe";

// The installed client's file name when the command line names none (or
// none that can be used); the scan installs the update's client under
// clientExeName in its place.
inline constexpr std::wstring_view kDefaultClientExeName = L"Kestrin.exe";

// The version numbers that the version file carries without a text. The
// uninstall entry is not refreshed for them, nor for 0 (no version).
inline constexpr int32_t kVersionWithoutText1 = 0x7FFFFFFE;
inline constexpr int32_t kVersionWithoutText2 = 0x7FFFFFFF;

struct RunState {
  // Filled by the command-line parse and the name check.
  std::wstring updaterPath;    // first element of the split command line
  std::wstring updaterDir;     // updaterPath less kUpdaterFileName; empty until the check passes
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
