// Drives the DLL guard's pieces in a process of their own, since they end
// the process on a finding. "scan" runs the fallback scan of this program's
// folder and exits 0 when it returns; "fatal CODE" shows the fatal box for
// a fixed text; "guard" runs the guard twice; "guard-refused" too, with the
// restriction refused; "load" loads "shlwapi.dll" by name, and "guard-load"
// does so after running the guard twice.
#include <windows.h>

#include <cwchar>

#include "safety/dll_guard.h"
#include "safety/safety.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2)
    return 2;
  if (wcscmp(argv[1], L"scan") == 0) {
    updater::ScanForUnknownDlls();
    return 0;
  }
  if (wcscmp(argv[1], L"fatal") == 0 && argc >= 3) {
    SetLastError(ERROR_ACCESS_DENIED);
    updater::FatalError(L"Something failed!", static_cast<DWORD>(_wtoi(argv[2])));
  }
  if (wcscmp(argv[1], L"guard-refused") == 0) {
    // The system refuses the restriction: the exit code tells how often it
    // was asked (10 + calls) when the guard lets the run go on.
    static int calls = 0;
    updater::SetDllDirectoriesCallForTesting({[](void* context, DWORD flags) -> BOOL {
                                                ++*static_cast<int*>(context);
                                                SetLastError(flags == LOAD_LIBRARY_SEARCH_SYSTEM32
                                                                 ? ERROR_INVALID_PARAMETER
                                                                 : ERROR_INVALID_FUNCTION);
                                                return FALSE;
                                              },
                                              &calls});
    updater::GuardDllSearchPath();
    updater::GuardDllSearchPath();
    return 10 + calls;
  }
  if (wcscmp(argv[1], L"load") == 0)
    return LoadLibraryW(L"shlwapi.dll") != nullptr ? 0 : 1;
  if (wcscmp(argv[1], L"guard-load") == 0) {
    // The system's own call, counted: the exit code tells how often the
    // guard asked for the restriction (10 + calls), or 1 when the load
    // failed.
    static int calls = 0;
    updater::SetDllDirectoriesCallForTesting(
        {[](void* context, DWORD flags) -> BOOL {
           ++*static_cast<int*>(context);
           using Function = BOOL(WINAPI*)(DWORD);
           const auto system = reinterpret_cast<Function>(reinterpret_cast<void*>(
               GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
           return system != nullptr && system(flags);
         },
         &calls});
    updater::GuardDllSearchPath();
    updater::GuardDllSearchPath();
    return LoadLibraryW(L"shlwapi.dll") != nullptr ? 10 + calls : 1;
  }
  if (wcscmp(argv[1], L"guard") == 0) {
    updater::GuardDllSearchPath();
    updater::GuardDllSearchPath();
    return 0;
  }
  return 2;
}
