#include "support/test_support.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/run_state.h"
#include "diagnostics/diagnostics.h"
#include "driver/client_launch.h"

namespace testing_support {

namespace {

// |text| with every character outside ASCII as '?', for failure messages.
std::string Narrow(const std::wstring& text) {
  std::string narrow;
  // Each wchar_t is replaced by itself, so a surrogate pair comes out as two question marks.
  for (wchar_t c : text)
    narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return narrow;
}

}  // namespace

std::wstring ProgramDir() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring dir(path, length);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

// Looks beside the test program and not in the current directory, so it still holds while a
// TempDir has moved that directory.
std::wstring ProgramPath(const std::wstring& name) {
  return ProgramDir() + name;
}

// path_ ends in a backslash, so names are appended as they are. With |enter| the whole process
// moves into the folder, and an empty previous_ later tells the destructor that there is no
// directory to go back to.
TempDir::TempDir(bool enter) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  // Every name has the same length (the process id and a counter, both of
  // fixed width), so that no path length that a test relies on depends on
  // the process or on how many folders came before.
  static LONG counter = 0;
  constexpr int kAttempts = 100;
  DWORD error = 0;
  std::wstring candidate;
  // CreateDirectoryW fails when the name is taken, for instance by a folder left from an earlier
  // process with the same id. The loop then tries the next counter value and keeps the last error
  // for the message.
  for (int attempt = 0; attempt < kAttempts && path_.empty(); ++attempt) {
    wchar_t name[32];
    // Process id 0x1A4 with the first counter value gives kupd_000001A4_0001. The interlocked
    // increment keeps two threads from getting the same number, and the remainder keeps it to four
    // digits.
    swprintf(name, 32, L"kupd_%08lX_%04lu", GetCurrentProcessId(),
             static_cast<unsigned long>(InterlockedIncrement(&counter) % 10000));
    candidate = std::wstring(base) + name;
    if (CreateDirectoryW(candidate.c_str(), nullptr))
      path_ = candidate + L"\\";
    else
      error = GetLastError();
  }
  if (path_.empty()) {
    // Nothing may run in a folder that is not the test's own.
    throw std::runtime_error("cannot create a temporary folder: " + std::to_string(kAttempts) +
                             " tries failed, the last at " + Narrow(candidate) + " with error " +
                             std::to_string(error));
  }
  if (enter) {
    wchar_t current[MAX_PATH * 4];
    GetCurrentDirectoryW(MAX_PATH * 4, current);
    previous_ = current;
    SetCurrentDirectoryW(path_.c_str());
  }
}

TempDir::~TempDir() {
  // Leave the folder first: Windows does not remove a directory that is some process's current
  // directory.
  if (!previous_.empty())
    SetCurrentDirectoryW(previous_.c_str());
  // Dropping the last character removes the trailing backslash. path_ cannot be empty here,
  // because the constructor throws when it has no folder.
  const std::wstring folder = path_.substr(0, path_.size() - 1);
  // A process that the test started may still hold a file for a moment.
  WaitUntil(
      [&] {
        RemoveTree(folder);
        return !Exists(folder);
      },
      10000);
  // A folder that outlives the wait fails the test, and the names still in it hint at what kept
  // them.
  if (Exists(folder)) {
    std::string left;
    for (const auto& [name, content] : ListTree(folder))
      left += " " + Narrow(name);
    ADD_FAILURE() << "the test's folder " << Narrow(folder) << " was left behind, holding:"
                  << (left.empty() ? std::string(" nothing") : left);
  }
}

void MakeDirs(const std::wstring& path) {
  // Creates each parent as its separator is reached and ignores failures, since a parent that
  // already exists is the usual case. The separator after a drive's colon is skipped: C:\a\b
  // creates C:\a in the loop and C:\a\b after it.
  for (size_t i = 0; i < path.size(); ++i) {
    if ((path[i] == L'\\' || path[i] == L'/') && i > 0 && path[i - 1] != L':')
      CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
  }
  CreateDirectoryW(path.c_str(), nullptr);
}

// Creates missing parent folders and replaces an existing file. The assertion leaves only this
// function, so after a failed open the calling test carries on unless it checks for that itself.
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

// An empty result can mean an empty file or one that did not open; |ok| tells the two apart.
// Sharing read, write and delete lets it read a log that its writer still holds open.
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
  // Success with zero bytes is the end of the file. A read error also ends the loop, and what was
  // read until then is returned.
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
    bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// True for files and folders alike. Any failure to read the attributes counts as absence, be it a
// missing parent or a refused access.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // The first test is needed because INVALID_FILE_ATTRIBUTES has every bit set and would pass for
  // a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Returns bare names without their folder, in the order of the listing. Nothing is filtered, so a
// pattern ending in \* also yields the entries . and .. of a folder.
std::vector<std::wstring> NamesMatching(const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE)
    return names;
  do
    names.push_back(entry.cFileName);
  while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

namespace {

// Links made by PlantLink in this process, removed as links by RemoveTree.
std::vector<std::wstring>& PlantedLinks() {
  // Entries are full paths, because RemoveTree compares them with the full path of the tree it
  // removes.
  static std::vector<std::wstring> links;
  return links;
}

// Runs a Unix program (Wine starts ELF files as Unix processes) with
// |arguments| and waits for it.
void RunUnix(const std::wstring& program, const std::vector<std::string>& arguments) {
  // StartProgram yields no handle for a Unix process, so RunProgram comes back at once with ~0u.
  // That is why no result is passed on and callers watch for the effect instead.
  std::wstring commandLine = program;
  for (const std::string& argument : arguments)
    commandLine += L" " + Quote(std::wstring(argument.begin(), argument.end()));
  RunProgram(commandLine, L"C:\\", 20000);
}

// A prefix counts only when a separator follows it: C:\a\b is below C:\a, while C:\ab and C:\a
// itself are not. The size test comes first so that the index of that separator is in range.
bool IsBelow(const std::wstring& path, const std::wstring& root) {
  return path.size() > root.size() && _wcsnicmp(path.c_str(), root.c_str(), root.size()) == 0 &&
         (path[root.size()] == L'\\' || path[root.size()] == L'/');
}

}  // namespace

const char kSwapperSource[] =
    "#define _GNU_SOURCE\n#include <fcntl.h>\n#include <stdio.h>\n#include <unistd.h>\n"
    "#include <sys/syscall.h>\n"
    "int main(int argc, char** argv) {\n"
    "  for (long n = 1;; ++n) {\n"
    "    syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], 2 /* EXCHANGE */);\n"
    "    if (n == 1) close(open(argv[3], O_CREAT | O_WRONLY, 0644));\n"
    "    if ((n & 1023) == 0 && access(argv[4], F_OK) == 0) break;\n"
    "  }\n"
    "  return 0;\n"
    "}\n";

std::string UnixPath(const std::wstring& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  // This export exists only in Wine's kernel32. On Windows the lookup gives null and the result is
  // empty, which callers report as a failure.
  auto toUnix = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr)
    return {};
  char* name = toUnix(path.c_str());
  if (name == nullptr)
    return {};
  std::string result = name;
  // Wine allocates the name on the process heap and leaves it to the caller, so it is copied first
  // and then freed there.
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

void PlantLink(const std::wstring& targetPath, const std::wstring& linkPath, bool hard) {
  wchar_t full[MAX_PATH * 4];
  // The link's path is made absolute before it is stored, since the current directory may be
  // another one by the time RemoveTree looks for it.
  GetFullPathNameW(linkPath.c_str(), MAX_PATH * 4, full, nullptr);
  const std::string target = UnixPath(targetPath);
  const std::string link = UnixPath(full);
  ASSERT_FALSE(target.empty() || link.empty()) << "no Unix path for the link";
  // Wine does not wait for a Unix process, nor give its exit code: look for
  // the link until it is there.
  if (hard)
    RunUnix(L"Z:\\bin\\ln", {target, link});
  else
    RunUnix(L"Z:\\bin\\ln", {"-s", target, link});
  ASSERT_TRUE(WaitUntil([&] { return GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES; }, 10000))
      << "ln -s failed for " << link;
  // Noted only once the link has been seen; a failed assertion above returns before this point.
  PlantedLinks().push_back(full);
}

// Goes through drive Z:, which Wine by default maps to the Unix root, so /tmp/a becomes Z:\tmp\a.
// The path has to be absolute, because the drive is put straight before it.
std::wstring WindowsPathOfUnix(const std::string& unixPath) {
  std::wstring path = L"Z:";
  for (char c : unixPath)
    path.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return path;
}

namespace {

// Paths whose write permission DenyWrite took, given back by RemoveTree.
std::vector<std::wstring>& DeniedPaths() {
  // Holds what FullPath returns, so that different spellings of one path can be matched by a plain
  // comparison without case.
  static std::vector<std::wstring> paths;
  return paths;
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
  std::wstring result(full, length);
  while (result.size() > 3 && result.back() == L'\\')
    result.pop_back();
  return result;
}

bool IsReadOnly(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // As in IsDirectory, the invalid value has to be ruled out first, or a missing file would count
  // as read-only.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// chmod |mode| |path|, looked for until Wine shows the read-only attribute
// as |readOnly| (a Unix process is not waited for).
void Chmod(const std::wstring& path, const char* mode, bool readOnly) {
  const std::string unixPath = UnixPath(FullPath(path));
  ASSERT_FALSE(unixPath.empty()) << "no Unix path for " << std::string(path.begin(), path.end());
  RunUnix(L"Z:\\bin\\chmod", {mode, unixPath});
  // Polls the attribute itself, because that is the one sign that chmod has run. An assertion that
  // fails here leaves Chmod, not its caller.
  ASSERT_TRUE(WaitUntil([&] { return IsReadOnly(path) == readOnly; }, 10000))
      << "chmod " << mode << " failed for " << unixPath;
}

}  // namespace

namespace {

// Runs the Unix command |make| in the folder of |path| with its name as
// the last argument (a socket's path is limited to 108 bytes, and the
// test folders' Unix paths are longer), and waits until the entry stands
// there.
bool MakeUnixEntry(const std::wstring& path, const std::wstring& make) {
  const std::string unix = UnixPath(FullPath(path));
  const size_t cut = unix.find_last_of('/');
  if (unix.empty() || cut == std::string::npos)
    return false;
  const std::wstring folder(unix.begin(), unix.begin() + cut);
  const std::wstring name(unix.begin() + cut + 1, unix.end());
  RunProgram(L"Z:\\bin\\sh -c " + Quote(L"cd '" + folder + L"' && " + make + L" '" + name +
                                        L"' && touch '" + name + L".made'"),
             L"C:\\", 20000);
  // A pipe's attributes cannot be read by name under Wine: a file made
  // after it tells that it is there.
  const bool made = WaitForFile(path + L".made");
  DeleteFileW((path + L".made").c_str());
  return made;
}

}  // namespace

bool MakeFifo(const std::wstring& path) {
  return MakeUnixEntry(path, L"mkfifo");
}

bool MakeUnixSocket(const std::wstring& path) {
  // Bound and left: the socket file stays after the process has ended.
  return MakeUnixEntry(
      path, L"python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])'");
}

void DenyWrite(const std::wstring& path) {
  Chmod(path, "a-w", true);
  // Noted even when chmod failed, as the assertion ends only Chmod. RemoveTree then tries to give
  // the permission back in either case.
  DeniedPaths().push_back(FullPath(path));
}

void AllowWrite(const std::wstring& path) {
  Chmod(path, "u+w", false);
  std::vector<std::wstring>& denied = DeniedPaths();
  const std::wstring full = FullPath(path);
  // Removes every entry for the path, since it may have been denied more than once.
  denied.erase(
      std::remove_if(denied.begin(), denied.end(),
                     [&](const std::wstring& p) { return _wcsicmp(p.c_str(), full.c_str()) == 0; }),
      denied.end());
}

bool RequireUnprivileged() {
  // The probe runs once per process and its answer is kept, while the failure below is added on
  // each call. The result is fixed before the probe's destructor runs, and that destructor
  // restores the permission through RemoveTree.
  static const bool enforced = [] {
    TempDir probe(false);
    const std::wstring closed = probe / L"closed";
    CreateDirectoryW(closed.c_str(), nullptr);
    DenyWrite(closed);
    // The last error is read only if the creation failed, and directly after it, so no other call
    // can have changed it.
    const bool refused = !CreateDirectoryW((closed + L"\\inside").c_str(), nullptr) &&
                         GetLastError() == ERROR_ACCESS_DENIED;
    return refused;
  }();
  if (!enforced) {
    ADD_FAILURE() << "This test needs real permission faults, and a folder without write "
                     "permission was still written to (running as root?). Run the suite "
                     "through scripts/test.sh, which runs the tests as the user kestrin-test.";
  }
  return enforced;
}

namespace {

// The Unix path that scripts/wine_env.sh exports in |name|, or empty.
std::string EnvironmentPath(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH * 2);
  // Zero means unset or empty. A length that reaches the buffer's size is the size needed and not
  // a count of characters copied, so that value is given up as well.
  if (length == 0 || length >= MAX_PATH * 2)
    return {};
  return std::string(value, value + length);
}

}  // namespace

std::wstring RootOwnedFile() {
  const std::string unixPath = EnvironmentPath(L"KESTRIN_ROOT_FILE");
  const std::wstring path = unixPath.empty() ? L"" : WindowsPathOfUnix(unixPath);
  // The caller has to stop on an empty result; the failure is already recorded by then.
  if (path.empty() || !Exists(path)) {
    ADD_FAILURE() << "This test needs the root-owned file that scripts/test.sh makes "
                     "(KESTRIN_ROOT_FILE is unset or names nothing).";
    return {};
  }
  return path;
}

FullDisk::FullDisk() {
  const std::string unixPath = EnvironmentPath(L"KESTRIN_FULL_DISK");
  const std::wstring root = unixPath.empty() ? L"" : WindowsPathOfUnix(unixPath) + L"\\";
  ULARGE_INTEGER total = {};
  // The limit is 64 << 20, which is 67,108,864 bytes or 64 MiB. Fill writes until no space is
  // left, so a path on an ordinary large disk has to be turned down here.
  if (root.empty() || !GetDiskFreeSpaceExW(root.c_str(), nullptr, &total, nullptr) ||
      total.QuadPart > 64ull << 20) {
    ADD_FAILURE() << "This test needs the small file system that scripts/test.sh mounts "
                     "(KESTRIN_FULL_DISK is unset or not a small disk).";
    return;
  }
  // The name makes the mutex common to all test processes of the session, so they take turns on
  // the one disk. A wait lasts up to 180,000 ms, three minutes.
  mutex_ = CreateMutexW(nullptr, FALSE, L"kestrin-tests-full-disk");
  const DWORD wait = WaitForSingleObject(mutex_, 180000);
  // WAIT_ABANDONED also grants ownership: the previous holder ended without releasing the mutex,
  // and its files are cleared below.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    ADD_FAILURE() << "the full disk stayed taken by another test";
    return;
  }
  // Set only once the mutex is held. The destructor deletes files when root_ is not empty, and
  // before this point they could belong to another test.
  root_ = root;
  // Whatever a test that ended abnormally left behind.
  RemoveTree(root_ + L"filler");
  RemoveTree(path().substr(0, path().size() - 1));
  MakeDirs(path());
}

FullDisk::~FullDisk() {
  // Files are removed while the mutex is still held. After its release the next test could already
  // be writing to the same paths.
  if (!root_.empty()) {
    RemoveTree(root_ + L"filler");
    RemoveTree(path().substr(0, path().size() - 1));
  }
  if (mutex_ != nullptr) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
}

// Writes chunks of 4096 bytes until the disk is full, then cuts the filler back by |freeBytes| to
// give that much room again.
void FullDisk::Fill(uint64_t freeBytes) {
  ASSERT_TRUE(ok());
  HANDLE filler = CreateFileW((root_ + L"filler").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(filler, INVALID_HANDLE_VALUE);
  const std::string chunk(4096, 'f');
  uint64_t size = 0;
  DWORD error = 0;
  for (;;) {
    DWORD written = 0;
    if (!WriteFile(filler, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr)) {
      error = GetLastError();
      break;
    }
    size += written;
    if (written < chunk.size())
      break;
  }
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL)) << "the disk did not fill up";
  if (freeBytes > 0) {
    LARGE_INTEGER end;
    // With a filler of 1,048,576 bytes and 10,000 to free, the new end is 1,038,576. A request
    // larger than the filler empties it instead of going below zero.
    end.QuadPart = static_cast<LONGLONG>(size > freeBytes ? size - freeBytes : 0);
    // SetEndOfFile cuts at the current file position, so the position has to be moved first.
    SetFilePointerEx(filler, end, nullptr, FILE_BEGIN);
    SetEndOfFile(filler);
  }
  CloseHandle(filler);
}

FillWhenRead::FillWhenRead(FullDisk& disk, std::wstring relativePath, uint64_t freeBytes)
    : disk_(disk), path_(std::move(relativePath)), freeBytes_(freeBytes), hook_({OnCheck, this}) {}

void FillWhenRead::OnCheck(void* context, updater::WorkDirUse use, std::wstring_view path) {
  auto& fill = *static_cast<FillWhenRead*>(context);
  if (use != updater::WorkDirUse::Read || path != fill.path_ || fill.filled_)
    return;
  fill.filled_ = true;
  fill.disk_.Fill(fill.freeBytes_);
}

// The name is relative and starts at DebugLogs, so callers put a folder with its trailing
// separator before it.
std::wstring LogNameAt(const SYSTEMTIME& time) {
  return L"DebugLogs\\" + updater::FormatDate(time) + L"_" + updater::FormatTimeOfDay(time) +
         L"_upd.txt";
}

// The day of the week and the milliseconds stay zero.
SYSTEMTIME TimeAt(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME time = {};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  return time;
}

// Puts a link at the log name of each second from the current one on, so a program that opens its
// log within that span meets a link. Returns the first moment after the span, as a UTC file time.
// |seconds| must be at least 1, because the last link is what the wait looks for, and DebugLogs
// must already exist, because the script changes into it.
uint64_t PlantLinksAtLogNames(const std::wstring& targetPath,
                              const std::wstring& dir,
                              int seconds,
                              bool hard) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER second = {{now.dwLowDateTime, now.dwHighDateTime}};
  // Rounds down to a whole second. With |seconds| 3 and a rounded start s, links are made for s,
  // s+1 and s+2, and the returned end is s+3.
  second.QuadPart -= second.QuadPart % kFileTimeSecond;
  const uint64_t end = second.QuadPart + seconds * kFileTimeSecond;
  const std::string target = UnixPath(targetPath);
  const std::string folder = UnixPath(FullPath(dir + L"DebugLogs"));
  EXPECT_FALSE(target.empty() || folder.empty()) << "no Unix path for the links";
  // All of them by one Unix process, quickly, rather than one ln each.
  std::string script = "cd '" + folder + "' && for name in";
  std::vector<std::wstring> links;
  for (int i = 0; i < seconds; ++i, second.QuadPart += kFileTimeSecond) {
    const FILETIME at = {second.LowPart, second.HighPart};
    SYSTEMTIME utc, local;
    FileTimeToSystemTime(&at, &utc);
    // Each second is converted on its own, so a clock change within the span is followed in the
    // local names.
    SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    const std::wstring name = LogNameAt(local);
    links.push_back(FullPath(dir + name));
    // The script has changed into DebugLogs, so only the part after the backslash is listed.
    script += " " + Narrow(name.substr(name.find(L'\\') + 1));
  }
  // For two names the script ends as: for name in A B; do ln -s 'target' $name; done. $name is not
  // quoted, so a name with a space would be split.
  script += std::string("; do ln ") + (hard ? "" : "-s ") + "'" + target + "' $name; done";
  RunUnix(L"Z:\\bin\\sh", {"-c", script});
  // Wine does not wait for a Unix process: the last one made ends the wait.
  // A link to nothing is seen by its listing.
  const std::wstring last = links.back();
  EXPECT_TRUE(WaitUntil(
      [&] {
        WIN32_FIND_DATAW entry;
        HANDLE find = FindFirstFileW(last.c_str(), &entry);
        if (find == INVALID_HANDLE_VALUE)
          return false;
        FindClose(find);
        return true;
      },
      10000))
      << "the links at the log's names were not made: " << script;
  // All the names are noted even if the wait failed, since some of the links may exist.
  for (const std::wstring& link : links)
    PlantedLinks().push_back(link);
  return end;
}

namespace {

// The Win32 side of RemoveTree: what a name can reach.
void RemoveEntries(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // DeleteFileW refuses a read-only file, so the attribute is cleared first.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      // Following . would recurse without end, and .. would climb out of the tree and delete its
      // surroundings.
      if (name != L"." && name != L"..")
        RemoveEntries(path + L"\\" + name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  // Works only on an empty folder. If an entry could not be deleted the folder stays, and
  // RemoveTree sees that and turns to rm.
  RemoveDirectoryW(path.c_str());
}

}  // namespace

// The order matters. Planted links go first, so that RemoveEntries cannot walk through one and
// empty its target. Then write permission is given back, without which entries of a closed folder
// cannot be deleted, and only then are the entries removed.
void RemoveTree(const std::wstring& path) {
  wchar_t full[MAX_PATH * 4];
  GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
  std::vector<std::wstring>& links = PlantedLinks();
  for (auto it = links.begin(); it != links.end();) {
    if (_wcsicmp(it->c_str(), full) == 0 || IsBelow(*it, full)) {
      RunUnix(L"Z:\\bin\\rm", {"-f", UnixPath(*it)});
      const std::wstring link = *it;
      WaitUntil([&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; }, 10000);
      // erase returns the next element, so the iterator advances only in the other branch.
      it = links.erase(it);
    } else {
      ++it;
    }
  }
  // Collected into a list of their own first: AllowWrite erases from DeniedPaths, which would
  // invalidate a loop running over it.
  std::vector<std::wstring> denied;
  for (const std::wstring& closed : DeniedPaths()) {
    if (_wcsicmp(closed.c_str(), full) == 0 || IsBelow(closed, full))
      denied.push_back(closed);
  }
  for (const std::wstring& closed : denied)
    AllowWrite(closed);
  RemoveEntries(path);
  // Names that no Win32 path reaches (a pipe, a name with a wildcard or a
  // backslash, planted from the Unix side) go from there; rm does not
  // follow links.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // Briefly: a caller that waits longer (TempDir) calls again, and a Unix
    // program that did not start under load is started anew.
    RunUnix(L"Z:\\bin\\rm", {"-rf", UnixPath(full)});
    WaitUntil([&] { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; }, 2000);
  }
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
      // A folder gets an entry with no content, so that an empty folder shows in a comparison as
      // well.
      tree[relative + name + L"\\"] = "";
      ListInto(root, relative + name + L"\\", tree);
    } else {
      tree[relative + name] = ReadBytes(root + relative + name);
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

}  // namespace

// Takes the root with or without its trailing backslash. A missing root gives an empty map, just
// as an empty folder does.
std::map<std::wstring, std::string> ListTree(const std::wstring& root) {
  std::map<std::wstring, std::string> tree;
  std::wstring base = root;
  if (!base.empty() && base.back() != L'\\')
    base.push_back(L'\\');
  ListInto(base, L"", tree);
  return tree;
}

// Writes the low byte first and no byte order mark: U+20AC becomes the bytes AC 20. SplitLog reads
// the same layout.
std::string Utf16Bytes(const std::wstring& text) {
  std::string bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return bytes;
}

// Lines come back without their line feed, but a carriage return would stay in them. Text after
// the last line feed fails the test and is not returned.
std::vector<std::wstring> SplitLog(const std::string& bytes) {
  EXPECT_EQ(bytes.size() % 2, 0u) << "a log of an odd byte count";
  std::vector<std::wstring> lines;
  std::wstring current;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended, which would
    // set all the bits of the high byte.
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

// Fails the test unless DebugLogs holds exactly one file. With several it still reads the first
// one listed; with none it returns nothing and leaves |name| as it was. |dir| needs its trailing
// separator.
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

// Puts a temporary file in the updater's global run state, so that code called within this process
// logs there. There is one such handle for the process, so captures must not overlap.
LogCapture::LogCapture() {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  wchar_t file[MAX_PATH];
  // With a unique number of 0 this call also creates the file, which reserves the name;
  // CREATE_ALWAYS below then opens that same file.
  GetTempFileNameW(base, L"log", 0, file);
  path_ = file;
  updater::runState.logFile.reset(CreateFileW(path_.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(updater::runState.logFile.valid());
}

LogCapture::~LogCapture() {
  // Close before deleting: the handle does not share delete access, so DeleteFileW would fail
  // while it is open.
  updater::runState.logFile.reset();
  DeleteFileW(path_.c_str());
}

std::vector<std::wstring> LogCapture::Lines() const {
  return SplitLog(ReadBytes(path_));
}

// The caller owns the returned handle and usually hands it to WaitForExit. It is null both for a
// failed start and for a Unix program; only the failed start fails the test, and it leaves
// |processId| unwritten.
HANDLE StartProgram(const std::wstring& commandLine,
                    const std::wstring& workDir,
                    DWORD* processId) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
  std::wstring mutableLine = commandLine;
  if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      workDir.empty() ? nullptr : workDir.c_str(), &startup, &process)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return nullptr;
  }
  // For a Unix program Wine reports success with leftover values: no
  // process handle, a thread "handle" that is none (closing it fails with
  // ERROR_INVALID_HANDLE, and a value that happened to be one of ours would
  // close that) and ids of nothing. A handle counts only when it names the
  // id reported beside it.
  if (process.hThread != nullptr && process.dwThreadId != 0 &&
      GetThreadId(process.hThread) == process.dwThreadId)
    CloseHandle(process.hThread);
  if (process.hProcess == nullptr || process.dwProcessId == 0 ||
      GetProcessId(process.hProcess) != process.dwProcessId)
    process = {};
  if (processId)
    *processId = process.dwProcessId;
  return process.hProcess;
}

// Takes over the handle and closes it. ~0u means that there was no process or that it ran out of
// time; the 1 given to a terminated process is never returned as its code.
DWORD WaitForExit(HANDLE process, DWORD timeoutMs, ProcessRef* ended) {
  if (process == nullptr)
    return ~0u;
  DWORD code = ~0u;
  if (WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process, &code);
  } else {
    ADD_FAILURE() << "program did not end in time";
    TerminateProcess(process, 1);
    // TerminateProcess only requests the end. Waiting again lets RefOf find the process ended and
    // record when that was.
    WaitForSingleObject(process, timeoutMs);
  }
  // RefOf needs an open handle, so this comes before CloseHandle.
  if (ended)
    *ended = RefOf(process);
  CloseHandle(process);
  return code;
}

DWORD RunProgram(const std::wstring& commandLine, const std::wstring& workDir, DWORD timeoutMs) {
  return WaitForExit(StartProgram(commandLine, workDir), timeoutMs);
}

// The condition is tried before the first sleep, so one that already holds costs no delay and even
// a timeout of 0 gets one try.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (!condition()) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 0x20, or 32 ms.
    if (GetTickCount() - start > timeoutMs)
      return false;
    Sleep(20);
  }
  return true;
}

bool WaitForFile(const std::wstring& path, DWORD timeoutMs) {
  return WaitUntil([&] { return Exists(path); }, timeoutMs);
}

namespace {

uint64_t FileTimeNumber(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Calls |visit| with each entry of a snapshot of the process list until it
// returns false. False when no list could be taken (the test then fails).
bool ForEachProcess(const std::function<bool(const PROCESSENTRY32W&)>& visit) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "no process list: " << GetLastError();
    return false;
  }
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  // The visitor runs as part of the loop's condition, hence the empty body. Stopping early still
  // returns true below, because the list itself was available.
  for (BOOL more = Process32FirstW(snapshot, &entry); more && visit(entry);
       more = Process32NextW(snapshot, &entry)) {
  }
  CloseHandle(snapshot);
  return true;
}

// Opens |id| with |access| when it is a child of |parent|: created while
// |parent| ran. The handle pins the process, so what is checked is what is
// used.
HANDLE OpenChild(DWORD id, const ProcessRef& parent, DWORD access) {
  HANDLE process = OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr)
    return nullptr;
  const uint64_t created = CreationTimeOf(process);
  // Process ids are reused, so a matching parent id alone proves nothing. For a parent created at
  // 100 and ended at 200, a process created at 150 is accepted and one created at 250 is not. An
  // exit time of 0 means that the parent still runs, and then there is no upper bound.
  if (created == 0 || created < parent.created || (parent.exited != 0 && created > parent.exited)) {
    CloseHandle(process);
    return nullptr;
  }
  return process;
}

}  // namespace

// The reference outlives the handle: the id together with the creation time still names the
// process after the id has been reused. A null or unreadable process gives an all-zero reference.
ProcessRef RefOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (process == nullptr || !GetProcessTimes(process, &created, &exited, &kernel, &user))
    return {};
  // The exit time that GetProcessTimes gives is undefined while a process runs, so it is used only
  // once the handle is signalled.
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  return {GetProcessId(process), FileTimeNumber(created), ended ? FileTimeNumber(exited) : 0};
}

ProcessRef CurrentProcessRef() {
  return RefOf(GetCurrentProcess());
}

// Finds direct children only, keyed by id. Handles are closed again at once, so a caller that
// wants to act on a child has to open and check it anew.
std::map<DWORD, std::wstring> ChildrenOf(const ProcessRef& parent) {
  std::map<DWORD, std::wstring> children;
  EXPECT_NE(parent.created, 0u) << "no creation time for process " << parent.id;
  ForEachProcess([&](const PROCESSENTRY32W& entry) {
    if (entry.th32ParentProcessID != parent.id || entry.th32ProcessID == parent.id)
      return true;
    HANDLE child = OpenChild(entry.th32ProcessID, parent, 0);
    if (child == nullptr)
      return true;
    CloseHandle(child);
    children[entry.th32ProcessID] = entry.szExeFile;
    return true;
  });
  return children;
}

void ExpectRunLeftNothingBehind(const ProcessRef& updater,
                                const std::wstring& appDir,
                                const std::wstring& appData,
                                DWORD timeoutMs) {
  EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(updater).empty(); }, timeoutMs))
      << "still running: " << testing::PrintToString(ChildrenOf(updater));
  // The list is taken afresh after the wait. Survivors are ended so that they cannot disturb later
  // tests, and OpenChild checks again that each id still names a child.
  for (const auto& [id, name] : ChildrenOf(updater)) {
    HANDLE process = OpenChild(id, updater, PROCESS_TERMINATE);
    if (process != nullptr) {
      TerminateProcess(process, 1);
      CloseHandle(process);
    }
  }
  EXPECT_FALSE(Exists(appDir + L"dumps"));
  EXPECT_FALSE(Exists(appData + L"Brisa Desktop\\dumps"));
}

bool ProgramRunning(const std::wstring& path) {
  const std::wstring full = FullPath(path);
  const std::wstring name = full.substr(full.find_last_of(L'\\') + 1);
  bool running = false;
  const bool listed = ForEachProcess([&](const PROCESSENTRY32W& entry) {
    if (_wcsicmp(entry.szExeFile, name.c_str()) != 0)
      return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr)
      return true;  // ended meanwhile
    // The snapshot gives just a file name, which a copy in another folder would share, so the full
    // image path decides.
    wchar_t image[MAX_PATH * 4];
    DWORD length = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(process, 0, image, &length))
      running = _wcsicmp(image, full.c_str()) == 0;
    CloseHandle(process);
    // Returning false on a match stops the walk, which keeps a later entry from overwriting the
    // result.
    return !running;
  });
  // Without a list the program counts as running, so that a wait for its
  // end fails rather than passes.
  return running || !listed;
}

// Zero stands for failure, and OpenChild rejects it.
uint64_t CreationTimeOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
    return 0;
  return FileTimeNumber(created);
}

bool RequireDisplay() {
  wchar_t display[256];
  // Only presence matters: a value too long for the buffer returns the size it needs, which is not
  // zero. An empty value counts as unset.
  if (GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0) {
    ADD_FAILURE() << "This test shows a message box and needs an X display (DISPLAY is unset). "
                     "Run the suite through scripts/test.sh, which starts Xvfb.";
    return false;
  }
  return true;
}

namespace {

// The button ids that MessageBoxW gives each MB_ button type, in id order.
std::vector<int> ButtonsOf(UINT style) {
  // The ascending order is relied on, since Answer compares these with the sorted keys of a map:
  // IDCANCEL is 2, IDYES 6 and IDNO 7.
  switch (style & MB_TYPEMASK) {
    case MB_OK:
      return {IDOK};
    case MB_OKCANCEL:
      return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
      return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
      return {IDCANCEL, IDYES, IDNO};
    case MB_YESNO:
      return {IDYES, IDNO};
    case MB_RETRYCANCEL:
      return {IDCANCEL, IDRETRY};
    case MB_CANCELTRYCONTINUE:
      return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default:
      return {};
  }
}

// The system icon that MessageBoxW shows for |style|'s MB_ICON bits.
HICON IconOf(UINT style) {
  // MB_ICONERROR and MB_ICONSTOP share the value of MB_ICONHAND, as MB_ICONWARNING does with
  // exclamation and MB_ICONINFORMATION with asterisk, so four cases cover them. Without icon bits
  // the result is null, and the box should show none.
  switch (style & MB_ICONMASK) {
    case MB_ICONHAND:
      return LoadIconW(nullptr, IDI_HAND);
    case MB_ICONQUESTION:
      return LoadIconW(nullptr, IDI_QUESTION);
    case MB_ICONEXCLAMATION:
      return LoadIconW(nullptr, IDI_EXCLAMATION);
    case MB_ICONASTERISK:
      return LoadIconW(nullptr, IDI_ASTERISK);
    default:
      return nullptr;
  }
}

// Wine's message box dialog: the icon is a static control of this id.
constexpr int kBoxIconId = 1088;
// Answer reads the message text from the control with this id.
constexpr int kBoxTextId = 0xFFFF;

// Travels through the LPARAM of EnumWindows: the process and the boxes already handled go in, and
// |found| comes out, null if there was no match.
struct BoxSearch {
  DWORD processId;
  const std::set<HWND>* seen;
  HWND found;
};

// The class #32770 is that of every standard dialog, so any new visible dialog of the process is
// taken for a box. Returning FALSE ends the enumeration at the first match.
BOOL CALLBACK FindUnseenBox(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<BoxSearch*>(parameter);
  wchar_t className[16] = {};
  GetClassNameW(window, className, 16);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != 0 && owner == search->processId && wcscmp(className, L"#32770") == 0 &&
      IsWindowVisible(window) && search->seen->count(window) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BoxAnswerer::BoxAnswerer(std::wstring title, UINT style, std::vector<int> answers, DWORD processId)
    : title_(std::move(title)), style_(style), answers_(std::move(answers)), processId_(processId) {
  // The lock has to exist before the thread starts, as Answer uses it from there. The thread holds
  // |this|, so the object must stay in place while it lives.
  InitializeCriticalSection(&lock_);
  thread_ = std::thread([this] { Run(); });
}

BoxAnswerer::~BoxAnswerer() {
  // Ask the thread to stop, wait for it, and only then delete the lock it might still be using.
  stop_ = true;
  thread_.join();
  DeleteCriticalSection(&lock_);
}

void BoxAnswerer::Run() {
  std::set<HWND> seen;
  // Ends once every planned answer has been given, so a box beyond those stays open and shows up
  // as a program that does not end in time.
  while (!stop_ && answered_ < answers_.size()) {
    BoxSearch search{processId_, &seen, nullptr};
    if (search.processId != 0)
      EnumWindows(FindUnseenBox, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) {
      Sleep(20);
      continue;
    }
    // A box can stay on screen for a moment after its click; remembering it keeps it from using up
    // a second answer.
    seen.insert(search.found);
    Answer(search.found);
  }
}

void BoxAnswerer::Answer(HWND box) {
  const ULONGLONG seenAt = GetTickCount64();
  wchar_t buffer[8192] = {};
  GetWindowTextW(box, buffer, 8192);
  const std::wstring title = buffer;
  buffer[0] = L'\0';
  GetDlgItemTextW(box, kBoxTextId, buffer, 8192);
  const std::wstring text = buffer;

  std::map<int, HWND> buttons;
  std::wstring buttonTexts;
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t className[16] = {};
    GetClassNameW(child, className, 16);
    if (_wcsicmp(className, L"Button") != 0)
      continue;
    buttons[GetDlgCtrlID(child)] = child;
    wchar_t label[64] = {};
    GetWindowTextW(child, label, 64);
    buttonTexts += L" [" + std::to_wstring(GetDlgCtrlID(child)) + L" " + label + L"]";
  }
  std::vector<int> ids;
  for (const auto& button : buttons)
    ids.push_back(button.first);

  const HICON icon =
      reinterpret_cast<HICON>(SendDlgItemMessageW(box, kBoxIconId, STM_GETICON, 0, 0));
  const HICON expectedIcon = IconOf(style_);
  const bool iconMatches = processId_ == GetCurrentProcessId()
                               ? icon == expectedIcon
                               : (icon != nullptr) == (expectedIcon != nullptr);

  const std::string what =
      "the box \"" + Narrow(title) + "\" with the text \"" + Narrow(text) + "\"";
  EXPECT_EQ(Narrow(title), Narrow(title_)) << what << " has another title";
  EXPECT_EQ(ids, ButtonsOf(style_)) << what << " has the buttons" << Narrow(buttonTexts)
                                    << ", not those of style 0x" << std::hex << style_;
  EXPECT_TRUE(iconMatches) << what << (icon ? " shows an icon" : " shows no icon")
                           << " that does not match style 0x" << std::hex << style_;

  EnterCriticalSection(&lock_);
  const std::function<void(size_t)> beforeAnswer = beforeAnswer_;
  LeaveCriticalSection(&lock_);
  if (beforeAnswer)
    beforeAnswer(answered_);
  const int answer = answers_[answered_++];
  auto button = buttons.find(answer);
  if (button == buttons.end()) {
    ADD_FAILURE() << what << " has no button " << answer << " to press";
    button = buttons.begin();
  }
  EnterCriticalSection(&lock_);
  texts_.push_back(text);
  seenAt_.push_back(seenAt);
  LeaveCriticalSection(&lock_);
  if (button != buttons.end())
    PostMessageW(button->second, BM_CLICK, 0, 0);
  else
    PostMessageW(box, WM_CLOSE, 0, 0);
}

std::vector<std::wstring> BoxAnswerer::Texts() {
  // The thread may be adding a text at this moment, so the copy is made under the lock.
  EnterCriticalSection(&lock_);
  std::vector<std::wstring> copy = texts_;
  LeaveCriticalSection(&lock_);
  return copy;
}

void BoxAnswerer::BeforeAnswer(std::function<void(size_t index)> action) {
  EnterCriticalSection(&lock_);
  beforeAnswer_ = std::move(action);
  LeaveCriticalSection(&lock_);
}

// Entry i belongs to entry i of Texts(), as both are added under one lock. The values are
// GetTickCount64 milliseconds.
std::vector<ULONGLONG> BoxAnswerer::SeenAt() {
  EnterCriticalSection(&lock_);
  std::vector<ULONGLONG> copy = seenAt_;
  LeaveCriticalSection(&lock_);
  return copy;
}

// The record is UTF-16 with the low byte first: the command line, a line feed, the working folder,
// a line feed, then the start flags and show state as two numbers. Returns false, with the outputs
// untouched, if the file does not appear in time.
bool ReadClientRecord(const std::wstring& clientDir,
                      std::wstring* commandLine,
                      std::wstring* workDir,
                      DWORD timeoutMs,
                      ClientShow* show) {
  const std::wstring path = clientDir + L"client_record.txt";
  if (!WaitForFile(path, timeoutMs))
    return false;
  const std::string bytes = ReadBytes(path);
  std::wstring text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  const size_t cut = text.find(L'\n');
  const size_t showCut = cut == std::wstring::npos ? cut : text.find(L'\n', cut + 1);
  if (commandLine)
    *commandLine = text.substr(0, cut);
  // With line feeds at 8 and 13 the folder is the 4 characters from position 9. If the second is
  // missing, the length becomes huge and substr stops at the end of the text.
  if (workDir)
    *workDir = cut == std::wstring::npos ? L"" : text.substr(cut + 1, showCut - cut - 1);
  if (show) {
    *show = ClientShow{};
    // Both numbers must parse for |recorded| to be set, so a shorter record differs from one that
    // holds zeros.
    if (showCut != std::wstring::npos &&
        swscanf(text.c_str() + showCut + 1, L"%lu %lu", &show->flags, &show->showWindow) == 2)
      show->recorded = true;
  }
  return true;
}

void ExpectShownNormally(const ClientShow& show) {
  ASSERT_TRUE(show.recorded) << "the client recorded no show state";
  // Windows heeds the show state only with this flag set, so the value below means something only
  // together with it.
  EXPECT_TRUE(show.flags & STARTF_USESHOWWINDOW) << "flags 0x" << std::hex << show.flags;
  EXPECT_EQ(show.showWindow, static_cast<unsigned long>(SW_SHOWNORMAL));
}

// Builds only the text of a path, with exactly |length| characters when that is at least 3, and
// creates nothing. Separators at positions 99, 199 and so on keep each component below the usual
// limit of 255. LongDir(250) has them at 99 and 199 and ends with one at 249.
std::wstring LongDir(size_t length) {
  std::wstring dir = L"C:\\";
  while (dir.size() < length)
    dir.push_back(dir.size() % 100 == 99 ? L'\\' : L'w');
  dir.back() = L'\\';
  return dir;
}

// Each char becomes one wchar_t without regard to a code page, which suits ASCII text.
std::wstring Widen(const char* text) {
  return std::wstring(text, text + strlen(text));
}

// Uses the updater's own quoting, so a change there also changes the command lines that RunUnix
// and MakeFifo build.
std::wstring Quote(const std::wstring& element) {
  return updater::QuoteArgument(element);
}

}  // namespace testing_support

namespace testing_support {

SampleInstall::SampleInstall() : SampleInstall(L"Updater.exe") {}

SampleInstall::SampleInstall(const std::wstring& updaterImage) {
  MakeDirs(app());
  EXPECT_TRUE(CopyFileW(ProgramPath(updaterImage).c_str(), updater().c_str(), FALSE));
  EXPECT_TRUE(CopyFileW(ProgramPath(L"stand_in_client.exe").c_str(),
                        (app() + L"Kestrin.exe").c_str(), FALSE));
  MakeDirs(appData() + L"Brisa Desktop");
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
  return RunAndCheck(work(), nullptr, line, timeoutMs, answerer);
}

DWORD SampleInstall::RunWithBareName(const std::wstring& arguments,
                                     BoxAnswerer& answerer,
                                     DWORD timeoutMs) {
  return RunAndCheck(work(), updater().c_str(), L"Updater.exe " + arguments, timeoutMs, &answerer);
}

DWORD SampleInstall::RunIn(const std::wstring& workDir,
                           const std::wstring& commandLine,
                           BoxAnswerer& answerer,
                           DWORD timeoutMs) {
  return RunAndCheck(workDir, nullptr, commandLine, timeoutMs, &answerer);
}

DWORD SampleInstall::RunAndCheck(const std::wstring& workDir,
                                 const wchar_t* program,
                                 const std::wstring& commandLine,
                                 DWORD timeoutMs,
                                 BoxAnswerer* answerer) {
  wchar_t previous[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, previous);
  SetCurrentDirectoryW(workDir.c_str());
  // The child takes the environment as it is at its start; another
  // install's runs in the same test keep their own.
  wchar_t previousAppData[MAX_PATH * 4];
  const DWORD appDataLength = GetEnvironmentVariableW(L"APPDATA", previousAppData, MAX_PATH * 4);
  const bool hadAppData = appDataLength != 0 && appDataLength < MAX_PATH * 4;
  SetEnvironmentVariableW(L"APPDATA", appData().c_str());
  HANDLE process = nullptr;
  if (program == nullptr) {
    process = StartProgram(commandLine, workDir);
  } else {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    std::wstring line = commandLine;
    if (CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, workDir.c_str(),
                       &startup, &started)) {
      CloseHandle(started.hThread);
      process = started.hProcess;
    } else {
      ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    }
  }
  SetEnvironmentVariableW(L"APPDATA", hadAppData ? previousAppData : nullptr);
  SetCurrentDirectoryW(previous);
  process_ = {};
  if (answerer)
    answerer->WatchProcess(process == nullptr ? 0 : GetProcessId(process));
  // A start that failed has failed the test already and left nothing.
  if (process == nullptr) {
    exitTime_ = 0;
    return ~0u;
  }
  const DWORD code = WaitForExit(process, timeoutMs, &process_);
  exitTime_ = code == ~0u ? 0 : process_.exited;
  ExpectRunLeftNothingBehind(process_, app(), appData());
  return code;
}

bool SampleInstall::ClientRecord(std::wstring* commandLine,
                                 std::wstring* workDir,
                                 DWORD timeoutMs,
                                 ClientShow* show) {
  return ReadClientRecord(app(), commandLine, workDir, timeoutMs, show);
}

// Looks under work() and not app(), because the log's folder is relative to where the updater
// runs.
std::vector<std::wstring> SampleInstall::LogLines() {
  return SplitLog(ReadOnlyLog(work()));
}

}  // namespace testing_support
