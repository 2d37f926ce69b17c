// The layout of the update folder and the update's version file.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "install/update_names.h"

namespace updater {

// The relative paths of one installation.
struct UpdateLayout {
  std::wstring updateRoot;   // "kupdates\temp" or "kupdates\ready"
  std::wstring dataFolder;   // updateRoot + "\kdata"
  std::wstring readyMarker;  // always "kupdates\temp\ready"
};

// "kupdates\temp" when its ready marker opens as a file, else
// "kupdates\ready" (whether or not that exists). Opens the marker once,
// reads nothing, logs nothing, changes nothing.
UpdateLayout LocateUpdateFolder();

// Reads |dataFolder| + "\version" into runState.versionNumber,
// versionTextBytes and versionText and logs one entry. A file that cannot be
// opened leaves the fields as they were; a short or malformed one sets
// versionNumber to 0. Shows nothing, reports nothing.
void ReadVersionFile(const std::wstring& dataFolder);

// ---- Names and paths of the update's entries, shared by the scan and the
// clearing.

// The full path that |path| resolves to (GetFullPathNameW), or an empty
// text when the system cannot resolve it.
std::wstring FullPathOf(const std::wstring& path);

}  // namespace updater
