#include "diagnostics/crash_dump.h"

#include <dbghelp.h>

#include <string_view>

#include "common/owners.h"
#include "common/proc_address.h"
#include "common/run_state.h"
#include "common/text.h"
#include "common/update_folder.h"
#include "diagnostics/diagnostics.h"
#include "product_version.h"

namespace updater {

namespace {

// The dump's name starts with the product's file name up to its dot,
// whatever the running file was named.
constexpr std::wstring_view kDumpStem = kUpdaterFileName.substr(0, kUpdaterFileName.find(L'.'));
// The folder that takes the dumps, beside the updater or in the product's
// folder under the user's application data.
constexpr wchar_t kDumpFolderName[] = L"dumps";
constexpr wchar_t kAppDataFolderName[] = L"Brisa Desktop";
constexpr wchar_t kVersionText[] = KESTRIN_VERSION_WTEXT;

using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE,
                                                DWORD,
                                                HANDLE,
                                                MINIDUMP_TYPE,
                                                PMINIDUMP_EXCEPTION_INFORMATION,
                                                PMINIDUMP_USER_STREAM_INFORMATION,
                                                PMINIDUMP_CALLBACK_INFORMATION);
using SymInitializeFunction = BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL);
using SymCleanupFunction = BOOL(WINAPI*)(HANDLE);

// The crash path's texts. They are static rather than on the faulting
// thread's stack, which after a stack overflow has no room for them; the
// build bounds every frame of this file. crashPathTaken keeps them to the
// first pass through WriteCrashDump. Zero-filled at load time: nothing runs
// to construct them.
struct CrashTexts {
  FixedText exePath;
  FixedText appData;
  FixedText dataFolder;
  FixedText dumpFolder;
  FixedText path;
};
constinit CrashTexts crashTexts;
constinit LONG crashPathTaken = 0;

// Creates |path|; an existing folder is fine.
[[nodiscard]] bool MakeFolder(const FixedText& path) {
  return ::CreateDirectoryW(path.text, nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

bool FixedText::Append(const wchar_t* piece, size_t count) {
  if (count >= kCrashPathUnits - length)
    return false;
  for (size_t i = 0; i < count; ++i)
    text[length + i] = piece[i];
  length += count;
  text[length] = L'\0';
  return true;
}

bool FixedText::Append(const wchar_t* piece) {
  size_t count = 0;
  while (piece[count] != L'\0')
    ++count;
  return Append(piece, count);
}

bool FixedText::AppendNumber(unsigned long value, int width) {
  wchar_t digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width && n < 24)
    digits[n++] = L'0';
  wchar_t ordered[24];
  for (int i = 0; i < n; ++i)
    ordered[i] = digits[n - 1 - i];
  return Append(ordered, static_cast<size_t>(n));
}

namespace {

// Creates |base| + |name| + "\" in |folder|; an existing folder is fine.
// False when the path does not fit or the folder cannot be made.
[[nodiscard]] bool MakeFolderIn(FixedText& folder, const FixedText& base, const wchar_t* name) {
  folder.Clear();
  return folder.Append(base.text, base.length) && folder.Append(name) && folder.Append(L"\\") &&
         MakeFolder(folder);
}

// Appends |time| as "YYYYMMDD-hhmmss".
[[nodiscard]] bool AppendDateAndTime(FixedText& text, const SYSTEMTIME& time) {
  return text.AppendNumber(time.wYear, 4) && text.AppendNumber(time.wMonth, 2) &&
         text.AppendNumber(time.wDay, 2) && text.Append(L"-") && text.AppendNumber(time.wHour, 2) &&
         text.AppendNumber(time.wMinute, 2) && text.AppendNumber(time.wSecond, 2);
}

// Makes |path| |folder| + "Updater-<version>-YYYYMMDD-hhmmss-<pid>-<tid>.dmp"
// for the local time now and the calling thread. False, with |path| cut
// short, when it does not fit.
[[nodiscard]] bool ComposeDumpPath(FixedText& path, const FixedText& folder) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  path.Clear();
  return path.Append(folder.text, folder.length) &&
         path.Append(kDumpStem.data(), kDumpStem.size()) && path.Append(L"-") &&
         path.Append(kVersionText) && path.Append(L"-") && AppendDateAndTime(path, now) &&
         path.Append(L"-") && path.AppendNumber(::GetCurrentProcessId()) && path.Append(L"-") &&
         path.AppendNumber(::GetCurrentThreadId()) && path.Append(L".dmp");
}

// Creates |base| + "kdata\" and |base| + "dumps\" (existing ones are fine)
// and the dump file in the second (ComposeDumpPath), replacing one of that
// name. Returns the open file; none when a folder cannot be made, a path
// does not fit or the file cannot be created. It fills the static folder
// and file-name buffers, so only the first pass through WriteCrashDump
// calls it.
UniqueFile OpenDumpFile(const FixedText& base) {
  if (!MakeFolderIn(crashTexts.dataFolder, base, kDataFolderName) ||
      !MakeFolderIn(crashTexts.dumpFolder, base, kDumpFolderName) ||
      !ComposeDumpPath(crashTexts.path, crashTexts.dumpFolder))
    return UniqueFile();
  return UniqueFile(::CreateFileW(crashTexts.path.text, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0,
                                  nullptr));
}

// Fills |path| with this executable's full path. False, with |path| not to
// be used, when the call fails or the path does not fit.
[[nodiscard]] bool ReadExePath(FixedText& path) {
  const DWORD length =
      ::GetModuleFileNameW(::GetModuleHandleW(nullptr), path.text, kCrashPathUnits);
  if (length == 0 || length >= kCrashPathUnits)
    return false;
  path.length = length;
  return true;
}

// When |path| ends with "Updater.exe" (any case), cuts that name off, so
// that what is left (its folder and whatever stood before the name) is the
// dump's base, and returns true. Otherwise leaves |path| as it is.
[[nodiscard]] bool DropUpdaterFileName(FixedText& path) {
  if (!EndsWithIgnoringAsciiCase({path.text, path.length}, kUpdaterFileName))
    return false;
  path.length -= kUpdaterFileName.size();
  path.text[path.length] = L'\0';
  return true;
}

// OpenDumpFile under "%APPDATA%\Brisa Desktop\"; none when the variable
// is unset or empty, or the base does not fit.
UniqueFile OpenDumpFileUnderAppData() {
  FixedText& appData = crashTexts.appData;
  const DWORD length = ::GetEnvironmentVariableW(L"APPDATA", appData.text, kCrashPathUnits);
  if (length == 0 || length >= kCrashPathUnits)
    return UniqueFile();
  appData.length = length;
  if (!appData.Append(L"\\") || !appData.Append(kAppDataFolderName) || !appData.Append(L"\\"))
    return UniqueFile();
  return OpenDumpFile(appData);
}

// Writes the minidump of |exception| on the calling thread into |file|
// with |dbghelp|'s writer; what the writer reports changes nothing after.
void WriteDump(HMODULE dbghelp,
               MiniDumpWriteDumpFunction miniDumpWriteDump,
               HANDLE file,
               EXCEPTION_POINTERS* exception) {
  // Without a symbol handler, some dbghelp builds walk every module of the
  // process for symbols, which turns a dump of a second into one of many.
  auto symInitialize = ProcAddressOf<SymInitializeFunction>(dbghelp, "SymInitializeW");
  auto symCleanup = ProcAddressOf<SymCleanupFunction>(dbghelp, "SymCleanup");
  const bool symbols =
      symInitialize != nullptr && symInitialize(::GetCurrentProcess(), nullptr, FALSE);

  MINIDUMP_EXCEPTION_INFORMATION info;
  info.ThreadId = ::GetCurrentThreadId();
  info.ExceptionPointers = exception;
  info.ClientPointers = TRUE;
  miniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file, MiniDumpWithDataSegs,
                    &info, nullptr, nullptr);
  if (symbols && symCleanup != nullptr)
    symCleanup(::GetCurrentProcess());
}

}  // namespace

void WriteCrashDump(EXCEPTION_POINTERS* exception) {
  CloseDebugLog();
  if (::InterlockedExchange(&crashPathTaken, 1) != 0)
    return;

  UniqueModule dbghelp(::LoadLibraryW(L"DBGHELP.DLL"));
  if (!dbghelp)
    return;
  auto miniDumpWriteDump =
      ProcAddressOf<MiniDumpWriteDumpFunction>(dbghelp.get(), "MiniDumpWriteDump");
  if (miniDumpWriteDump == nullptr || !ReadExePath(crashTexts.exePath))
    return;

  // Beside the updater when it runs under its own name, else (or when that
  // place takes no dump) under the user's application data.
  UniqueFile file;
  if (DropUpdaterFileName(crashTexts.exePath))
    file = OpenDumpFile(crashTexts.exePath);
  if (!file)
    file = OpenDumpFileUnderAppData();
  if (file)
    WriteDump(dbghelp.get(), miniDumpWriteDump, file.get(), exception);
}

bool ReserveCrashStack() {
  ULONG reserve = kCrashStackReserve;
  return ::SetThreadStackGuarantee(&reserve) != FALSE;
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exception) {
  WriteCrashDump(exception);
  if (runState.previousExceptionFilter != nullptr)
    return runState.previousExceptionFilter(exception);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace updater
