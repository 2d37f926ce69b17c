#include "diagnostics/diagnostics.h"

#include <string>

#include "common/run_state.h"
#include "common/work_dir.h"

namespace updater {

namespace {

constexpr wchar_t kLogFolder[] = L"DebugLogs";

// "%04d%02d%02d_%02d%02d%02d_upd.txt" for |time|, the log's name in its
// folder.
std::wstring LogFileName(const SYSTEMTIME& time) {
  return FormatDate(time) + L"_" + FormatTimeOfDay(time) + L"_upd.txt";
}

// A write or flush of |entry| failed with |error|: the box first, then the
// log is closed so that later entries are dropped without another box.
void FailLog(std::wstring_view what, std::wstring_view entry, DWORD error) {
  std::wstring text(what);
  text.append(entry);
  text += L"'";
  ShowUpdateErrorBox(text, error);
  CloseDebugLog();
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

  // Made and opened through the working directory's owner: a folder link
  // would receive the log elsewhere, and one that cannot even be checked is
  // refused the same way. The file is made through the handle of the folder
  // that passed, so a folder swapped since is not written to.
  const WorkDirEntry folder = CreateWorkDirFolder(kLogFolder);
  if (folder.check == EntryCheck::Missing) {
    ShowUpdateErrorBox(L"Failed to create log directory", folder.error);
    return;
  }
  if (folder.check != EntryCheck::Plain) {
    ShowUpdateErrorBox(L"Failed to create log directory", kLinkAtNameError);
    return;
  }
  // A plain file of that name: no file can be made below it.
  if (!folder.isFolder) {
    ShowUpdateErrorBox(L"Failed to create log file", ERROR_PATH_NOT_FOUND);
    return;
  }

  WorkDirEntry file =
      CreateOrEmptyWorkDirFile(folder, kLogFolder, LogFileName(time), GENERIC_WRITE);
  if (file.check != EntryCheck::Plain) {
    ShowUpdateErrorBox(L"Failed to create log file", file.error);
    return;
  }
  runState.logFile = std::move(file.handle);
}

bool DebugLogOpen() {
  return runState.logFile.valid();
}

void WriteDebugLog(std::wstring_view entry) {
  if (!runState.logFile.valid())
    return;
  // A volume found since the last entry to open nothing by id is named
  // once, before the entry; the line is taken first, so it is written once.
  if (TakeVolumeNotice()) {
    WriteDebugLog(kOpensByNameLine);
    if (!runState.logFile.valid())
      return;
  }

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

}  // namespace updater
