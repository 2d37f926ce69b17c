// A DLL planted beside a program under a system library's name. Loaded, it
// leaves "planted_loaded.txt" beside itself, so a test can tell that it was.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason != DLL_PROCESS_ATTACH)
    return TRUE;
  wchar_t path[MAX_PATH * 2];
  DWORD length = GetModuleFileNameW(instance, path, MAX_PATH * 2);
  while (length > 0 && path[length - 1] != L'\\')
    --length;
  lstrcpyW(path + length, L"planted_loaded.txt");
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  return TRUE;
}
