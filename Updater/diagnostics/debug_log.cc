#include "diagnostics/diagnostics.h"

#include <string>

#include "common/run_state.h"
#include "common/link_check.h"

namespace updater {

namespace {

constexpr wchar_t kLogFolder[] = L"DebugLogs";

// "DebugLogs\%04d%02d%02d_%02d%02d%02d_upd.txt" for |time|.
std::wstring LogFileName(const SYSTEMTIME& time) {
  return L"DebugLogs\\" + FormatDate(time) + L"_" + FormatTimeOfDay(time) + L"_upd.txt";
}

// A write or flush of |entry| failed with |error|: the box first, then the
// log is closed so that later entries are dropped without another box.
void FailLog(std::wstring_view what, std::wstring_view entry, DWORD error) {
  std::wstring text(what);
  text.append(entry);
  text += L"'";
  ReportLogFailure(text, error);
  CloseDebugLog();
}

// Creates the log file |name|, or empties the plain file already there, and
// gives its handle; on failure gives none and the code to report in |error|.
// CREATE_ALWAYS would follow a link standing at the name and truncate its
// target before anything could be checked. So the file is created only where
// nothing stands at all; an existing entry is opened without being changed
// (without following it where the system allows), and emptied only once it
// is known to be the plain file of that name.
UniqueFile CreateLogFile(const std::wstring& name, DWORD& error) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  // Reading the attributes is what the check of the entry needs.
  constexpr DWORD kAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  UniqueFile file(
      ::CreateFileW(name.c_str(), kAccess, kShare, nullptr, CREATE_NEW, kFlags, nullptr));
  if (file) {
    // A new file is checked all the same: nothing may be written where
    // the name does not lead.
    if (!HandleIsNamedEntry(file.get(), name)) {
      error = kLinkAtNameError;
      return {};
    }
    return file;
  }
  error = ::GetLastError();
  if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
    return {};

  file.reset(::CreateFileW(name.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
  if (!file) {
    error = ::GetLastError();
    return {};
  }
  // A second name of another file (a hard link) leads where it says too;
  // emptying it would empty that file.
  FILE_STANDARD_INFO standard;
  if (!HandleIsNamedEntry(file.get(), name) ||
      !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard)) ||
      standard.NumberOfLinks != 1) {
    error = kLinkAtNameError;
    return {};
  }
  if (!::SetEndOfFile(file.get())) {
    error = ::GetLastError();
    return {};
  }
  return file;
}

}  // namespace

void OpenDebugLog() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  OpenDebugLogAt(now);
}

void OpenDebugLogAt(const SYSTEMTIME& time) {
  if (!runState.debugMode || runState.logFile.valid())
    return;

  if (!::CreateDirectoryW(kLogFolder, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != 0) {
      ReportLogFailure(L"Failed to create log directory", error);
      return;
    }
  }
  // A folder link would receive the log elsewhere; one that cannot even be
  // checked is refused the same way.
  if (CheckPathHasNoLink(kLogFolder) != PathCheck::Plain) {
    ReportLogFailure(L"Failed to create log directory", kLinkAtNameError);
    return;
  }

  DWORD error = 0;
  UniqueFile file = CreateLogFile(LogFileName(time), error);
  if (!file) {
    ReportLogFailure(L"Failed to create log file", error);
    return;
  }
  runState.logFile = std::move(file);
}

bool DebugLogOpen() {
  return runState.logFile.valid();
}

void WriteDebugLog(std::wstring_view entry) {
  if (!runState.logFile.valid())
    return;

  // One buffer for the whole run: the entry and its line feed must go out in
  // a single WriteFile call, and a run writes thousands of entries.
  static std::wstring line;
  line.assign(entry);
  line.push_back(L'\n');

  DWORD written = 0;
  if (!::WriteFile(runState.logFile.get(), line.data(),
                   static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr)) {
    FailLog(L"Failed to write log entry '", entry, ::GetLastError());
    return;
  }
  if (!::FlushFileBuffers(runState.logFile.get())) {
    FailLog(L"Failed to flush log on entry '", entry, ::GetLastError());
  }
}

void CloseDebugLog() {
  runState.logFile.reset();
}

void ReportLogFailure(std::wstring_view text, DWORD code) {
  const std::wstring message = FormatErrorText(text, code);
  ::MessageBoxW(nullptr, message.c_str(), L"Update error!", MB_OK | MB_ICONERROR);
}

}  // namespace updater
