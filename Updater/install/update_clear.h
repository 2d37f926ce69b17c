// Removal of the update folder once an update run is over.
#pragma once

namespace updater {

// Deletes the ready marker and both version files, then "kupdates\ready",
// then "kupdates\temp", then the then empty "kupdates". Best effort: a part
// that cannot be deleted is logged and the rest still runs; other content
// of "kupdates" keeps it in place. Nothing outside the update folder is
// deleted: every entry is opened as itself, checked and deleted through
// that handle; links are removed as links where the system opens them as
// themselves, or left in place with the folders that hold them.
void ClearUpdateFolder();

}  // namespace updater
