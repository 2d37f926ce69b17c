#include "safety/dll_guard.h"

#include <cstdlib>
#include <utility>

#include "common/names.h"
#include "common/owners.h"
#include "common/proc_address.h"
#include "diagnostics/diagnostics.h"
#include "safety/safety.h"

namespace updater {

namespace {

INIT_ONCE guardOnce = INIT_ONCE_STATIC_INIT;

DllDirectoriesCallForTesting dllDirectoriesCallForTesting;

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

BOOL CALLBACK GuardOnce(INIT_ONCE*, void*, void**) {
  // By name at run time: systems without the entry must still start.
  UniqueModule kernel32(::LoadLibraryW(L"kernel32.dll"));
  if (!kernel32) {
    ScanForUnknownDlls();
    return TRUE;
  }
  const auto setDefaultDllDirectories =
      ProcAddressOf<SetDefaultDllDirectoriesFunction>(kernel32.get(), "SetDefaultDllDirectories");
  if (setDefaultDllDirectories == nullptr) {
    ScanForUnknownDlls();
    return TRUE;
  }
  const BOOL restricted =
      dllDirectoriesCallForTesting.call
          ? dllDirectoriesCallForTesting.call(dllDirectoriesCallForTesting.context,
                                              LOAD_LIBRARY_SEARCH_SYSTEM32)
          : setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Refused, the search is what it was without the call: the folder is
  // checked as on a system that lacks it.
  if (!restricted)
    ScanForUnknownDlls();
  return TRUE;
}

}  // namespace

DllDirectoriesCallForTesting SetDllDirectoriesCallForTesting(DllDirectoriesCallForTesting call) {
  return std::exchange(dllDirectoriesCallForTesting, call);
}

void GuardDllSearchPath() {
  // Fails only when the body returns FALSE, which it never does: a body
  // that cannot guard ends the process itself.
  static_cast<void>(::InitOnceExecuteOnce(&guardOnce, GuardOnce, nullptr, nullptr));
}

// npos is the largest size_t, so a plain maximum would prefer a missing separator; that is why
// each npos is handled first. In C:\app/x.exe the separators lie at 2 and 6, and 6 wins.
size_t FindPathCut(std::wstring_view path) {
  const size_t backslash = path.rfind(L'\\');
  const size_t slash = path.rfind(L'/');
  if (backslash == std::wstring_view::npos)
    return slash;
  if (slash == std::wstring_view::npos)
    return backslash;
  return backslash > slash ? backslash : slash;
}

std::wstring BuildUnknownDllMessage(std::wstring_view dllName,
                                    std::wstring_view exeName,
                                    std::wstring_view exeFolder) {
  std::wstring message = L"Unknown DLL library \"";
  message.append(dllName);
  message += L"\" found in the directory with ";
  message.append(exeName);
  message +=
      L".\n\nThis may be a virus or a malicious program. \n\nPlease remove all DLL libraries "
      L"from this directory:\n\n";
  message.append(exeFolder);
  message += L"\n\nAlternatively, you can move ";
  message.append(exeName);
  message += L" to a new directory.";
  return message;
}

void ScanForUnknownDlls() {
  const std::wstring module = RunningModulePath();
  if (module.empty())
    FatalError(L"Could not get executable path!", 0);

  const std::wstring_view path = module;
  const size_t cut = FindPathCut(path);
  if (cut == std::wstring_view::npos)
    FatalError(L"Could not get executable directory!", 0);

  // For C:\app\Updater.exe the cut is 6: folder is C:\app, exeName is Updater.exe and the pattern
  // becomes C:\app\*.dll. Both views point into module, which must outlive them.
  const std::wstring_view folder = path.substr(0, cut);
  const std::wstring_view exeName = path.substr(cut + 1);
  std::wstring pattern(path.substr(0, cut + 1));
  pattern += L"*.dll";

  WIN32_FIND_DATAW entry;
  UniqueFind search(::FindFirstFileW(pattern.c_str(), &entry));
  if (!search) {
    const DWORD error = ::GetLastError();
    // Of the ways the first search can fail, only "no match" lets the process go on.
    if (error == ERROR_FILE_NOT_FOUND)
      return;
    FatalError(L"Could not enumerate executable path!", error);
  }
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      FatalError(BuildUnknownDllMessage(entry.cFileName, exeName, folder), 0);
  } while (::FindNextFileW(search.get(), &entry));
}

void FatalError(std::wstring_view text, DWORD code) {
  if (code == 0)
    code = ::GetLastError();
  std::wstring message(text);
  if (code != 0) {
    message += L"\n\nError Code: ";
    message += FormatDecimal(code);
  }
  // The process ends whatever the box did: its only button says nothing.
  static_cast<void>(::MessageBoxW(nullptr, message.c_str(), L"Fatal Error", MB_ICONERROR));
  std::abort();
}

}  // namespace updater
