#include "install/update_scan.h"

#include <windows.h>

#include <optional>
#include <set>
#include <utility>

#include "common/names.h"
#include "common/owners.h"
#include "common/run_state.h"
#include "common/text.h"
#include "common/update_folder.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"
#include "install/update_clear.h"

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

// A pipe, device or socket: reading it may block for good, and it is no
// file an update could hold.
Refusal SpecialRefusal(const std::wstring& path) {
  return {L"Error: bad update, not a plain file! '" + path + L"'",
          L"Failed to update Kestrin :(\nThe update holds an entry that is no plain file or "
          L"folder:\n" +
              path,
          ERROR_CANT_ACCESS_FILE};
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

void Report(const Refusal& refusal) {
  WriteDebugLog(refusal.logLine);
  if (!refusal.boxText.empty())
    ShowUpdateErrorBox(refusal.boxText, refusal.code);
}

ScanOutcome Refuse(const Refusal& refusal) {
  Report(refusal);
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

// The refusal for an entry whose check did not pass.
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

struct ScanContext {
  const UpdateLayout& layout;
  UpdatePlan& plan;
  BeforeListing beforeListing;
  size_t relativeStart;  // length of updateRoot plus its backslash
  size_t workDirLength;  // what the working directory adds to a relative path
  const UpdaterFile& updater;
  std::wstring dataFolderPrefix;    // dataFolder + "\": what lies in the data folder
  bool folderHoldsUpdater = false;  // the folder being listed goes where the updater lies
  bool rootAbsent = false;
  std::optional<Refusal> refusal;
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

std::optional<Refusal> HandleFile(ScanContext& scan, const WalkItem& item) {
  const std::wstring& path = item.path;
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
  scan.plan.sources.push_back(path);
  scan.plan.destinations.push_back(std::move(destination));
  scan.plan.found.push_back(IdOf(*item.found));
  return std::nullopt;
}

void LogDataFolderSkipped(const std::wstring& path) {
  WriteDebugLog(std::wstring(L"Skipped '") + kDataFolderName + L"' path '" + path + L"'");
}

bool InDataFolder(const ScanContext& scan, const std::wstring& path) {
  return path.size() > scan.dataFolderPrefix.size() &&
         path.compare(0, scan.dataFolderPrefix.size(), scan.dataFolderPrefix) == 0;
}

// A folder's turn: it must be what its name says before it is listed.
std::optional<Refusal> EnterFolder(ScanContext& scan,
                                   const std::wstring& folder,
                                   const WorkDirEntry& entry) {
  const bool isRoot = folder == scan.layout.updateRoot;
  if (entry.check == EntryCheck::Missing && isRoot) {
    // Only a missing update root means "no update"; a folder that the scan
    // found and that is gone now leaves the update incomplete.
    scan.rootAbsent = true;
    return std::nullopt;
  }
  // A found folder gone is a listing that finds no path (3), whatever the
  // open said.
  if (entry.check == EntryCheck::Missing)
    return UnreadableRefusal(ERROR_PATH_NOT_FOUND);
  if (entry.check != EntryCheck::Plain)
    return CheckRefusal(entry, folder);
  if (!entry.isFolder)
    return UnreadableRefusal(ERROR_DIRECTORY);
  if (InDataFolder(scan, folder) || folder == scan.layout.dataFolder) {
    scan.folderHoldsUpdater = false;
    return std::nullopt;
  }
  std::wstring target = runState.targetDir;
  if (!isRoot) {
    target.append(std::wstring_view(folder).substr(scan.relativeStart)).push_back(L'\\');
    if (DebugLogOpen())
      WriteDebugLog(L"Parsing dir '" + target + L"' in update tree..");
  }
  scan.folderHoldsUpdater =
      !scan.updater.folder.empty() && SameFinalPath(FolderFinalPath(target), scan.updater.folder);
  if (!isRoot)
    scan.plan.directories.push_back(std::move(target));
  return std::nullopt;
}

// An entry as its folder lists it, before anything opens it.
std::optional<Refusal> HandleListed(ScanContext& scan, const WalkItem& item) {
  const std::wstring& path = item.path;
  const bool isFolder = item.listedAttributes & FILE_ATTRIBUTE_DIRECTORY;
  // Checked before any rule looks at the entry, so that nothing of a
  // refused update, the skipped data folder included, is used.
  if (!IsUsableUpdateName(item.name))
    return BadNameRefusal(path);
  if (auto refusal =
          NoteName(scan, path.substr(0, path.size() - item.name.size() - 1), item.name, path))
    return refusal;
  // Folder links show in the listing on Windows and Wine alike; file links
  // under Wine only when opened.
  if (item.listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return LinkRefusal(path);
  if (ReachesMaxPath(scan.workDirLength + path.size()))
    return LongPathRefusal(path);
  // Nothing in the data folder is copied, but its version file has been
  // read and all of it is to be deleted: searched for links and special
  // files like the rest.
  if (!isFolder || InDataFolder(scan, path))
    return std::nullopt;
  if (path == scan.layout.dataFolder) {
    LogDataFolderSkipped(path);
    return std::nullopt;
  }
  std::wstring target = runState.targetDir;
  target.append(std::wstring_view(path).substr(scan.relativeStart)).push_back(L'\\');
  if (ReachesMaxPath(FullPathOf(target).size()))
    return LongPathRefusal(target);
  if (DebugLogOpen())
    WriteDebugLog(L"Added dir '" + path + L"' in update tree..");
  return std::nullopt;
}

// A file opened and checked.
std::optional<Refusal> HandleOpenedFile(ScanContext& scan, const WalkItem& item) {
  const std::wstring& path = item.path;
  if (item.entry->check != EntryCheck::Plain)
    return CheckRefusal(*item.entry, path);
  // Listed as a file, opened as a folder: swapped since the listing.
  if (item.entry->isFolder)
    return LinkRefusal(path);
  if (InDataFolder(scan, path))
    return std::nullopt;
  if (path == scan.layout.dataFolder) {
    LogDataFolderSkipped(path);
    return std::nullopt;
  }
  return HandleFile(scan, item);
}

WalkStep VisitUpdateEntry(void* context, WalkItem& item) {
  ScanContext& scan = *static_cast<ScanContext*>(context);
  switch (item.stage) {
    case WalkItem::Entering:
      if (scan.beforeListing)
        scan.beforeListing(item.path);
      return WalkStep::Continue;
    case WalkItem::Opened:
      scan.refusal = item.name.empty() ? EnterFolder(scan, item.path, *item.entry)
                                       : HandleOpenedFile(scan, item);
      return scan.refusal || scan.rootAbsent ? WalkStep::Stop : WalkStep::Continue;
    case WalkItem::Listed:
      scan.refusal = HandleListed(scan, item);
      return scan.refusal ? WalkStep::Stop : WalkStep::Continue;
  }
  return WalkStep::Stop;
}

// What the working directory adds to a relative path once resolved.
size_t WorkDirLength() {
  const std::wstring workDir = FullPathOf(L".");
  return workDir.size() + (!workDir.empty() && workDir.back() == L'\\' ? 0 : 1);
}

}  // namespace

void ReportEntryRefusal(const WorkDirEntry& entry, const std::wstring& path) {
  Report(CheckRefusal(entry, path));
}

ScanOutcome ScanUpdateTree(const UpdateLayout& layout,
                           UpdatePlan& plan,
                           BeforeListing beforeListing) {
  const UpdaterFile updater = RunningUpdater();
  ScanContext scan{layout,
                   plan,
                   beforeListing,
                   layout.updateRoot.size() + 1,
                   WorkDirLength(),
                   updater,
                   layout.dataFolder + L"\\",
                   false,
                   false,
                   std::nullopt};
  // The files are opened to read their attributes alone: the copy opens
  // and checks each again, by the id its folder's listing gave, and reads
  // the bytes through that handle.
  const WalkResult walk = WalkWorkDirTree(layout.updateRoot, WorkDirUse::Inspect,
                                          FILE_READ_ATTRIBUTES, VisitUpdateEntry, &scan);
  if (scan.rootAbsent || scan.refusal || !walk.complete) {
    // No folder of a refused update stays open while it is cleared.
    plan.found.clear();
  }
  if (scan.rootAbsent)
    return ScanOutcome::UpdateAbsent;
  if (scan.refusal)
    return Refuse(*scan.refusal);
  if (!walk.complete) {
    return Refuse({L"Error: failed to find next update file :(", L"Failed to find next update file",
                   walk.error});
  }
  return ScanOutcome::ScanComplete;
}

}  // namespace updater
