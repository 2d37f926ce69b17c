// The floor of the benchmark: the updater's job done with the same platform
// calls and nothing else. Lists "kupdates\ready" (or "kupdates\temp" when its
// ready marker exists) breadth-first, creates each folder under the target
// with one CreateDirectoryW, copies each file with one CopyFileW that
// overwrites, and deletes the update folder with the shell's delete. No log,
// no rules, no version file, no relaunch.
//
// With "-whole", the floor of a copy that puts each file in place whole:
// CopyFileW to a temporary name beside the destination, FlushFileBuffers,
// MoveFileExW replacing the destination, and plain deletes (DeleteFileW of
// each file, RemoveDirectoryW of each folder, deepest first) instead of the
// shell's delete.
//
// floor.exe TARGET_DIR          (TARGET_DIR ends with a backslash)
// floor.exe -whole TARGET_DIR
// floor.exe                     does nothing: the cost of an empty start
#include <windows.h>
#include <shellapi.h>

#include <deque>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2)
    return 0;
  const bool whole = argc > 2 && std::wstring(argv[1]) == L"-whole";
  const std::wstring target = argv[whole ? 2 : 1];
  const bool temp = GetFileAttributesW(L"kupdates\\temp\\ready") != INVALID_FILE_ATTRIBUTES;
  const std::wstring root = temp ? L"kupdates\\temp" : L"kupdates\\ready";

  std::vector<std::wstring> directories, sources, destinations, listed{root};
  std::deque<std::wstring> queue{root};
  while (!queue.empty()) {
    const std::wstring folder = std::move(queue.front());
    queue.pop_front();
    if (folder.size() > root.size())
      directories.push_back(target + folder.substr(root.size() + 1) + L"\\");
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoStandard, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
      return 1;
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..")
        continue;
      std::wstring path = folder + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        listed.push_back(path);
        queue.push_back(std::move(path));
      } else {
        destinations.push_back(target + path.substr(root.size() + 1));
        sources.push_back(std::move(path));
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  for (const auto& folder : directories)
    CreateDirectoryW(folder.c_str(), nullptr);
  if (whole) {
    for (size_t i = 0; i < sources.size(); ++i) {
      const std::wstring& destination = destinations[i];
      const std::wstring temporary = destination.substr(0, destination.find_last_of(L'\\') + 1) +
                                     L"~floor" + std::to_wstring(i) + L".tmp";
      if (!CopyFileW(sources[i].c_str(), temporary.c_str(), FALSE))
        return 2;
      HANDLE file =
          CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE || !FlushFileBuffers(file))
        return 3;
      CloseHandle(file);
      if (!MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 4;
    }
    for (const auto& source : sources)
      DeleteFileW(source.c_str());
    for (auto folder = listed.rbegin(); folder != listed.rend(); ++folder)
      RemoveDirectoryW(folder->c_str());
    RemoveDirectoryW(L"kupdates");
    return 0;
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!CopyFileW(sources[i].c_str(), destinations[i].c_str(), FALSE))
      return 2;
  }
  wchar_t from[MAX_PATH] = {};
  root.copy(from, root.size());
  SHFILEOPSTRUCTW operation = {};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from;
  operation.pTo = L"";
  operation.fFlags = FOF_NOERRORUI | FOF_NOCONFIRMATION | FOF_SILENT;
  operation.lpszProgressTitle = L"";
  SHFileOperationW(&operation);
  RemoveDirectoryW(L"kupdates");
  return 0;
}
