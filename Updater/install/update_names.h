// The names an update may hold, as Windows sees them: pure rules on names
// and paths, shared by the scan and the clearing.
#pragma once

#include <string_view>

namespace updater {

// False when Windows cannot address |name| as it is listed: the system
// drops a trailing dot or space when it resolves a path, so such an entry
// opens as another entry or not at all. "." and ".." count as addressable.
bool IsAddressableName(std::wstring_view name);

// True when |name| is one that Windows keeps for a device, in any case:
// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 (also with the
// superscript digits 1, 2 and 3), CONIN$ and CONOUT$, alone or before an
// extension ("Aux.dat", "nul.tar.gz"), blanks before the dot ignored. A
// path naming one opens the device, wherever the folder.
bool IsReservedDeviceName(std::wstring_view name);

// True when |name| holds a character that no Windows file name may hold:
// < > : " / \ | ? * or a control character (1 to 31). A colon names a
// stream or a drive ("a::$DATA", "c:"); a backslash, which a Unix name may
// hold and Wine lists as it is, would name a folder.
bool HoldsForbiddenCharacter(std::wstring_view name);

// True when an entry of the update may bear |name| on Windows: not empty,
// addressable, no device name and no forbidden character. "." and ".."
// count as usable (the listing's own entries).
bool IsUsableUpdateName(std::wstring_view name);

// Orders two names of one folder as Windows compares them: without regard
// to case by the system's upper-case table (CompareStringOrdinal), not only
// for the ASCII letters. Negative, zero (the same name on Windows) or
// positive.
int CompareNamesAsWindows(std::wstring_view a, std::wstring_view b);

// CompareNamesAsWindows as a strict weak order, for sets of names.
struct WindowsNameLess {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const {
    return CompareNamesAsWindows(a, b) < 0;
  }
};

// True when |path| is the updater's own shell link at the root of the
// update: |updateRoot| + "\temp.lnk", ASCII letters folded (the relaunch
// of a write-protected run leaves it there).
bool IsOwnShellLink(std::wstring_view path, std::wstring_view updateRoot);

}  // namespace updater
