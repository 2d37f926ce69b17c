#include "install/update_layout.h"

#include <windows.h>

#include "common/owners.h"
#include "common/run_state.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"

namespace updater {

namespace {

constexpr uint32_t kMaxVersionTextBytes = 63;

// Both the marker and the version file: read sharing only, so a file that
// another process is still writing counts as missing. Opened as themselves
// and checked: neither is read through a link, nor from a pipe or device.
WorkDirEntry OpenForReading(std::wstring_view path) {
  return OpenWorkDirEntry(path, GENERIC_READ, FILE_SHARE_READ);
}

// One ReadFile call that must deliver exactly |size| bytes.
bool ReadExactly(HANDLE file, void* buffer, DWORD size) {
  DWORD read = 0;
  return ::ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

// The fields after the version number; false when the file is malformed.
bool ReadVersionFields(HANDLE file) {
  if (!ReadExactly(file, &runState.versionNumber, sizeof(runState.versionNumber)))
    return false;
  if (runState.versionNumber == kVersionWithoutText1 ||
      runState.versionNumber == kVersionWithoutText2)
    return true;
  if (!ReadExactly(file, &runState.versionTextBytes, sizeof(runState.versionTextBytes)))
    return false;
  if (runState.versionTextBytes > kMaxVersionTextBytes)
    return false;
  return runState.versionTextBytes == 0 ||
         ReadExactly(file, runState.versionText, runState.versionTextBytes);
}

}  // namespace

UpdateLayout LocateUpdateFolder() {
  // A marker that is a link or a special file is not used, but it still
  // makes "kupdates\temp" the root, whose scan then refuses the update.
  // A link that stands for the whole update folder says nothing of a
  // marker below it: the folder's name is not followed, so "kupdates\ready",
  // the place of an update without a marker, is refused for it.
  const WorkDirEntry marker = OpenForReading(LayoutAt(kMarkedPlace).readyMarker);
  const bool isMarker =
      (marker.check == EntryCheck::Plain && !marker.isFolder) ||
      marker.check == EntryCheck::Special ||
      (marker.check == EntryCheck::Link && CheckWorkDirPath(kUpdateFolder) == EntryCheck::Plain);
  return LayoutAt(isMarker ? kMarkedPlace : kUnmarkedPlace);
}

void ReadVersionFile(const std::wstring& versionFile) {
  // A version file that is a link, or lies below one, is not read: in
  // write-protected mode it could name a file the user may not read, whose
  // bytes would then go to the uninstall entry. The scan refuses the update.
  WorkDirEntry file = OpenForReading(versionFile);
  if (file.check != EntryCheck::Plain || file.isFolder) {
    WriteDebugLog(L"Could not open version file to update registry :(");
    return;
  }
  if (!ReadVersionFields(file.handle.get()))
    runState.versionNumber = 0;
  file.handle.reset();
  WriteDebugLog(L"Version file read.");
}

}  // namespace updater
