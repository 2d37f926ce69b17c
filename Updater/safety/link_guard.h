// The pieces of the link checks, for their tests.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// |path| without a leading "\\?\" (and "\\?\UNC\" turned back into "\\").
std::wstring StripLongPathPrefix(std::wstring_view path);

// True when two final paths name the same entry: equal but for letter case,
// as the file system compares names (not only the ASCII letters).
bool SameFinalPath(std::wstring_view a, std::wstring_view b);

// The final path that |relativePath| must have when nothing between the
// working directory and it is a link: the working directory's final path, a
// backslash and |relativePath|. Empty when the working directory cannot be
// named.
std::wstring ExpectedFinalPath(std::wstring_view relativePath);

}  // namespace updater
