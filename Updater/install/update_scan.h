// The scan of the unpacked update into a plan, with the update's rules.
#pragma once

#include <string>
#include <vector>

#include "common/work_dir.h"
#include "common/update_folder.h"

namespace updater {

// What the apply step carries out: target folders (each ending with a
// backslash, parents before children) and index-aligned file copies. The
// scan also gives each source as it found it (its folder's checked handle,
// held open, and its listing's record), by which the copy reaches it; a
// source without one (a plan made by hand) is reached by its path.
struct UpdatePlan {
  std::vector<std::wstring> directories;
  std::vector<std::wstring> sources;
  std::vector<std::wstring> destinations;
  std::vector<FoundId> found;
};

enum class ScanOutcome {
  ScanComplete,  // the whole tree was walked; the plan may be empty
  UpdateAbsent,  // the update root did not exist (error 3): nothing touched
  ScanFailed,    // rejected or unreadable: the update folder has been cleared
};

// Called with each folder just before it is listed; tests change the tree
// there, as another process could between two listings.
using BeforeListing = void (*)(const std::wstring& folder);

// Walks |layout|.updateRoot breadth-first into |plan| (which must be empty),
// leaving out the data folder, the ready marker and the updater's own shell
// link at the root ("temp.lnk", logged), and sending the root's
// Kestrin.exe to runState.clientExeName. Every folder is opened and checked
// before it is listed, and listed through that handle; every file is opened
// and checked. Refuses (ScanFailed) an update that would overwrite the
// running updater (compared as the same file, not as the same spelling),
// one that holds a link or a second name of a file anywhere (the root and
// the data folder, which is searched but not copied, included), a pipe,
// device or other special file, a path that would reach MAX_PATH as source
// or destination, a name that Windows cannot address or keeps for a device
// (checked before the entry is opened), or two names of one folder that
// Windows takes for the same one (case folded by the system's table); all
// but the updater rule show the "Update error!" box. A folder found by the
// scan that cannot be listed fails it as well; only a missing root is
// UpdateAbsent. Creates and copies nothing; at most one listing is open at
// a time and none is open on return. On UpdateAbsent and ScanFailed the
// plan holds a partial walk without found sources (no folder is held open),
// to be dropped.
ScanOutcome ScanUpdateTree(const UpdateLayout& layout,
                           UpdatePlan& plan,
                           BeforeListing beforeListing = nullptr);

// Logs and shows, as the scan's refusals do, why |entry| (opened from
// |path|, its check not passed) cannot be part of the update. Clears
// nothing.
void ReportEntryRefusal(const WorkDirEntry& entry, const std::wstring& path);

}  // namespace updater
