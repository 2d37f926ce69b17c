#include "support/test_support.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include "common/run_state.h"
#include "diagnostics/diagnostics.h"
#include "driver/client_launch.h"

namespace testing_support {

std::wstring ProgramDir() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring dir(path, length);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

std::wstring ProgramPath(const std::wstring& name) {
  return ProgramDir() + name;
}

TempDir::TempDir(bool enter) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  static LONG counter = 0;
  for (int attempt = 0;; ++attempt) {
    std::wstring candidate =
        std::wstring(base) + L"kupd_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
        std::to_wstring(InterlockedIncrement(&counter)) + L"_" + std::to_wstring(GetTickCount());
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate + L"\\";
      break;
    }
    if (attempt > 100)
      ADD_FAILURE() << "cannot create a temporary folder";
  }
  if (enter) {
    wchar_t current[MAX_PATH * 4];
    GetCurrentDirectoryW(MAX_PATH * 4, current);
    previous_ = current;
    SetCurrentDirectoryW(path_.c_str());
  }
}

TempDir::~TempDir() {
  if (!previous_.empty())
    SetCurrentDirectoryW(previous_.c_str());
  RemoveTree(path_.substr(0, path_.size() - 1));
}

void MakeDirs(const std::wstring& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if ((path[i] == L'\\' || path[i] == L'/') && i > 0 && path[i - 1] != L':')
      CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
  }
  CreateDirectoryW(path.c_str(), nullptr);
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  const size_t cut = path.find_last_of(L"\\/");
  if (cut != std::wstring::npos)
    MakeDirs(path.substr(0, cut));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot write " << std::string(path.begin(), path.end());
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

std::string ReadBytes(const std::wstring& path, bool* ok) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ok)
    *ok = file != INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE)
    return {};
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
    bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// Links made by PlantLink in this process, removed as links by RemoveTree.
std::vector<std::wstring>& PlantedLinks() {
  static std::vector<std::wstring> links;
  return links;
}

// Runs a Unix program (Wine starts ELF files as Unix processes) with
// |arguments| and waits for it.
void RunUnix(const std::wstring& program, const std::vector<std::string>& arguments) {
  std::wstring commandLine = program;
  for (const std::string& argument : arguments)
    commandLine += L" " + Quote(std::wstring(argument.begin(), argument.end()));
  RunProgram(commandLine, L"C:\\", 20000);
}

bool IsBelow(const std::wstring& path, const std::wstring& root) {
  return path.size() > root.size() && _wcsnicmp(path.c_str(), root.c_str(), root.size()) == 0 &&
         (path[root.size()] == L'\\' || path[root.size()] == L'/');
}

}  // namespace

std::string UnixPath(const std::wstring& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  auto toUnix = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr)
    return {};
  char* name = toUnix(path.c_str());
  if (name == nullptr)
    return {};
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

void PlantLink(const std::wstring& targetPath, const std::wstring& linkPath) {
  wchar_t full[MAX_PATH * 4];
  GetFullPathNameW(linkPath.c_str(), MAX_PATH * 4, full, nullptr);
  const std::string target = UnixPath(targetPath);
  const std::string link = UnixPath(full);
  ASSERT_FALSE(target.empty() || link.empty()) << "no Unix path for the link";
  // Wine does not wait for a Unix process, nor give its exit code: look for
  // the link until it is there.
  RunUnix(L"Z:\\bin\\ln", {"-s", target, link});
  ASSERT_TRUE(WaitUntil([&] { return GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES; }, 10000))
      << "ln -s failed for " << link;
  PlantedLinks().push_back(full);
}

bool PlantLinksAtLogNames(const std::wstring& targetPath, const std::wstring& dir, int seconds) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks = {{now.dwLowDateTime, now.dwHighDateTime}};
  const ULONGLONG end = ticks.QuadPart - ticks.QuadPart % 10000000ull + seconds * 10000000ull;
  for (int i = 0; i < seconds; ++i, ticks.QuadPart += 10000000ull) {
    const FILETIME at = {ticks.LowPart, ticks.HighPart};
    SYSTEMTIME utc, local;
    FileTimeToSystemTime(&at, &utc);
    SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    PlantLink(targetPath, dir + L"DebugLogs\\" + updater::FormatDate(local) + L"_" +
                              updater::FormatTimeOfDay(local) + L"_upd.txt");
  }
  GetSystemTimeAsFileTime(&now);
  const ULARGE_INTEGER after = {{now.dwLowDateTime, now.dwHighDateTime}};
  return after.QuadPart + 20000000ull <= end;
}

void RemoveTree(const std::wstring& path) {
  wchar_t full[MAX_PATH * 4];
  GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
  std::vector<std::wstring>& links = PlantedLinks();
  for (auto it = links.begin(); it != links.end();) {
    if (_wcsicmp(it->c_str(), full) == 0 || IsBelow(*it, full)) {
      RunUnix(L"Z:\\bin\\rm", {"-f", UnixPath(*it)});
      const std::wstring link = *it;
      WaitUntil([&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; }, 10000);
      it = links.erase(it);
    } else {
      ++it;
    }
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..")
        RemoveTree(path + L"\\" + name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

namespace {

void ListInto(const std::wstring& root,
              const std::wstring& relative,
              std::map<std::wstring, std::string>& tree) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((root + relative + L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE)
    return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..")
      continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      tree[relative + name + L"\\"] = "";
      ListInto(root, relative + name + L"\\", tree);
    } else {
      tree[relative + name] = ReadBytes(root + relative + name);
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

}  // namespace

std::map<std::wstring, std::string> ListTree(const std::wstring& root) {
  std::map<std::wstring, std::string> tree;
  std::wstring base = root;
  if (!base.empty() && base.back() != L'\\')
    base.push_back(L'\\');
  ListInto(base, L"", tree);
  return tree;
}

std::string Utf16Bytes(const std::wstring& text) {
  std::string bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return bytes;
}

std::vector<std::wstring> SplitLog(const std::string& bytes) {
  EXPECT_EQ(bytes.size() % 2, 0u) << "a log of an odd byte count";
  std::vector<std::wstring> lines;
  std::wstring current;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const wchar_t c = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (c == L'\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  EXPECT_TRUE(current.empty()) << "the log does not end with U+000A";
  return lines;
}

std::string ReadOnlyLog(const std::wstring& dir, std::wstring* name) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((dir + L"DebugLogs\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        names.push_back(entry.cFileName);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  EXPECT_EQ(names.size(), 1u) << "expected exactly one log file";
  if (names.empty())
    return {};
  if (name)
    *name = names[0];
  return ReadBytes(dir + L"DebugLogs\\" + names[0]);
}

LogCapture::LogCapture() {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  wchar_t file[MAX_PATH];
  GetTempFileNameW(base, L"log", 0, file);
  path_ = file;
  updater::runState.logFile.reset(CreateFileW(path_.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(updater::runState.logFile.valid());
}

LogCapture::~LogCapture() {
  updater::runState.logFile.reset();
  DeleteFileW(path_.c_str());
}

std::vector<std::wstring> LogCapture::Lines() const {
  return SplitLog(ReadBytes(path_));
}

HANDLE StartProgram(const std::wstring& commandLine,
                    const std::wstring& workDir,
                    DWORD* processId) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  std::wstring mutableLine = commandLine;
  if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      workDir.empty() ? nullptr : workDir.c_str(), &startup, &process)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return nullptr;
  }
  CloseHandle(process.hThread);
  if (processId)
    *processId = process.dwProcessId;
  return process.hProcess;
}

DWORD WaitForExit(HANDLE process, DWORD timeoutMs) {
  if (process == nullptr)
    return ~0u;
  DWORD code = ~0u;
  if (WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process, &code);
  } else {
    ADD_FAILURE() << "program did not end in time";
    TerminateProcess(process, 1);
  }
  CloseHandle(process);
  return code;
}

DWORD RunProgram(const std::wstring& commandLine, const std::wstring& workDir, DWORD timeoutMs) {
  return WaitForExit(StartProgram(commandLine, workDir), timeoutMs);
}

bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - start > timeoutMs)
      return false;
    Sleep(20);
  }
  return true;
}

bool WaitForFile(const std::wstring& path, DWORD timeoutMs) {
  return WaitUntil([&] { return Exists(path); }, timeoutMs);
}

uint64_t CreationTimeOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(process, &created, &exited, &kernel, &user);
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool RequireDisplay() {
  wchar_t display[256];
  if (GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0) {
    ADD_FAILURE() << "This test shows a message box and needs an X display (DISPLAY is unset). "
                     "Run the suite through scripts/test.sh, which starts Xvfb.";
    return false;
  }
  return true;
}

BoxAnswerer::BoxAnswerer(std::wstring title, std::vector<int> answers, DWORD processId)
    : title_(std::move(title)), answers_(std::move(answers)), processId_(processId) {
  InitializeCriticalSection(&lock_);
  thread_ = std::thread([this] { Run(); });
}

BoxAnswerer::~BoxAnswerer() {
  stop_ = true;
  thread_.join();
  DeleteCriticalSection(&lock_);
}

void BoxAnswerer::Run() {
  size_t answered = 0;
  HWND last = nullptr;
  while (!stop_ && answered < answers_.size()) {
    HWND box = nullptr;
    for (HWND candidate = FindWindowExW(nullptr, nullptr, L"#32770", title_.c_str());
         candidate != nullptr;
         candidate = FindWindowExW(nullptr, candidate, L"#32770", title_.c_str())) {
      DWORD owner = 0;
      GetWindowThreadProcessId(candidate, &owner);
      if (owner != 0 && owner == processId_) {
        box = candidate;
        break;
      }
    }
    if (box == nullptr || box == last || !IsWindowVisible(box)) {
      if (box == nullptr)
        last = nullptr;
      Sleep(20);
      continue;
    }
    wchar_t text[8192] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 8192);
    EnterCriticalSection(&lock_);
    texts_.push_back(text);
    LeaveCriticalSection(&lock_);
    PostMessageW(box, WM_COMMAND, answers_[answered], 0);
    ++answered;
    last = box;
  }
}

std::vector<std::wstring> BoxAnswerer::Texts() {
  EnterCriticalSection(&lock_);
  std::vector<std::wstring> copy = texts_;
  LeaveCriticalSection(&lock_);
  return copy;
}

bool ReadClientRecord(const std::wstring& clientDir,
                      std::wstring* commandLine,
                      std::wstring* workDir,
                      DWORD timeoutMs) {
  const std::wstring path = clientDir + L"client_record.txt";
  if (!WaitForFile(path, timeoutMs))
    return false;
  const std::string bytes = ReadBytes(path);
  std::wstring text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  const size_t cut = text.find(L'\n');
  if (commandLine)
    *commandLine = text.substr(0, cut);
  if (workDir)
    *workDir = cut == std::wstring::npos ? L"" : text.substr(cut + 1);
  return true;
}

std::wstring Quote(const std::wstring& element) {
  return updater::QuoteArgument(element);
}

}  // namespace testing_support

namespace testing_support {

SampleInstall::SampleInstall() {
  MakeDirs(app());
  EXPECT_TRUE(CopyFileW(ProgramPath(L"Updater.exe").c_str(), updater().c_str(), FALSE));
  EXPECT_TRUE(CopyFileW(ProgramPath(L"stand_in_client.exe").c_str(),
                        (app() + L"Kestrin.exe").c_str(), FALSE));
}

DWORD SampleInstall::Run(const std::wstring& arguments, DWORD timeoutMs) {
  // Started by a relative path from the working folder, as the client does.
  return RunCommand(arguments.empty() ? L"app\\Updater.exe" : L"app\\Updater.exe " + arguments,
                    timeoutMs);
}

DWORD SampleInstall::Run(const std::wstring& arguments, BoxAnswerer& answerer, DWORD timeoutMs) {
  return RunCommand(L"app\\Updater.exe " + arguments, timeoutMs, &answerer);
}

DWORD SampleInstall::RunCommand(const std::wstring& line, DWORD timeoutMs, BoxAnswerer* answerer) {
  wchar_t previous[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, previous);
  SetCurrentDirectoryW(work().c_str());
  HANDLE process = StartProgram(line, work(), &processId_);
  SetCurrentDirectoryW(previous);
  if (answerer)
    answerer->WatchProcess(processId_);
  return WaitForExit(process, timeoutMs);
}

bool SampleInstall::ClientRecord(std::wstring* commandLine,
                                 std::wstring* workDir,
                                 DWORD timeoutMs) {
  return ReadClientRecord(app(), commandLine, workDir, timeoutMs);
}

std::vector<std::wstring> SampleInstall::LogLines() {
  return SplitLog(ReadOnlyLog(work()));
}

}  // namespace testing_support
