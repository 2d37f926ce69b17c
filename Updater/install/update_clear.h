// Removal of the update folder once an update run is over.
#pragma once

#include <string>

namespace updater {

// Deletes the ready marker and both version files, then "kupdates\ready",
// then "kupdates\temp", then the then empty "kupdates". Best effort: a part
// that cannot be deleted is logged and the rest still runs; other content
// of "kupdates" keeps it in place. Nothing outside the update folder is
// deleted: every entry is opened as itself, checked and deleted through
// that handle; links are removed as links where the system opens them as
// themselves, or left in place with the folders that hold them.
void ClearUpdateFolder();

// Deletes the folder |path| (relative to the working directory, at most 4094
// characters) and everything in it for good, entry by entry, children
// before their folders, each through the handle that was checked; nothing
// is handed to a call that walks the tree by name. Logs the attempt and,
// when anything is left (a missing folder included), an error line; a
// longer path is refused as a failure.
void FullyClearPath(const std::wstring& path);

}  // namespace updater
