#include "diagnostics/diagnostics.h"

#include <string>

#include "common/run_state.h"
#include "common/work_dir.h"

namespace updater {

namespace {

constexpr wchar_t kLogFolder[] = L"DebugLogs";

// The log's name in its folder for |time|: FormatDate, "_",
// FormatTimeOfDay, then "_upd.txt" ("20270103_004700_upd.txt"); for a
// |number| above 1, "_upd-<number>.txt" in place of "_upd.txt". The date
// and time lead every name, so the logs of different seconds list in the
// order they were made.
std::wstring LogFileName(const SYSTEMTIME& time, int number) {
  std::wstring name = FormatDate(time) + L"_" + FormatTimeOfDay(time) + L"_upd";
  if (number > 1)
    name += L"-" + FormatDecimal(static_cast<uint32_t>(number));
  return name + L".txt";
}

// Creates the log in |folder| as a new file: under the name of |time|, or
// where another run of the same second (or anything else) took it, the
// next free numbered name. Never an existing file: the log of an earlier
// run is evidence, and whatever stands at a name may lead elsewhere.
WorkDirEntry CreateLogFile(const WorkDirEntry& folder, const SYSTEMTIME& time) {
  WorkDirEntry file;
  for (int number = 1; number <= kLogNameTries; ++number) {
    file = CreateNewWorkDirFile(folder, kLogFolder, LogFileName(time, number), GENERIC_WRITE);
    if (file.check == EntryCheck::Plain || file.error != ERROR_FILE_EXISTS)
      return file;
  }
  return file;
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

// Writes all |size| bytes of |data|: a call that writes less (a disk that
// is filling up) is followed by one for the rest, whose failure then gives
// the system's code. 0 when all went out, else the code; ERROR_WRITE_FAULT
// for a call that took nothing and gave no code.
[[nodiscard]] DWORD WriteWhole(HANDLE file, const void* data, DWORD size) {
  const BYTE* rest = static_cast<const BYTE*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(file, rest, size, &written, nullptr))
      return ::GetLastError();
    if (written == 0 || written > size)
      return ERROR_WRITE_FAULT;
    rest += written;
    size -= written;
  }
  return 0;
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

  WorkDirEntry file = CreateLogFile(folder, time);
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

  const DWORD error = WriteWhole(runState.logFile.get(), line.data(),
                                 static_cast<DWORD>(line.size() * sizeof(wchar_t)));
  if (error != 0) {
    FailLog(L"Failed to write log entry '", entry, error);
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
