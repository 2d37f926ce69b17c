// Removal of the update folder once an update run is over.
#pragma once

#include <string>
#include <vector>

namespace updater {

// Deletes "kupdates\ready", then "kupdates\temp", then the then empty
// "kupdates". Best effort: a part that cannot be deleted is logged and the
// rest still runs; other content of "kupdates" keeps it in place. Nothing
// outside the update folder is deleted: links in it are removed as links
// where the system allows it, or left in place with the folders that hold
// them. |checkedFiles| are files that a complete scan has already opened and
// found to be no links (the plan's sources): they are not opened again.
// Every other file is checked before the tree may go to the shell's delete,
// also one that appeared after the scan.
void ClearUpdateFolder(const std::vector<std::wstring>& checkedFiles = {});

// Deletes the folder |path| (relative to the working directory, at most 4094
// characters) and everything in it for good, and logs the attempt and, when
// anything is left (a missing folder included), an error line. A tree that
// is plain (no link, no path too long for the shell, every name one that
// Windows can address) goes to the shell's delete operation with no dialog;
// any other tree is removed entry by entry, each opened as itself, as far as
// that is safe. A longer path is refused as a failure.
void FullyClearPath(const std::wstring& path, const std::vector<std::wstring>& checkedFiles = {});

}  // namespace updater
