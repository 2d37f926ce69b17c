#include "install/update_clear.h"

#include <windows.h>

#include <vector>

#include "common/update_folder.h"
#include "common/work_dir.h"
#include "common/work_dir_walk.h"
#include "diagnostics/diagnostics.h"

namespace updater {

namespace {

// The longest path the clearing takes, as the shell's list of paths once
// bounded it.
constexpr size_t kMaxClearedPathLength = 4094;

// What one removal of a tree found.
struct ClearContext {
  // Folders entered, in the order of the walk, with how their parents
  // listed them (nothing for the top folder).
  std::vector<std::pair<std::wstring, FoundEntry>> folders;
  bool allGone = true;
};

// |path| stands yet: its deletion, or the open for it, failed with |error|.
void LogNotDeleted(std::wstring_view path, DWORD error) {
  WriteDebugLog(L"Error: failed to delete '" + std::wstring(path) + L"', code " +
                FormatDecimal(error));
}

void LogLeftInPlace(const std::wstring& path) {
  WriteDebugLog(L"Error: link left in place '" + path + L"'");
}

// Opens the entry for deletion relative to its checked folder (the top
// folder by its path), and deletes it through the handle that was checked.
// A link that opens as its target (Wine) is left and logged.
bool RemoveEntry(const std::wstring& path, const FoundEntry& found) {
  WorkDirEntry entry =
      found.folder ? OpenFoundEntryForDeletion(found, path) : OpenWorkDirEntryForDeletion(path);
  switch (entry.check) {
    case EntryCheck::Missing:
      return true;
    case EntryCheck::Link:
      LogLeftInPlace(path);
      return false;
    case EntryCheck::Unreadable:
      return false;
    case EntryCheck::Plain:
    case EntryCheck::Special:
    case EntryCheck::LinkAsItself:
      break;
  }
  return DeleteWorkDirEntry(entry);
}

// Deletes what the walk lists, folders once it is over.
class RemovalVisitor final : public WorkDirVisitor {
 public:
  explicit RemovalVisitor(ClearContext& clear) : clear_(clear) {}

  // A folder in its turn: listed only when it is where its name says.
  WalkStep Folder(const std::wstring& path,
                  const FoundEntry* found,
                  const WorkDirEntry& folder) override {
    const FoundEntry listed = found ? *found : FoundEntry{};
    if (folder.check == EntryCheck::Plain && folder.isFolder) {
      clear_.folders.emplace_back(path, listed);
      return WalkStep::Continue;
    }
    if (folder.check == EntryCheck::Missing) {
      // The top folder missing is a failure, as the shell's delete took it;
      // one that went since its listing is simply gone.
      if (clear_.folders.empty())
        clear_.allGone = false;
      return WalkStep::Skip;
    }
    clear_.allGone = RemoveEntry(path, listed) && clear_.allGone;
    return WalkStep::Skip;
  }

  // A folder is entered in its turn; anything else, a folder link that the
  // listing shows included, is deleted as itself right away.
  WalkStep Listed(const std::wstring& path, std::wstring_view, const FoundEntry& found) override {
    if ((found.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(found.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return WalkStep::Continue;
    clear_.allGone = RemoveEntry(path, found) && clear_.allGone;
    return WalkStep::Skip;
  }

  // Never reached: no listed file is left to be opened by the walk.
  WalkStep Opened(const std::wstring&, const FoundEntry&, const WorkDirEntry&) override {
    return WalkStep::Skip;
  }

 private:
  ClearContext& clear_;
};

// Removes |path| and what it holds: files as the listings show them,
// folders once the walk is over, children before their folders.
bool RemoveTree(const std::wstring& path) {
  ClearContext clear;
  RemovalVisitor visitor(clear);
  const WalkResult walk = WalkWorkDirTree(path, WorkDirUse::Delete, FILE_READ_ATTRIBUTES, visitor);
  bool removed = walk.complete && clear.allGone;
  // Each record holds its parent open; dropped once its folder is done, so
  // that no handle of a folder is left when the folder itself goes.
  while (!clear.folders.empty()) {
    removed = RemoveEntry(clear.folders.back().first, clear.folders.back().second) && removed;
    clear.folders.pop_back();
  }
  return removed && OpenWorkDirEntry(path).check == EntryCheck::Missing;
}

// Deletes the folder |path| (relative to the working directory, at most 4094
// characters) and everything in it for good, entry by entry, children
// before their folders, each through the handle that was checked; nothing
// is handed to a call that walks the tree by name. Logs the attempt and,
// when anything is left (a missing folder included), an error line; a
// longer path is refused as a failure.
void FullyClearPath(const std::wstring& path) {
  WriteDebugLog(L"Fully clearing path '" + path + L"'..");
  if (path.size() > kMaxClearedPathLength || !RemoveTree(path))
    WriteDebugLog(L"Error: failed to clear path! :(");
}

}  // namespace

void ClearUpdateFolder() {
  // These go whatever else stays, so that the client neither starts the
  // same update again nor takes it for pending.
  const UpdateLayout marked = LayoutAt(kMarkedPlace);
  const UpdateLayout unmarked = LayoutAt(kUnmarkedPlace);
  for (const std::wstring& file : {marked.readyMarker, marked.versionFile, unmarked.versionFile}) {
    WorkDirEntry entry = OpenWorkDirEntryForDeletion(file);
    // Anything else at these names (a folder, a link) goes, or is logged,
    // with its tree below.
    const bool plainFile = entry.check == EntryCheck::Plain && !entry.isFolder;
    if ((plainFile && !DeleteWorkDirEntry(entry)) || entry.check == EntryCheck::Unreadable)
      LogNotDeleted(file, entry.error);
  }
  FullyClearPath(unmarked.updateRoot);
  FullyClearPath(marked.updateRoot);
  // Emptied by now unless something stays; a link standing for the whole
  // folder goes only as a link.
  WorkDirEntry folder = OpenWorkDirEntryForDeletion(kUpdateFolder);
  const bool removable =
      folder.check == EntryCheck::Plain || folder.check == EntryCheck::LinkAsItself;
  if ((removable && !DeleteWorkDirEntry(folder)) || folder.check == EntryCheck::Unreadable) {
    // Other content keeps the folder by design; what is left of the places
    // has been logged with them.
    if (folder.error != ERROR_DIR_NOT_EMPTY)
      LogNotDeleted(kUpdateFolder, folder.error);
  }
}

}  // namespace updater
