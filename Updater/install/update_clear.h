// Removal of the update folder once an update run is over.
#pragma once

#include <string>

namespace updater {

// Deletes "kupdates\ready", then "kupdates\temp", then the then empty
// "kupdates". Best effort: a part that cannot be deleted is logged and the
// rest still runs; other content of "kupdates" keeps it in place.
void ClearUpdateFolder();

// Deletes the folder |path| (relative or absolute, at most 4094 characters)
// and everything in it for good, with the shell's delete operation and no
// dialog. Logs the attempt and, when the shell reports failure (a missing
// folder included), an error line. A longer path is refused as a failure.
void FullyClearPath(const std::wstring& path);

}  // namespace updater
