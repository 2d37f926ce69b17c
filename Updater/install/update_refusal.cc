#include "install/update_refusal.h"

#include "common/run_state.h"
#include "diagnostics/diagnostics.h"
#include "install/install.h"
#include "install/update_clear.h"
#include "install/update_layout.h"

namespace updater {

namespace {

// Reading a pipe, device or socket may block for good, and it is no file
// an update could hold.
Refusal SpecialRefusal(const std::wstring& path) {
  return {.logLine = L"Error: bad update, not a plain file! '" + path + L"'",
          .boxText = kFailedToUpdate +
                     (L"The update holds an entry that is no plain file or folder:\n" + path),
          .code = ERROR_CANT_ACCESS_FILE};
}

// The install folder |targetDir| too long to name a folder; its check has
// logged the line.
Refusal LongTargetRefusal(const std::wstring& targetDir) {
  return {
      .logLine = L"",
      .boxText = kFailedToUpdate + (L"The install folder is too long for Windows:\n" + targetDir),
      .code = ERROR_FILENAME_EXCED_RANGE};
}

}  // namespace

Refusal LinkRefusal(const std::wstring& path) {
  return {.logLine = L"Error: bad update, has a link! '" + path + L"'",
          .boxText = kFailedToUpdate + (L"The update holds a link:\n" + path),
          .code = ERROR_CANT_RESOLVE_FILENAME};
}

Refusal LongPathRefusal(const std::wstring& path) {
  return {.logLine = L"Error: bad update, path too long! '" + path + L"'",
          .boxText = kFailedToUpdate + (L"A path of the update is too long for Windows:\n" + path),
          .code = ERROR_FILENAME_EXCED_RANGE};
}

Refusal BadNameRefusal(const std::wstring& path) {
  return {
      .logLine = L"Error: bad update, bad name! '" + path + L"'",
      .boxText = kFailedToUpdate + (L"A name in the update cannot be used on Windows:\n" + path),
      .code = ERROR_INVALID_NAME};
}

// Either entry would overwrite the other, or a file would stand where a
// folder goes.
Refusal SameNameRefusal(const std::wstring& first, const std::wstring& second) {
  return {.logLine = L"Error: bad update, same name twice! '" + first + L"' and '" + second + L"'",
          .boxText = kFailedToUpdate + (L"Two names in the update are the same on Windows:\n" +
                                        first + L"\n" + second),
          .code = ERROR_FILE_EXISTS};
}

// The update cannot be read as a whole, as when a listing fails.
Refusal UnreadableRefusal(DWORD code) {
  return {.logLine = L"Error: failed to find update files :(",
          .boxText = L"Failed to find update files",
          .code = code};
}

Refusal ListingRefusal(DWORD code) {
  return {.logLine = L"Error: failed to find next update file :(",
          .boxText = L"Failed to find next update file",
          .code = code};
}

Refusal UpdaterRefusal(const std::wstring& destination) {
  return {.logLine = L"Error: bad update, has Updater.exe! '" + destination + L"' equal '" +
                     runState.updaterPath + L"'",
          .boxText = L"",
          .code = 0};
}

Refusal CheckRefusal(const WorkDirEntry& entry, const std::wstring& path) {
  switch (entry.check) {
    case EntryCheck::Plain:
      break;
    case EntryCheck::Link:
    case EntryCheck::LinkAsItself:
      return LinkRefusal(path);
    case EntryCheck::Special:
      return SpecialRefusal(path);
    case EntryCheck::Missing:
    case EntryCheck::Unreadable:
      return UnreadableRefusal(entry.error);
  }
  return UnreadableRefusal(ERROR_INVALID_FUNCTION);
}

void ReportRefusal(const Refusal& refusal) {
  if (!refusal.logLine.empty())
    WriteDebugLog(refusal.logLine);
  if (!refusal.boxText.empty())
    ShowUpdateErrorBox(refusal.boxText, refusal.code);
}

void RefuseAndClear(const Refusal& refusal) {
  ReportRefusal(refusal);
  ClearUpdateFolder();
}

void RefuseUpdateForLongTarget() {
  // An update is there as the scan would find one: its root exists (a
  // "kupdates\temp" that holds only the last run's shell link is none).
  if (CheckWorkDirPath(LocateUpdateFolder().updateRoot) == EntryCheck::Missing)
    return;
  RefuseAndClear(LongTargetRefusal(runState.targetDir));
}

}  // namespace updater
