// Removal of the update folder once an update run is over.
#pragma once

namespace updater {

// Deletes the ready marker and both version files where each is a plain
// file ("Error: failed to delete '<path>', code <n>" for one that cannot
// be opened or deleted), then the trees "kupdates\ready" and
// "kupdates\temp", each logged as "Fully clearing path '<place>'..", then
// "kupdates" once it is empty. A tree goes entry by entry, children before
// their folders, each opened relative to the checked folder that listed
// it, checked and deleted through that handle; nothing is deleted by name.
// A link that opens as itself is deleted as a link; one that opens as its
// target is left in place with the folders that hold it (in a tree:
// "Error: link left in place '<path>'"). A tree that is not gone
// afterwards, was not there to begin with, or has a path longer than 4094
// characters logs "Error: failed to clear path! :(". Other content of
// "kupdates" keeps it in place without a line. Best effort: every part is
// tried whatever failed before it; nothing is shown or returned.
void ClearUpdateFolder();

}  // namespace updater
