#include "diagnostics/crash_dump.h"

#include <dbghelp.h>

#include "common/owners.h"
#include "common/text.h"
#include "diagnostics/diagnostics.h"
#include "common/run_state.h"
#include "product_version.h"

namespace updater {

namespace {

constexpr wchar_t kUpdaterFileName[] = L"Updater.exe";
constexpr size_t kUpdaterFileNameLength = 11;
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
  FixedText stem;
  FixedText path;
};
constinit CrashTexts crashTexts;
constinit LONG crashPathTaken = 0;

// Creates |path|; an existing folder is fine.
bool MakeFolder(const FixedText& path) {
  return ::CreateDirectoryW(path.text, nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

template <typename Function>
Function Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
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

HANDLE OpenDumpFile(const wchar_t* base) {
  // Called again for the fallback place: every buffer starts empty.
  FixedText& dataFolder = crashTexts.dataFolder;
  dataFolder.Clear();
  if (!dataFolder.Append(base) || !dataFolder.Append(L"kdata\\") || !MakeFolder(dataFolder))
    return nullptr;
  FixedText& dumpFolder = crashTexts.dumpFolder;
  dumpFolder.Clear();
  if (!dumpFolder.Append(base) || !dumpFolder.Append(L"dumps\\") || !MakeFolder(dumpFolder))
    return nullptr;

  // The stem is fixed: it names the product, not the file it was started as.
  FixedText& stem = crashTexts.stem;
  stem.Clear();
  stem.Append(kUpdaterFileName);
  for (size_t i = 0; i < stem.length; ++i) {
    if (stem.text[i] == L'.') {
      stem.text[i] = L'\0';
      stem.length = i;
      break;
    }
  }

  SYSTEMTIME now;
  ::GetLocalTime(&now);
  const DWORD threadId = ::GetCurrentThreadId();
  const DWORD processId = ::GetCurrentProcessId();

  FixedText& path = crashTexts.path;
  path.Clear();
  const bool fits =
      path.Append(dumpFolder.text, dumpFolder.length) && path.Append(stem.text, stem.length) &&
      path.Append(L"-") && path.Append(kVersionText) && path.Append(L"-") &&
      path.AppendNumber(now.wYear, 4) && path.AppendNumber(now.wMonth, 2) &&
      path.AppendNumber(now.wDay, 2) && path.Append(L"-") && path.AppendNumber(now.wHour, 2) &&
      path.AppendNumber(now.wMinute, 2) && path.AppendNumber(now.wSecond, 2) && path.Append(L"-") &&
      path.AppendNumber(processId) && path.Append(L"-") && path.AppendNumber(threadId) &&
      path.Append(L".dmp");
  if (!fits)
    return nullptr;
  return ::CreateFileW(path.text, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, CREATE_ALWAYS, 0, nullptr);
}

void WriteCrashDump(EXCEPTION_POINTERS* exception) {
  CloseDebugLog();
  if (::InterlockedExchange(&crashPathTaken, 1) != 0)
    return;

  UniqueModule dbghelp(::LoadLibraryW(L"DBGHELP.DLL"));
  if (!dbghelp)
    return;
  auto miniDumpWriteDump = Lookup<MiniDumpWriteDumpFunction>(dbghelp.get(), "MiniDumpWriteDump");
  if (miniDumpWriteDump == nullptr)
    return;

  FixedText& exePath = crashTexts.exePath;
  const DWORD length =
      ::GetModuleFileNameW(::GetModuleHandleW(nullptr), exePath.text, kCrashPathUnits);
  if (length == 0 || length >= kCrashPathUnits)
    return;
  exePath.length = length;

  UniqueFile file;
  if (length >= kUpdaterFileNameLength &&
      EqualsIgnoringAsciiCase(
          {exePath.text + length - kUpdaterFileNameLength, kUpdaterFileNameLength},
          kUpdaterFileName)) {
    exePath.length = length - kUpdaterFileNameLength;
    exePath.text[exePath.length] = L'\0';
    file.reset(OpenDumpFile(exePath.text));
  }
  if (!file) {
    FixedText& appData = crashTexts.appData;
    const DWORD appDataLength =
        ::GetEnvironmentVariableW(L"APPDATA", appData.text, kCrashPathUnits);
    if (appDataLength == 0 || appDataLength >= kCrashPathUnits)
      return;
    appData.length = appDataLength;
    if (!appData.Append(L"\\Brisa Desktop\\"))
      return;
    file.reset(OpenDumpFile(appData.text));
    if (!file)
      return;
  }

  // Without a symbol handler, some dbghelp builds walk every module of the
  // process for symbols, which turns a dump of a second into one of many.
  auto symInitialize = Lookup<SymInitializeFunction>(dbghelp.get(), "SymInitializeW");
  auto symCleanup = Lookup<SymCleanupFunction>(dbghelp.get(), "SymCleanup");
  const bool symbols =
      symInitialize != nullptr && symInitialize(::GetCurrentProcess(), nullptr, FALSE);

  MINIDUMP_EXCEPTION_INFORMATION info;
  info.ThreadId = ::GetCurrentThreadId();
  info.ExceptionPointers = exception;
  info.ClientPointers = TRUE;
  miniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file.get(),
                    MiniDumpWithDataSegs, &info, nullptr, nullptr);
  if (symbols && symCleanup != nullptr)
    symCleanup(::GetCurrentProcess());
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
