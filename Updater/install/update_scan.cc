#include "install/update_scan.h"

#include <windows.h>

#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "common/owners.h"
#include "common/run_state.h"
#include "common/text.h"
#include "diagnostics/diagnostics.h"
#include "install/update_clear.h"
#include "install/update_names.h"
#include "common/link_check.h"

namespace updater {

namespace {

constexpr std::wstring_view kDefaultClientExeName = L"Kestrin.exe";

// Why the scan stops: its log entry and, unless the rule is a silent one,
// the text and code of the "Update error!" box.
struct Refusal {
  std::wstring logLine;
  std::wstring boxText;  // empty: no box
  DWORD code = 0;
};

Refusal LinkRefusal(const std::wstring& path) {
  return {L"Error: bad update, has a link! '" + path + L"'",
          L"Failed to update Kestrin :(\nThe update holds a link:\n" + path,
          ERROR_CANT_RESOLVE_FILENAME};
}

Refusal LongPathRefusal(const std::wstring& path) {
  return {L"Error: bad update, path too long! '" + path + L"'",
          L"Failed to update Kestrin :(\nA path of the update is too long for Windows:\n" + path,
          ERROR_FILENAME_EXCED_RANGE};
}

Refusal BadNameRefusal(const std::wstring& path) {
  return {L"Error: bad update, bad name! '" + path + L"'",
          L"Failed to update Kestrin :(\nA name in the update cannot be used on Windows:\n" + path,
          ERROR_INVALID_NAME};
}

// Two entries of one folder that Windows takes for the same one: either
// would overwrite the other, or a file would stand where a folder goes.
Refusal SameNameRefusal(const std::wstring& first, const std::wstring& second) {
  return {L"Error: bad update, same name twice! '" + first + L"' and '" + second + L"'",
          L"Failed to update Kestrin :(\nTwo names in the update are the same on Windows:\n" +
              first + L"\n" + second,
          ERROR_FILE_EXISTS};
}

// An entry found by the scan that is gone or cannot be opened: the update
// cannot be read as a whole, as when a listing fails.
Refusal UnreadableRefusal(DWORD code) {
  return {L"Error: failed to find update files :(", L"Failed to find update files", code};
}

ScanOutcome Refuse(const Refusal& refusal) {
  WriteDebugLog(refusal.logLine);
  if (!refusal.boxText.empty())
    ReportLogFailure(refusal.boxText, refusal.code);
  ClearUpdateFolder();
  return ScanOutcome::ScanFailed;
}

// Paths handed to the platform must leave room for the terminator.
constexpr bool ReachesMaxPath(size_t length) {
  return length >= MAX_PATH;
}

// The running updater as a file, where the system can name it.
struct UpdaterFile {
  std::wstring path;    // final path
  std::wstring folder;  // final path of its folder, without the last backslash
  std::wstring name;
};

UpdaterFile RunningUpdater() {
  std::wstring module(32768, L'\0');
  const DWORD length =
      ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
  if (length == 0 || length >= module.size())
    return {};
  module.resize(length);
  UniqueFile file(::CreateFileW(module.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  UpdaterFile updater;
  updater.path = file ? FinalPathOf(file.get()) : std::wstring();
  const size_t cut = updater.path.find_last_of(L'\\');
  if (cut == std::wstring::npos)
    return {};
  updater.folder = updater.path.substr(0, cut);
  updater.name = updater.path.substr(cut + 1);
  return updater;
}

// Where |folder| really leads (links in the install directory followed, as
// the copies would follow them), or an empty text when it is not there.
std::wstring FolderFinalPath(std::wstring folder) {
  // Opened without the backslash that targetDir ends with, but for a root.
  while (folder.size() > 1 && folder.back() == L'\\' && folder[folder.size() - 2] != L':')
    folder.pop_back();
  UniqueFile handle(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return handle ? FinalPathOf(handle.get()) : std::wstring();
}

// Opens an entry of the update as itself and tells whether it is where its
// name says: no link at it nor between the working directory and it.
std::optional<Refusal> CheckIsNoLink(const std::wstring& path, bool mayBeMissing) {
  UniqueFile entry = OpenEntryAsItself(path, FILE_READ_ATTRIBUTES);
  if (!entry) {
    const DWORD error = ::GetLastError();
    if (mayBeMissing && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
      return std::nullopt;
    return UnreadableRefusal(error);
  }
  if (!HandleIsNamedEntry(entry.get(), path))
    return LinkRefusal(path);
  return std::nullopt;
}

// The first link in the data folder |root|, which is never queued: folders
// as listed, files as opened. A listing that fails refuses the update too.
std::optional<Refusal> FindLinkInDataFolder(const std::wstring& root) {
  std::optional<Refusal> refusal;
  DWORD error = 0;
  const bool visited = VisitTree(
      root,
      [&](const std::wstring& path, const WIN32_FIND_DATAW& entry) {
        if (!IsUsableUpdateName(entry.cFileName))
          refusal = BadNameRefusal(path);
        else if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
          refusal = LinkRefusal(path);
        else if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
          refusal = CheckIsNoLink(path, false);
        return !refusal;
      },
      error);
  if (!visited && !refusal)
    refusal = UnreadableRefusal(error);
  return refusal;
}

struct ScanContext {
  const UpdateLayout& layout;
  UpdatePlan& plan;
  std::deque<std::wstring>& queue;
  size_t relativeStart;  // length of updateRoot plus its backslash
  size_t workDirLength;  // what the working directory adds to a relative path
  const UpdaterFile& updater;
  bool folderHoldsUpdater;  // the folder being listed goes where the updater lies
  bool dataFolderMet;       // the data folder is to be searched for links
  // The names met so far in the folder |namesFolder|, as Windows compares them.
  std::wstring namesFolder = {};
  std::set<std::wstring, WindowsNameLess> names = {};
};

// Notes |name| as an entry of |folder|; the earlier entry of the same name
// on Windows, if there is one, refuses the update.
std::optional<Refusal> NoteName(ScanContext& scan,
                                const std::wstring& folder,
                                std::wstring_view name,
                                const std::wstring& path) {
  if (scan.namesFolder != folder) {
    scan.namesFolder = folder;
    scan.names.clear();
  }
  const auto [known, added] = scan.names.emplace(name);
  if (added)
    return std::nullopt;
  return SameNameRefusal(folder + L"\\" + *known, path);
}

// The updater rule by file: a destination in the updater's own folder (however
// targetDir spells it) under the updater's name, or under a short name that
// the system resolves to the updater.
bool IsRunningUpdater(const ScanContext& scan,
                      std::wstring_view name,
                      const std::wstring& destination) {
  if (!scan.folderHoldsUpdater)
    return false;
  if (SameFinalPath(name, scan.updater.name))
    return true;
  if (name.find(L'~') == std::wstring_view::npos)
    return false;
  UniqueFile file(::CreateFileW(destination.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  return file && SameFinalPath(FinalPathOf(file.get()), scan.updater.path);
}

std::optional<Refusal> HandleFile(ScanContext& scan, std::wstring&& path) {
  const std::wstring_view name = std::wstring_view(path).substr(path.find_last_of(L'\\') + 1);
  const std::wstring_view relative = std::wstring_view(path).substr(scan.relativeStart);
  std::wstring destination = runState.targetDir;
  destination.append(relative);

  if (EqualsIgnoringAsciiCase(destination, runState.updaterPath) ||
      IsRunningUpdater(scan, name, destination)) {
    return Refusal{L"Error: bad update, has Updater.exe! '" + destination + L"' equal '" +
                       runState.updaterPath + L"'",
                   L"", 0};
  }
  if (runState.clientExeName != kDefaultClientExeName &&
      EqualsIgnoringAsciiCase(destination,
                              runState.targetDir + std::wstring(kDefaultClientExeName))) {
    std::wstring renamed = runState.targetDir + runState.clientExeName;
    WriteDebugLog(L"Target binary found: '" + destination + L"', changing to '" + renamed + L"'");
    destination = std::move(renamed);
  }
  if (EqualsIgnoringAsciiCase(path, scan.layout.readyMarker)) {
    WriteDebugLog(L"Skipped ready file '" + path + L"'");
    return std::nullopt;
  }
  if (IsOwnShellLink(path, scan.layout.updateRoot)) {
    WriteDebugLog(L"Skipped link file '" + path + L"'");
    return std::nullopt;
  }
  if (ReachesMaxPath(FullPathOf(destination).size()))
    return LongPathRefusal(destination);
  if (DebugLogOpen())
    WriteDebugLog(L"Added file '" + path + L"' to be copied to '" + destination + L"'");
  scan.plan.sources.push_back(std::move(path));
  scan.plan.destinations.push_back(std::move(destination));
  return std::nullopt;
}

// Applies the rules to one listed entry; a refusal ends the scan.
std::optional<Refusal> HandleEntry(ScanContext& scan,
                                   const std::wstring& folder,
                                   const WIN32_FIND_DATAW& entry) {
  const std::wstring_view name = entry.cFileName;
  const bool isFolder = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (isFolder && (name == L"." || name == L".."))
    return std::nullopt;
  std::wstring path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).push_back(L'\\');
  path.append(name);

  // Checked before any rule looks at the entry, so that nothing of a
  // refused update, the skipped data folder included, is used.
  if (!IsUsableUpdateName(name))
    return BadNameRefusal(path);
  if (auto refusal = NoteName(scan, folder, name, path))
    return refusal;
  // Folder links show in the listing on Windows and Wine alike; file links
  // under Wine only when opened.
  if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return LinkRefusal(path);
  if (ReachesMaxPath(scan.workDirLength + path.size()))
    return LongPathRefusal(path);
  if (!isFolder) {
    if (auto refusal = CheckIsNoLink(path, false))
      return refusal;
  }

  if (path == scan.layout.dataFolder) {
    WriteDebugLog(L"Skipped 'kdata' path '" + path + L"'");
    // Nothing in it is copied, but its version file has been read and all
    // of it is to be deleted: searched for links once this listing is closed.
    scan.dataFolderMet = isFolder;
    return std::nullopt;
  }

  if (!isFolder)
    return HandleFile(scan, std::move(path));

  std::wstring target = runState.targetDir;
  target.append(std::wstring_view(path).substr(scan.relativeStart)).push_back(L'\\');
  if (ReachesMaxPath(FullPathOf(target).size()))
    return LongPathRefusal(target);
  if (DebugLogOpen())
    WriteDebugLog(L"Added dir '" + path + L"' in update tree..");
  scan.queue.push_back(std::move(path));
  return std::nullopt;
}

// What the working directory adds to a relative path once resolved.
size_t WorkDirLength() {
  const std::wstring workDir = FullPathOf(L".");
  return workDir.size() + (!workDir.empty() && workDir.back() == L'\\' ? 0 : 1);
}

}  // namespace

ScanOutcome ScanUpdateTree(const UpdateLayout& layout,
                           UpdatePlan& plan,
                           BeforeListing beforeListing) {
  std::deque<std::wstring> queue;
  queue.push_back(layout.updateRoot);
  const UpdaterFile updater = RunningUpdater();
  ScanContext scan{layout,          plan,    queue, layout.updateRoot.size() + 1,
                   WorkDirLength(), updater, false, false};

  while (!queue.empty()) {
    const std::wstring folder = std::move(queue.front());
    queue.pop_front();

    std::wstring target = runState.targetDir;
    if (folder.size() > layout.updateRoot.size() + 1) {
      target.append(std::wstring_view(folder).substr(scan.relativeStart)).push_back(L'\\');
      if (DebugLogOpen())
        WriteDebugLog(L"Parsing dir '" + target + L"' in update tree..");
      plan.directories.push_back(target);
    }
    scan.folderHoldsUpdater =
        !updater.folder.empty() && SameFinalPath(FolderFinalPath(target), updater.folder);

    if (beforeListing)
      beforeListing(folder);
    const std::wstring pattern = folder + L"\\*";
    WIN32_FIND_DATAW entry;
    UniqueFind listing(::FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &entry,
                                          FindExSearchNameMatch, nullptr, 0));
    if (!listing) {
      const DWORD error = ::GetLastError();
      // Only a missing update root means "no update"; a folder that the scan
      // found and that is gone now leaves the update incomplete.
      if (error == ERROR_PATH_NOT_FOUND && folder == layout.updateRoot)
        return ScanOutcome::UpdateAbsent;
      return Refuse(UnreadableRefusal(error));
    }
    // The folder itself (the root: also "kupdates") must be no link.
    if (auto refusal = CheckIsNoLink(folder, false)) {
      listing.reset();
      return Refuse(*refusal);
    }

    for (;;) {
      if (auto refusal = HandleEntry(scan, folder, entry)) {
        listing.reset();
        return Refuse(*refusal);
      }
      if (!::FindNextFileW(listing.get(), &entry)) {
        const DWORD error = ::GetLastError();
        if (error == 0 || error == ERROR_NO_MORE_FILES)
          break;
        listing.reset();
        return Refuse({L"Error: failed to find next update file :(",
                       L"Failed to find next update file", error});
      }
    }
    listing.reset();
    if (std::exchange(scan.dataFolderMet, false)) {
      if (auto refusal = FindLinkInDataFolder(layout.dataFolder))
        return Refuse(*refusal);
    }
  }
  return ScanOutcome::ScanComplete;
}

}  // namespace updater
