// A process for the hand-off tests to wait for: "sleep MS" ends after MS
// milliseconds with exit code 0; "hang" never ends by itself.
//
// "desktop FILE" joins the desktop, creates FILE once the desktop is up, and
// never ends: scripts/wine_env.sh keeps one
// running for the whole suite. Wine starts the desktop's explorer.exe from
// the first process that needs it, and explorer.exe keeps that process's
// output open for as long as the desktop lives; a test that started it
// would be charged for every later test's time, and ctest would wait.
//
// "hold FILE READY" opens FILE for reading with every sharing mode, creates
// READY, and holds FILE open until it is ended.
//
// "silent FILE" and "loud FILE" add one byte to FILE and end with exit
// code 1, the first without a word, the second after a line on its output:
// the check of the test emulator (tests/emulator) counts its starts so.
//
// "end PID" ends the process PID with TerminateProcess (exit code 1067)
// and ends with 0 once that call succeeded, else with 1 after naming the
// failing call's error on stderr: the emulator's check ends a GoogleTest
// program from outside with it.
//
// "services MS" waits up to MS milliseconds for the prefix's service
// processes and ends with 0 once all run, else with 1 after naming on
// stderr those that do not: the set-up checks with it that no test will be
// the process that starts them (they would hold that test's output open).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

namespace {

const wchar_t* const kServices[] = {L"services.exe", L"winedevice.exe", L"plugplay.exe",
                                    L"svchost.exe"};

bool Running(const wchar_t* name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return false;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
       more = Process32NextW(snapshot, &entry))
    found = _wcsicmp(entry.szExeFile, name) == 0;
  CloseHandle(snapshot);
  return found;
}

int WaitForServices(DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    int missing = 0;
    for (const wchar_t* name : kServices)
      missing += Running(name) ? 0 : 1;
    if (missing == 0)
      return 0;
    if (GetTickCount() - start > timeoutMs)
      break;
    Sleep(50);
  }
  for (const wchar_t* name : kServices) {
    if (!Running(name))
      fwprintf(stderr, L"not running: %ls\n", name);
  }
  return 1;
}

// Adds one byte to |path|, created when missing.
void CountStart(const wchar_t* path) {
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, "x", 1, &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && (wcscmp(argv[1], L"silent") == 0 || wcscmp(argv[1], L"loud") == 0)) {
    CountStart(argv[2]);
    if (wcscmp(argv[1], L"loud") == 0)
      std::printf("a line before the end\n");
    return 1;
  }
  if (argc >= 3 && wcscmp(argv[1], L"sleep") == 0) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (argc >= 2 && wcscmp(argv[1], L"hang") == 0)
    Sleep(INFINITE);
  if (argc >= 4 && wcscmp(argv[1], L"hold") == 0) {
    // Another program's open file that grants every sharing mode.
    if (CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE)
      return 1;
    CloseHandle(CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    Sleep(INFINITE);
  }
  if (argc >= 3 && wcscmp(argv[1], L"end") == 0) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(_wtoi(argv[2])));
    if (process == nullptr) {
      fwprintf(stderr, L"OpenProcess failed with %lu\n", GetLastError());
      return 1;
    }
    const BOOL ended = TerminateProcess(process, 1067);
    const DWORD error = GetLastError();
    CloseHandle(process);
    if (!ended)
      fwprintf(stderr, L"TerminateProcess failed with %lu\n", error);
    return ended ? 0 : 1;
  }
  if (argc >= 3 && wcscmp(argv[1], L"services") == 0)
    return WaitForServices(static_cast<DWORD>(_wtoi(argv[2])));
  if (argc >= 3 && wcscmp(argv[1], L"desktop") == 0) {
    GetDesktopWindow();  // returns once explorer.exe has made the desktop
    CloseHandle(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    Sleep(INFINITE);
  }
  return 2;
}
