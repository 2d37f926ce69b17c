// What the other groups call of the run driver: the run itself.
#pragma once

namespace updater {

// The whole run: the start-up guard, log and crash filter, the command line,
// the hand-off, the installation, the uninstall entry, the version-file
// deletion in write-protected mode and the relaunch of the client. A
// "-writeprotected" value too long to name a folder refuses the update
// after the hand-off (logged, the "Update error!" box, the update folder
// cleared) and the client beside the updater is started instead. After a
// write-protected run whose clearing took both places of the shell link,
// "kupdates\temp" is made again for the link alone, when there is a client
// to link to.
// Returns the process exit code, 0 on every path that reaches the end; only
// the start-up guard ends the process earlier.
int RunUpdater();

}  // namespace updater
