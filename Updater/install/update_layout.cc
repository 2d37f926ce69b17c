#include "install/update_layout.h"

#include <windows.h>

#include <deque>

#include "common/owners.h"
#include "diagnostics/diagnostics.h"
#include "common/run_state.h"
#include "common/link_check.h"

namespace updater {

namespace {

constexpr int32_t kVersionWithoutText1 = 0x7FFFFFFE;
constexpr int32_t kVersionWithoutText2 = 0x7FFFFFFF;
constexpr uint32_t kMaxVersionTextBytes = 63;

// Both the marker and the version file: read sharing only, so a file that
// another process is still writing counts as missing.
UniqueFile OpenForReading(const wchar_t* path) {
  return UniqueFile(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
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

std::wstring FullPathOf(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0)
      return {};
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // |length| counts the terminator when the buffer was short
  }
}

UniqueFile OpenEntryAsItself(const std::wstring& path, DWORD access) {
  return UniqueFile(::CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool VisitTree(const std::wstring& root, const TreeVisitor& visit, DWORD& error) {
  error = 0;
  std::deque<std::wstring> folders = {root};
  while (!folders.empty()) {
    const std::wstring folder = std::move(folders.front());
    folders.pop_front();
    WIN32_FIND_DATAW entry;
    UniqueFind listing(::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoStandard, &entry,
                                          FindExSearchNameMatch, nullptr, 0));
    if (!listing) {
      error = ::GetLastError();
      return false;
    }
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..")
        continue;
      std::wstring path = folder + L"\\" + std::wstring(name);
      if (!visit(path, entry))
        return false;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        folders.push_back(std::move(path));
    } while (::FindNextFileW(listing.get(), &entry));
    const DWORD next = ::GetLastError();
    if (next != 0 && next != ERROR_NO_MORE_FILES) {
      error = next;
      return false;
    }
  }
  return true;
}

UpdateLayout LocateUpdateFolder() {
  UpdateLayout layout;
  layout.readyMarker = L"kupdates\\temp\\ready";
  // A marker that is a link is not opened (it could lead to a pipe or a
  // device); it still makes "kupdates\temp" the root, whose scan then
  // refuses the update for it.
  const PathCheck marker = CheckPathHasNoLink(layout.readyMarker);
  if (marker == PathCheck::Link ||
      (marker == PathCheck::Plain && OpenForReading(layout.readyMarker.c_str()))) {
    layout.updateRoot = L"kupdates\\temp";
    layout.dataFolder = L"kupdates\\temp\\kdata";
  } else {
    layout.updateRoot = L"kupdates\\ready";
    layout.dataFolder = L"kupdates\\ready\\kdata";
  }
  return layout;
}

void ReadVersionFile(const std::wstring& dataFolder) {
  const std::wstring path = dataFolder + L"\\version";
  // Not even opened through a link: it could lead to a pipe or a device.
  UniqueFile file;
  if (CheckPathHasNoLink(path) == PathCheck::Plain)
    file = OpenForReading(path.c_str());
  // A version file that is a link, or lies below one, is not read: in
  // write-protected mode it could name a file the user may not read, whose
  // bytes would then go to the uninstall entry. The scan refuses the update.
  if (file && !HandleIsNamedEntry(file.get(), path))
    file.reset();
  if (!file) {
    WriteDebugLog(L"Could not open version file to update registry :(");
    return;
  }
  if (!ReadVersionFields(file.get()))
    runState.versionNumber = 0;
  file.reset();
  WriteDebugLog(L"Version file read.");
}

}  // namespace updater
