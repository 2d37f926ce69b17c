// A GoogleTest program that ends in the ways the test emulator
// (scripts/wine_run.sh) must tell apart; only emulator_check.sh runs it, one
// test at a time, and judges how the emulator reported each end. Its helper
// is test_process.exe beside it.
//
// With KESTRIN_PROBE_CRASH_ONCE naming a file, each start adds one byte to
// that file before GoogleTest's main, and the first start (the file was
// empty or missing) then crashes there, before any output: a program that
// passes on its next start.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(value, length) : std::wstring();
}

// Adds one byte to |path| and says whether it was the file's first.
bool CountStart(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  LARGE_INTEGER size = {};
  const bool first = GetFileSizeEx(file, &size) && size.QuadPart == 0;
  DWORD written = 0;
  const bool counted = WriteFile(file, "x", 1, &written, nullptr) && written == 1;
  CloseHandle(file);
  return first && counted;
}

struct CrashOnFirstStart {
  CrashOnFirstStart() {
    const std::wstring marker = Environment(L"KESTRIN_PROBE_CRASH_ONCE");
    if (!marker.empty() && CountStart(marker))
      *static_cast<volatile int*>(nullptr) = 1;
  }
} crash_on_first_start;

std::wstring HelperPath() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\') + 1) + L"test_process.exe";
}

// Starts test_process.exe with |arguments|; the process handle, or null
// with the error in |error|.
HANDLE StartHelper(const std::wstring& arguments, DWORD* error) {
  const std::wstring helper = HelperPath();
  std::wstring command = L"\"" + helper + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    *error = GetLastError();
    return nullptr;
  }
  CloseHandle(process.hThread);
  *error = 0;
  return process.hProcess;
}

TEST(EmulatorProbe, Passes) {
  SUCCEED();
}

// Another Windows process ends this one while it sleeps: Wine then gives
// the Unix status 0.
TEST(EmulatorProbe, EndedFromOutside) {
  DWORD error = 0;
  HANDLE killer = StartHelper(L"end " + std::to_wstring(GetCurrentProcessId()), &error);
  ASSERT_NE(killer, nullptr) << "CreateProcessW failed with " << error;
  CloseHandle(killer);
  Sleep(INFINITE);
}

TEST(EmulatorProbe, EndsWithZeroMidTest) {
  ExitProcess(0);
}

// Removes its premature-exit file as GoogleTest does at the end of a run,
// then ends before GoogleTest's closing summary.
TEST(EmulatorProbe, EndsWithoutTheSummary) {
  ASSERT_TRUE(DeleteFileW(Environment(L"TEST_PREMATURE_EXIT_FILE").c_str())) << GetLastError();
  ExitProcess(0);
}

TEST(EmulatorProbe, StartsAChild) {
  DWORD error = 0;
  HANDLE child = StartHelper(L"sleep 0", &error);
  ASSERT_NE(child, nullptr) << "CreateProcessW failed with " << error;
  ASSERT_EQ(WaitForSingleObject(child, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(child);
}

// Keeps a child running until the check has looked at both processes and
// ended the child; KESTRIN_PROBE_READY names the file made once it runs.
TEST(EmulatorProbe, KeepsAChildUntilItEnds) {
  const std::wstring ready = Environment(L"KESTRIN_PROBE_READY");
  ASSERT_FALSE(ready.empty());
  DWORD error = 0;
  HANDLE child = StartHelper(L"hang", &error);
  ASSERT_NE(child, nullptr) << "CreateProcessW failed with " << error;
  HANDLE marker = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_NE(marker, INVALID_HANDLE_VALUE) << GetLastError();
  if (marker != INVALID_HANDLE_VALUE)
    CloseHandle(marker);
  EXPECT_EQ(WaitForSingleObject(child, INFINITE), WAIT_OBJECT_0);
  CloseHandle(child);
}

}  // namespace
