// The pieces of the DLL guard, for its tests.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace updater {

// The fallback check of the executable's folder: returns only when no file
// matching "*.dll" lies there (folders so named do not count); anything else
// ends in FatalError.
void ScanForUnknownDlls();

// Shows |text| (with "\n\nError Code: " and the code appended when |code|,
// or else the thread's last error, is not 0) in the "Fatal Error" box, then
// ends the process with abort(). Never returns.
[[noreturn]] void FatalError(std::wstring_view text, DWORD code);

// Where an executable path splits into folder and file name: the later of
// its last backslash and last slash, or npos when it has neither.
size_t FindPathCut(std::wstring_view path);

// The fatal message for |dllName| found beside |exeName| in |exeFolder|.
std::wstring BuildUnknownDllMessage(std::wstring_view dllName,
                                    std::wstring_view exeName,
                                    std::wstring_view exeFolder);

// ---- For tests only: the system takes the restriction whenever it has the
// call, so no test could see it refused. When |call| is set, it is called
// with |context| and the flags in place of SetDefaultDllDirectories, and its
// result taken as the system's (FALSE: refused, and the guard falls back to
// ScanForUnknownDlls). None by default; returns the one it replaces.
struct DllDirectoriesCallForTesting {
  BOOL (*call)(void* context, DWORD flags) = nullptr;
  void* context = nullptr;
};
DllDirectoriesCallForTesting SetDllDirectoriesCallForTesting(DllDirectoriesCallForTesting call);

}  // namespace updater
