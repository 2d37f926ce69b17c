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
#include "common/work_dir_walk.h"
#include "diagnostics/diagnostics.h"
#include "install/update_refusal.h"

namespace updater {

namespace {

ScanOutcome Refuse(const Refusal& refusal) {
  RefuseAndClear(refusal);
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

// Where |path| in the install directory or the updater's own folder really
// leads, or an empty text when nothing is there. Those folders are the
// install's: links there are followed, as the copies would follow them.
std::wstring InstallFinalPath(const std::wstring& path) {
  UniqueFile handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return handle ? FinalPathOf(handle.get()) : std::wstring();
}

UpdaterFile RunningUpdater() {
  const std::wstring module = RunningModulePath();
  UpdaterFile updater;
  updater.path = module.empty() ? std::wstring() : InstallFinalPath(module);
  const size_t cut = updater.path.find_last_of(L'\\');
  if (cut == std::wstring::npos)
    return {};
  updater.folder = updater.path.substr(0, cut);
  updater.name = updater.path.substr(cut + 1);
  return updater;
}

// InstallFinalPath of a folder that targetDir names.
std::wstring FolderFinalPath(std::wstring folder) {
  // Opened without the backslash that targetDir ends with, but for a root.
  while (folder.size() > 1 && folder.back() == L'\\' && folder[folder.size() - 2] != L':')
    folder.pop_back();
  return InstallFinalPath(folder);
}

struct ScanContext {
  const UpdateLayout& layout;
  UpdatePlan& plan;
  size_t relativeStart;  // length of updateRoot plus its backslash
  size_t workDirLength;  // what the working directory adds to a relative path
  const UpdaterFile& updater;
  std::wstring dataFolderPrefix;    // dataFolder + "\": what lies in the data folder
  bool folderHoldsUpdater = false;  // the folder being listed goes where the updater lies
  bool folderIsData = false;        // the folder being listed is the data folder or lies in it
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
  const std::wstring resolved = InstallFinalPath(destination);
  return !resolved.empty() && SameFinalPath(resolved, scan.updater.path);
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
  // Decided here, once for the folder: nothing listed in the data folder is
  // copied, but all of it is searched for links and special files like the
  // rest, since it is to be deleted.
  scan.folderIsData = InDataFolder(scan, folder) || folder == scan.layout.dataFolder;
  if (scan.folderIsData) {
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

// One entry of the update as the rules of a stage look at it.
struct EntryAtHand {
  ScanContext& scan;
  const std::wstring& path;
  std::wstring_view name;  // as its folder's listing gives it
  const FoundEntry& found;
  const WorkDirEntry* file = nullptr;   // once opened and checked
  std::wstring destination = {};        // a file's, once its rules have named it
  std::optional<Refusal> refusal = {};  // set by the rule that refuses the update
};

// What a rule decided: the next rule looks at the entry, or none does (it
// was refused, skipped or taken into the plan).
enum class [[nodiscard]] Ruling{Next, Done};

using EntryRule = Ruling (*)(EntryAtHand& entry);

// The rules of a stage, in their order, until one of them decides.
template <size_t Count>
std::optional<Refusal> ApplyRules(const EntryRule (&rules)[Count], EntryAtHand& entry) {
  for (const EntryRule rule : rules) {
    if (rule(entry) == Ruling::Done)
      break;
  }
  return std::move(entry.refusal);
}

Ruling Refuse(EntryAtHand& entry, Refusal refusal) {
  entry.refusal = std::move(refusal);
  return Ruling::Done;
}

bool ListedAsFolder(const EntryAtHand& entry) {
  return entry.found.attributes & FILE_ATTRIBUTE_DIRECTORY;
}

// ---- Listed: an entry as its folder lists it, before anything opens it.

// Checked before any rule looks at the entry, so that nothing of a refused
// update, the skipped data folder included, is used.
Ruling RefuseUnusableName(EntryAtHand& entry) {
  return IsUsableUpdateName(entry.name) ? Ruling::Next : Refuse(entry, BadNameRefusal(entry.path));
}

Ruling RefuseSecondOfOneName(EntryAtHand& entry) {
  const std::wstring_view name = entry.name;
  auto refusal = NoteName(entry.scan, entry.path.substr(0, entry.path.size() - name.size() - 1),
                          name, entry.path);
  return refusal ? Refuse(entry, std::move(*refusal)) : Ruling::Next;
}

// Folder links show in the listing on Windows and Wine alike; file links
// under Wine only when opened.
Ruling RefuseListedLink(EntryAtHand& entry) {
  return entry.found.attributes & FILE_ATTRIBUTE_REPARSE_POINT
             ? Refuse(entry, LinkRefusal(entry.path))
             : Ruling::Next;
}

Ruling RefuseLongSourcePath(EntryAtHand& entry) {
  return ReachesMaxPath(entry.scan.workDirLength + entry.path.size())
             ? Refuse(entry, LongPathRefusal(entry.path))
             : Ruling::Next;
}

// A file waits for its open; whatever lies in the data folder is copied
// nowhere.
Ruling LeaveFilesAndDataToTheirOpen(EntryAtHand& entry) {
  return !ListedAsFolder(entry) || entry.scan.folderIsData ? Ruling::Done : Ruling::Next;
}

// The data folder itself, or a file of its name: not copied.
Ruling SkipTheDataFolder(EntryAtHand& entry) {
  if (entry.path != entry.scan.layout.dataFolder)
    return Ruling::Next;
  LogDataFolderSkipped(entry.path);
  return Ruling::Done;
}

Ruling AddFolder(EntryAtHand& entry) {
  std::wstring target = runState.targetDir;
  target.append(std::wstring_view(entry.path).substr(entry.scan.relativeStart)).push_back(L'\\');
  if (ReachesMaxPath(FullPathOf(target).size()))
    return Refuse(entry, LongPathRefusal(target));
  if (DebugLogOpen())
    WriteDebugLog(L"Added dir '" + entry.path + L"' in update tree..");
  return Ruling::Done;
}

constexpr EntryRule kListedRules[] = {
    RefuseUnusableName,           RefuseSecondOfOneName, RefuseListedLink, RefuseLongSourcePath,
    LeaveFilesAndDataToTheirOpen, SkipTheDataFolder,     AddFolder,
};

// ---- Opened: a listed file, opened and checked.

Ruling RefuseFailedCheck(EntryAtHand& entry) {
  return entry.file->check != EntryCheck::Plain
             ? Refuse(entry, CheckRefusal(*entry.file, entry.path))
             : Ruling::Next;
}

// Listed as a file, opened as a folder: swapped since the listing.
Ruling RefuseFolderSinceListed(EntryAtHand& entry) {
  return entry.file->isFolder ? Refuse(entry, LinkRefusal(entry.path)) : Ruling::Next;
}

Ruling SkipDataFiles(EntryAtHand& entry) {
  return entry.scan.folderIsData ? Ruling::Done : Ruling::Next;
}

// Where the file goes in the install directory.
Ruling NameDestination(EntryAtHand& entry) {
  entry.destination = runState.targetDir;
  entry.destination.append(std::wstring_view(entry.path).substr(entry.scan.relativeStart));
  return Ruling::Next;
}

Ruling RefuseTheRunningUpdater(EntryAtHand& entry) {
  return EqualsIgnoringAsciiCase(entry.destination, runState.updaterPath) ||
                 IsRunningUpdater(entry.scan, entry.name, entry.destination)
             ? Refuse(entry, UpdaterRefusal(entry.destination))
             : Ruling::Next;
}

// The client under the default name goes in place of the client of this
// install, where it has another name.
Ruling RenameTheDefaultClient(EntryAtHand& entry) {
  if (runState.clientExeName != kDefaultClientExeName &&
      EqualsIgnoringAsciiCase(entry.destination,
                              runState.targetDir + std::wstring(kDefaultClientExeName))) {
    std::wstring renamed = runState.targetDir + runState.clientExeName;
    WriteDebugLog(L"Target binary found: '" + entry.destination + L"', changing to '" + renamed +
                  L"'");
    entry.destination = std::move(renamed);
  }
  return Ruling::Next;
}

Ruling SkipTheReadyMarker(EntryAtHand& entry) {
  if (!EqualsIgnoringAsciiCase(entry.path, entry.scan.layout.readyMarker))
    return Ruling::Next;
  WriteDebugLog(L"Skipped ready file '" + entry.path + L"'");
  return Ruling::Done;
}

Ruling SkipTheOwnShellLink(EntryAtHand& entry) {
  if (!IsOwnShellLink(entry.path, entry.scan.layout.updateRoot))
    return Ruling::Next;
  WriteDebugLog(L"Skipped link file '" + entry.path + L"'");
  return Ruling::Done;
}

Ruling RefuseLongDestination(EntryAtHand& entry) {
  return ReachesMaxPath(FullPathOf(entry.destination).size())
             ? Refuse(entry, LongPathRefusal(entry.destination))
             : Ruling::Next;
}

Ruling AddFile(EntryAtHand& entry) {
  if (DebugLogOpen())
    WriteDebugLog(L"Added file '" + entry.path + L"' to be copied to '" + entry.destination + L"'");
  entry.scan.plan.files.push_back(
      {.source = entry.path, .destination = std::move(entry.destination), .found = entry.found});
  return Ruling::Done;
}

constexpr EntryRule kOpenedRules[] = {
    RefuseFailedCheck,
    RefuseFolderSinceListed,
    SkipDataFiles,
    SkipTheDataFolder,
    NameDestination,
    RefuseTheRunningUpdater,
    RenameTheDefaultClient,
    SkipTheReadyMarker,
    SkipTheOwnShellLink,
    RefuseLongDestination,
    AddFile,
};

// The scan's rules at each stage of the walk; the first refusal ends it.
class ScanVisitor final : public WorkDirVisitor {
 public:
  explicit ScanVisitor(ScanContext& scan) : scan_(scan) {}

  WalkStep Folder(const std::wstring& path,
                  const FoundEntry*,
                  const WorkDirEntry& folder) override {
    scan_.refusal = EnterFolder(scan_, path, folder);
    return scan_.refusal || scan_.rootAbsent ? WalkStep::Stop : WalkStep::Continue;
  }
  WalkStep Listed(const std::wstring& path,
                  std::wstring_view name,
                  const FoundEntry& found) override {
    EntryAtHand entry{.scan = scan_, .path = path, .name = name, .found = found};
    scan_.refusal = ApplyRules(kListedRules, entry);
    return scan_.refusal ? WalkStep::Stop : WalkStep::Continue;
  }
  WalkStep Opened(const std::wstring& path,
                  const FoundEntry& found,
                  const WorkDirEntry& file) override {
    // A name that passed its listing's rules holds no backslash: the
    // path's last part is the listing's name.
    EntryAtHand entry{
        .scan = scan_, .path = path, .name = LastPartOf(path), .found = found, .file = &file};
    scan_.refusal = ApplyRules(kOpenedRules, entry);
    return scan_.refusal ? WalkStep::Stop : WalkStep::Continue;
  }

 private:
  ScanContext& scan_;
};

// What the working directory adds to a relative path once resolved.
size_t WorkDirLength() {
  const std::wstring workDir = FullPathOf(L".");
  return workDir.size() + (!workDir.empty() && workDir.back() == L'\\' ? 0 : 1);
}

}  // namespace

ScanOutcome ScanUpdateTree(const UpdateLayout& layout, UpdatePlan& plan) {
  const UpdaterFile updater = RunningUpdater();
  ScanContext scan{.layout = layout,
                   .plan = plan,
                   .relativeStart = layout.updateRoot.size() + 1,
                   .workDirLength = WorkDirLength(),
                   .updater = updater,
                   .dataFolderPrefix = layout.dataFolder + L"\\"};
  // The files are opened to read their attributes alone: the copy opens
  // and checks each again, relative to the folder the scan listed, and
  // reads the bytes through that handle.
  ScanVisitor visitor(scan);
  const WalkResult walk =
      WalkWorkDirTree(layout.updateRoot, WorkDirUse::Inspect, FILE_READ_ATTRIBUTES, visitor);
  if (scan.rootAbsent || scan.refusal || !walk.complete) {
    // No folder of a refused update stays open while it is cleared.
    for (PlannedFile& file : plan.files)
      file.found = {};
  }
  if (scan.rootAbsent)
    return ScanOutcome::UpdateAbsent;
  if (scan.refusal)
    return Refuse(*scan.refusal);
  if (!walk.complete) {
    return Refuse(ListingRefusal(walk.error));
  }
  return ScanOutcome::ScanComplete;
}

}  // namespace updater
