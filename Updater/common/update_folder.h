// The update folder that the client unpacks into the working directory:
// its two places, the ready marker, the data folder with the version file,
// and the place of the relaunch's shell link. Every group names them from
// here.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// The update folder itself.
inline constexpr wchar_t kUpdateFolder[] = L"kupdates";

// The two places of an update root: the first when its ready marker is
// there, the second otherwise. The shell link goes to the first place that
// takes it, in this order.
inline constexpr wchar_t kMarkedPlace[] = L"kupdates\\temp";
inline constexpr wchar_t kUnmarkedPlace[] = L"kupdates\\ready";
inline constexpr const wchar_t* kUpdatePlaces[] = {kMarkedPlace, kUnmarkedPlace};

// The names inside a place.
inline constexpr wchar_t kReadyMarkerName[] = L"ready";
inline constexpr wchar_t kDataFolderName[] = L"kdata";
inline constexpr wchar_t kVersionFileName[] = L"version";
inline constexpr wchar_t kShellLinkName[] = L"temp.lnk";

// The relative paths of an update rooted at one place.
struct UpdateLayout {
  std::wstring updateRoot;   // the place: "kupdates\temp" or "kupdates\ready"
  std::wstring dataFolder;   // updateRoot + "\kdata": searched and read, never copied
  std::wstring versionFile;  // dataFolder + "\version"
  std::wstring shellLink;    // updateRoot + "\temp.lnk": the relaunch's own link
  std::wstring readyMarker;  // always "kupdates\temp\ready", whichever the place
};

// The layout of an update rooted at |place|. Pure: looks at nothing on disk.
UpdateLayout LayoutAt(std::wstring_view place);

// True when |path| is the updater's own shell link at the root of the
// update: |updateRoot| + "\temp.lnk", ASCII letters folded (the relaunch
// of a write-protected run leaves it there).
bool IsOwnShellLink(std::wstring_view path, std::wstring_view updateRoot);

}  // namespace updater
