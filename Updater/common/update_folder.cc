/*
 * Derives an update's relative paths from its place by joining text, and recognises the updater's
 * own link by comparing text.
 */
#include "common/update_folder.h"

#include "common/names.h"
#include "common/text.h"

namespace updater {

UpdateLayout LayoutAt(std::wstring_view place) {
  UpdateLayout layout;
  layout.updateRoot = place;
  layout.dataFolder = JoinPath(place, kDataFolderName);
  layout.versionFile = JoinPath(layout.dataFolder, kVersionFileName);
  layout.shellLink = JoinPath(place, kShellLinkName);
  // Not under |place|: the marker's presence selects the place, so its path cannot depend on it.
  layout.readyMarker = JoinPath(kMarkedPlace, kReadyMarkerName);
  return layout;
}

bool IsOwnShellLink(std::wstring_view path, std::wstring_view updateRoot) {
  const std::wstring_view name = kShellLinkName;
  // Equal length keeps the index below in range: "kupdates\temp" needs 13 + 1 + 8 = 22 units. The
  // root must match in case too.
  return path.size() == updateRoot.size() + 1 + name.size() &&
         path.substr(0, updateRoot.size()) == updateRoot && path[updateRoot.size()] == L'\\' &&
         EqualsIgnoringAsciiCase(path.substr(updateRoot.size() + 1), name);
}

}  // namespace updater
