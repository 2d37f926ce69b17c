// The control of the planted-DLL test: loads "shlwapi.dll" by name with the
// process's default search, as an unguarded program would.
#include <windows.h>

int wmain() {
  return LoadLibraryW(L"shlwapi.dll") != nullptr ? 0 : 1;
}
