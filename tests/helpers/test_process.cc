// A process for the hand-off tests to wait for: "sleep MS" ends after MS
// milliseconds with exit code 0; "hang" never ends by itself.
//
// "desktop FILE" joins the desktop, creates FILE once the desktop is up, and
// never ends: scripts/wine_env.sh keeps one
// running for the whole suite. Wine starts the desktop's explorer.exe from
// the first process that needs it, and explorer.exe keeps that process's
// output open for as long as the desktop lives; a test that started it
// would be charged for every later test's time, and ctest would wait.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && wcscmp(argv[1], L"sleep") == 0) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (argc >= 2 && wcscmp(argv[1], L"hang") == 0)
    Sleep(INFINITE);
  if (argc >= 3 && wcscmp(argv[1], L"desktop") == 0) {
    GetDesktopWindow();  // returns once explorer.exe has made the desktop
    CloseHandle(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    Sleep(INFINITE);
  }
  return 2;
}
