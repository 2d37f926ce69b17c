// What the other groups call of the update installation.
#pragma once

#include <windows.h>

#include <string>

namespace updater {

// Installs the unpacked update of "kupdates" over runState.targetDir: locates
// the update root, reads its version file into runState, scans the tree into
// a plan, creates its folders and copies its files (retrying files in use,
// then asking the user), and clears the update folder. True when every
// folder and file was done, and also when there was no update to install
// (nothing is touched then); false when the update was rejected, could not
// be read, or a folder or file failed (the update folder is cleared, and
// what was copied before the failure stays).
[[nodiscard]] bool InstallUpdate();

// Refuses the update in "kupdates" as a whole without reading it, because
// runState.targetDir is too long to name a folder (the check that found it
// has logged its line): if the update root that the scan would walk
// exists, shows the "Update error!" box ("The install folder is too long
// for Windows:" and targetDir, error 206) and clears the update folder, as
// the scan does with a refused update; with no update there it does
// nothing. Installs nothing; the uninstall entry is not to be refreshed.
void RefuseUpdateForLongTarget();

// After a successful installation: rewrites the eight values of the client's
// uninstall entry (HKCU) from runState's version fields. Writes nothing for
// the version numbers 0, 0x7FFFFFFE and 0x7FFFFFFF, when the key is missing
// (it is never created), or when its "InstallLocation" cannot be read as a
// path. Reports nothing; the key is closed on every path.
void RefreshUninstallEntry();

}  // namespace updater
