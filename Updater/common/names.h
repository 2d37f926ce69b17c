// Names and paths as Windows sees them: the pure rules that the working
// directory's owner, the scan, the copy and the relaunch share, so that
// every group judges a name the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace updater {

// ---- One name: the last part of a path.

// True when |name| holds a character that no Win32 path can carry to the
// file system: * ? " < > | \ / or a control character (1 to 31). A Unix
// name may hold one (Wine lists it as it is); only its short name opens it.
bool HoldsUnopenableCharacter(std::wstring_view name);

// True when an entry of the update may bear |name| on Windows: not empty,
// addressable, no character that a Windows name may not hold (those of
// HoldsUnopenableCharacter and the colon, which names a stream or a drive),
// and no name that Windows keeps for a device in any case (CON, PRN, AUX,
// NUL, COM1 to COM9 and LPT1 to LPT9, also with the superscript digits 1, 2
// and 3, CONIN$ and CONOUT$), alone or before an extension ("Aux.dat",
// "nul.tar.gz"), blanks before the dot ignored: a path naming one opens the
// device, wherever the folder. "." and ".." count as usable (the listing's
// own entries).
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

// ---- Paths.

// |folder| and |name| joined by one backslash.
std::wstring JoinPath(std::wstring_view folder, std::wstring_view name);

// The last part of |path|: what follows its last backslash, or all of it.
std::wstring_view LastPartOf(std::wstring_view path);

// True when a part of |path| (parts split at backslashes) is not
// addressable: it ends with a dot or a space.
bool HasUnaddressablePart(std::wstring_view path);

// |path| with the dots and spaces that end each of its parts taken off, as
// the system resolves it.
std::wstring TrimmedParts(std::wstring_view path);

// True when two final paths name the same entry: equal but for letter case,
// as the file system compares names.
bool SameFinalPath(std::wstring_view a, std::wstring_view b);

// |path| without a leading "\\?\" (and "\\?\UNC\" turned back into "\\").
std::wstring StripLongPathPrefix(std::wstring_view path);

// ---- Paths as the system resolves them.

// The path of the running program's file (GetModuleFileNameW), or an
// empty text when the system cannot give it.
std::wstring RunningModulePath();

// True when |path|, made full against the current directory, is shorter
// than |limit| characters, so that it fits with its terminator where a call
// takes at most |limit| (MAX_PATH for most). False for an empty path.
bool FullPathFits(const std::wstring& path, size_t limit);

// The full path that |path| resolves to against the current directory
// (GetFullPathNameW), or an empty text when the system cannot resolve it.
std::wstring FullPathOf(const std::wstring& path);

}  // namespace updater
