// A process for the hand-off tests to wait for: "sleep MS" ends after MS
// milliseconds with exit code 0; "hang" never ends by itself.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && wcscmp(argv[1], L"sleep") == 0) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (argc >= 2 && wcscmp(argv[1], L"hang") == 0)
    Sleep(INFINITE);
  return 2;
}
