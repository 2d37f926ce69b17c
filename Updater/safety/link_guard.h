// The pieces of the link checks, for their tests.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// |path| without a leading "\\?\" (and "\\?\UNC\" turned back into "\\").
std::wstring StripLongPathPrefix(std::wstring_view path);

// The final path that |relativePath| must have when nothing between the
// working directory and it is a link: the working directory's final path, a
// backslash and |relativePath|. Empty when the working directory cannot be
// named.
std::wstring ExpectedFinalPath(std::wstring_view relativePath);

}  // namespace updater
