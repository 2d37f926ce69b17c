#include "install/leftovers.h"

#include <utility>
#include <vector>

#include "common/nt_file.h"
#include "common/text.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"

namespace updater {

namespace {

constexpr std::wstring_view kTemporaryHead = L"~kupd";
constexpr std::wstring_view kTemporaryTail = L".tmp";

// A name of the temporary pattern in a folder's listing.
struct LeftoverName {
  std::wstring name;
  uint64_t fileId;
};

// The names of |folder| (an open, listable handle) that TemporaryFileName
// gives; a listing that fails ends the list where it is.
std::vector<LeftoverName> ListTemporaryNames(HANDLE folder) {
  std::vector<LeftoverName> found;
  FolderListing listing(folder);
  for (const FILE_ID_BOTH_DIR_INFO& info : listing) {
    const std::wstring_view name(info.FileName, info.FileNameLength / sizeof(wchar_t));
    if (IsTemporaryName(name))
      found.push_back({.name = std::wstring(name), .fileId = ListedFileId(info)});
  }
  // A failed listing ends the list where it is: what it did not show stays.
  static_cast<void>(listing.error());
  return found;
}

// Opens |listed| in |folder| (final path |folderFinal| with its backslash)
// for deletion, without sharing, as itself, and keeps the handle only when
// it is the plain file of one name that the listing showed. Windows opens
// a link as itself (its reparse attribute shows); Wine follows it, and
// then the final path names the target. |opened| says whether anything
// could be opened at the name; |attributes| are the handle's.
UniqueFile OpenLeftover(HANDLE folder,
                        const std::wstring& folderFinal,
                        const LeftoverName& listed,
                        bool& opened,
                        DWORD& attributes) {
  const auto open = [&](DWORD access) {
    return OpenByName(folder, listed.name, {.access = access, .share = 0});
  };
  OpenedFile file = open(DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  // Under Wine, as an ordinary user, a read-only file (a temporary file
  // takes the source's attributes before its flush) opens without the right
  // to change its attributes; Wine deletes it through the handle all the
  // same, and Windows grants that right.
  if (!file.handle && file.error == ERROR_ACCESS_DENIED)
    file = open(DELETE | FILE_READ_ATTRIBUTES);
  opened = file.handle.valid();
  if (!file.handle)
    return std::move(file.handle);
  HandleFacts facts;
  const EntryCheck check =
      CheckOpenedHandle(file.handle.get(),
                        {.listedId = IsUsableFileId(listed.fileId) ? listed.fileId : 0,
                         .folderFinal = folderFinal,
                         .relativePath = listed.name},
                        facts);
  if (check != EntryCheck::Plain || facts.isFolder)
    file.handle.reset();
  attributes = facts.attributes;
  return std::move(file.handle);
}

}  // namespace

std::wstring TemporaryFileName(unsigned counter) {
  std::wstring name(kTemporaryHead);
  name += std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter);
  name.append(kTemporaryTail);
  return name;
}

bool IsTemporaryName(std::wstring_view name) {
  if (name.size() <= kTemporaryHead.size() + kTemporaryTail.size() ||
      name.substr(0, kTemporaryHead.size()) != kTemporaryHead ||
      name.substr(name.size() - kTemporaryTail.size()) != kTemporaryTail)
    return false;
  const std::wstring_view numbers = name.substr(
      kTemporaryHead.size(), name.size() - kTemporaryHead.size() - kTemporaryTail.size());
  const size_t dash = numbers.find(L'-');
  if (dash == std::wstring_view::npos)
    return false;
  const auto decimal = [](std::wstring_view digits) {
    if (digits.empty() || digits.size() > 10)
      return false;
    for (const wchar_t c : digits) {
      if (c < L'0' || c > L'9')
        return false;
    }
    return true;
  };
  return decimal(numbers.substr(0, dash)) && decimal(numbers.substr(dash + 1));
}

void RemoveLeftoverTemporaryFiles(const std::wstring& exactFolder,
                                  const std::wstring& shownFolder) {
  UniqueFile folder(::CreateFileW(exactFolder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!folder)
    return;
  const std::vector<LeftoverName> leftovers = ListTemporaryNames(folder.get());
  if (leftovers.empty())
    return;
  const std::wstring folderFinal = FinalFolderPathOf(folder.get());
  for (const LeftoverName& listed : leftovers) {
    const std::wstring shown = shownFolder + listed.name;
    bool opened = false;
    DWORD attributes = 0;
    UniqueFile file = OpenLeftover(folder.get(), folderFinal, listed, opened, attributes);
    if (!file) {
      WriteDebugLog(L"Leaving '" + shown +
                    (opened ? L"' alone: it is no plain file of one name.."
                            : L"' alone: it cannot be opened.."));
      continue;
    }
    WriteDebugLog(L"Removing temporary file '" + shown + L"' of an earlier run..");
    if (DeleteThroughHandle(file.get(), attributes) != 0)
      WriteDebugLog(L"Error: could not remove temporary file '" + shown + L"'");
  }
}

}  // namespace updater
