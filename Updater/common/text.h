// Small text rules shared by the groups: ASCII-only case folding, as the
// updater compares file names and switches.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// Folds A-Z to a-z and leaves every other code unit as it is.
constexpr wchar_t FoldAscii(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// True when |a| and |b| have the same length and the same code units once
// the ASCII letters are folded.
constexpr bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i]))
      return false;
  }
  return true;
}

// True when |text| ends with |suffix|, ASCII letters folded.
constexpr bool EndsWithIgnoringAsciiCase(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// The text that a Win32 call writes into a buffer of the caller's, the
// buffer grown until it fits. |fill|(buffer, size) is the call: it returns
// 0 on failure, the length without the terminator when the text fitted, or
// the size needed with the terminator when it did not. Empty on failure.
template <typename Fill>
std::wstring TextOfGrowingCall(Fill fill) {
  std::wstring text(260, L'\0');
  for (;;) {
    const unsigned long length = fill(text.data(), static_cast<unsigned long>(text.size()));
    if (length == 0)
      return {};
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    text.resize(length);
  }
}

}  // namespace updater
