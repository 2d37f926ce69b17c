// Where the update to install lies, and its version file.
#pragma once

#include <windows.h>

#include <string>

#include "common/update_folder.h"

namespace updater {

// "kupdates\temp" when its ready marker opens as a file, else
// "kupdates\ready" (whether or not that exists). Opens the marker once,
// reads nothing, logs nothing, changes nothing.
UpdateLayout LocateUpdateFolder();

// Reads the version file |versionFile| into runState.versionNumber,
// versionTextBytes and versionText and logs one entry. A file that cannot be
// opened leaves the fields as they were; a short or malformed one sets
// versionNumber to 0. Shows nothing, reports nothing.
void ReadVersionFile(const std::wstring& versionFile);

}  // namespace updater
