// Drives the DLL guard's pieces in a process of their own, since they end
// the process on a finding. "scan" runs the fallback scan of this program's
// folder and exits 0 when it returns; "fatal CODE" shows the fatal box for
// a fixed text; "guard" runs the guard twice; "guard-refused" too, with the
// restriction refused.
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
  if (wcscmp(argv[1], L"guard") == 0) {
    updater::GuardDllSearchPath();
    updater::GuardDllSearchPath();
    return 0;
  }
  return 2;
}
