// The scan of the unpacked update into a plan, with the update's rules.
#pragma once

#include <string>
#include <vector>

#include "common/update_folder.h"
#include "common/work_dir.h"

namespace updater {

// One file of the plan.
struct PlannedFile {
  std::wstring source;       // relative to the working directory
  std::wstring destination;  // in the install directory
  // The source as the scan found it (its folder's checked handle, held
  // open, and its listing's record), by which the copy reaches it.
  FoundEntry found;
};

// What the apply step carries out: target folders (each ending with a
// backslash, parents before children), then the files in order.
struct UpdatePlan {
  std::vector<std::wstring> directories;
  std::vector<PlannedFile> files;
};

enum class [[nodiscard]] ScanOutcome {
  ScanComplete,  // the whole tree was walked; the plan may be empty
  UpdateAbsent,  // the update root did not exist (error 3): nothing touched
  ScanFailed,    // rejected or unreadable: the update folder has been cleared
};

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
// plan holds a partial walk whose files hold no found source (no folder is
// held open), to be dropped.
ScanOutcome ScanUpdateTree(const UpdateLayout& layout, UpdatePlan& plan);

}  // namespace updater
