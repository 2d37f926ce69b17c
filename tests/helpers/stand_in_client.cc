// Plays the Kestrin client in tests.
//
// Started with anything but "--start-updater" (as the updater relaunches
// it), it records the command line and working directory it was given, and
// the show state it was started with (STARTUPINFO's dwFlags and
// wShowWindow, in decimal, separated by a blank), into "client_record.txt"
// beside itself (UTF-16LE, the three separated by U+000A) and exits.
//
// "--start-updater UPDATER MODE [ARGS...]" starts UPDATER in the current
// directory with "-finishprocess <own id> <own creation time>" and ARGS, as
// the client hands over, then behaves by MODE: "exit" ends at once,
// "exit-after:MS" ends after MS milliseconds, "hang" never ends by itself.
#include <windows.h>

#include <cwchar>
#include <string>

#include "driver/client_launch.h"

namespace {

void Record() {
  wchar_t exe[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
  std::wstring path(exe, length);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"client_record.txt";
  wchar_t cwd[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  GetStartupInfoW(&startup);
  const std::wstring record = std::wstring(GetCommandLineW()) + L"\n" + cwd + L"\n" +
                              std::to_wstring(startup.dwFlags) + L" " +
                              std::to_wstring(startup.wShowWindow);
  // Written under a temporary name and renamed, so a test that sees the
  // file sees all of it.
  const std::wstring temporary = path + L".part";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  DWORD written = 0;
  WriteFile(file, record.data(), static_cast<DWORD>(record.size() * sizeof(wchar_t)), &written,
            nullptr);
  CloseHandle(file);
  MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int StartUpdater(int argc, wchar_t** argv) {
  if (argc < 4)
    return 2;
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const unsigned long long creation =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  std::wstring line = updater::QuoteArgument(argv[2]) + L" -finishprocess " +
                      std::to_wstring(GetCurrentProcessId()) + L" " + std::to_wstring(creation);
  for (int i = 4; i < argc; ++i)
    line += L" " + updater::QuoteArgument(argv[i]);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return 3;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  const std::wstring mode = argv[3];
  if (mode == L"hang") {
    Sleep(INFINITE);
  } else if (mode.rfind(L"exit-after:", 0) == 0) {
    Sleep(static_cast<DWORD>(_wtoi(mode.c_str() + 11)));
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"--start-updater")
    return StartUpdater(argc, argv);
  Record();
  return 0;
}
