// The scan of the unpacked update into a plan, with the update's rules.
#pragma once

#include <string>
#include <vector>

#include "install/update_layout.h"

namespace updater {

// What the apply step carries out: target folders (each ending with a
// backslash, parents before children) and index-aligned file copies.
struct UpdatePlan {
  std::vector<std::wstring> directories;
  std::vector<std::wstring> sources;
  std::vector<std::wstring> destinations;
};

enum class ScanOutcome {
  ScanComplete,  // the whole tree was walked; the plan may be empty
  UpdateAbsent,  // a folder to list did not exist (error 3): nothing touched
  ScanFailed,    // rejected or unreadable: the update folder has been cleared
};

// Walks |layout|.updateRoot breadth-first into |plan| (which must be empty),
// leaving out the data folder and the ready marker, rejecting an update
// that would overwrite runState.updaterPath, and sending the root's
// Kestrin.exe to runState.clientExeName. Creates and copies nothing; at most
// one listing is open at a time and none is open on return. On
// UpdateAbsent and ScanFailed the plan holds a partial walk, to be dropped.
ScanOutcome ScanUpdateTree(const UpdateLayout& layout, UpdatePlan& plan);

}  // namespace updater
