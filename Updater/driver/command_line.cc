#include "driver/command_line.h"

#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

#include "common/names.h"
#include "common/run_state.h"
#include "common/text.h"
#include "diagnostics/diagnostics.h"

namespace updater {

namespace {

// Switches that take one value, in the order they are matched.
enum class ValueSwitch { WriteProtected, WorkDir, Key, ExeName };

void ApplyValueSwitch(ValueSwitch which, const wchar_t* value, RunFlags& flags) {
  switch (which) {
    case ValueSwitch::WriteProtected: {
      flags.writeProtected = true;
      std::wstring dir = value;
      for (wchar_t& c : dir) {
        if (c == L'/')
          c = L'\\';
      }
      runState.targetDir = std::move(dir);
      break;
    }
    case ValueSwitch::WorkDir:
      runState.customWorkDir = value;
      break;
    case ValueSwitch::Key:
      runState.launchKey = value;
      break;
    case ValueSwitch::ExeName:
      runState.clientExeName =
          IsUsableClientName(value) ? value : std::wstring(kDefaultClientExeName);
      break;
  }
}

// The switch that takes one value named |element|, if any.
std::optional<ValueSwitch> FindValueSwitch(std::wstring_view element) {
  struct ValueSwitchName {
    std::wstring_view name;
    ValueSwitch which;
  };
  static constexpr ValueSwitchName kValueSwitches[] = {
      {L"-writeprotected", ValueSwitch::WriteProtected},
      {L"-workdir", ValueSwitch::WorkDir},
      {L"-key", ValueSwitch::Key},
      {L"-exename", ValueSwitch::ExeName},
  };
  for (const ValueSwitchName& candidate : kValueSwitches) {
    if (EqualsIgnoringAsciiCase(element, candidate.name))
      return candidate.which;
  }
  return std::nullopt;
}

// Handles "-finishprocess" at argv[i]; returns how many elements it consumed.
int ParseFinishProcess(int argc, const wchar_t* const* argv, int i, RunFlags& flags) {
  uint64_t processId = 0;
  uint64_t creationTime = 0;
  const bool accepted = flags.parentProcessId == 0 && i + 2 < argc &&
                        ParseUnsignedDecimal(argv[i + 1], processId) && processId <= 0xFFFFFFFFu &&
                        ParseUnsignedDecimal(argv[i + 2], creationTime);
  if (!accepted) {
    flags.handoffValid = false;
    return 1;
  }
  flags.parentProcessId = static_cast<uint32_t>(processId);
  flags.parentCreationTime = creationTime;
  return 3;
}

// The switch without a value named |element| that sets a flag, if any.
bool RunFlags::*FindFlagSwitch(std::wstring_view element) {
  struct FlagSwitchName {
    std::wstring_view name;
    bool RunFlags::*flag;
  };
  static constexpr FlagSwitchName kFlagSwitches[] = {
      {L"-update", &RunFlags::updateRequested},
      {L"-autostart", &RunFlags::fromAutostart},
      {L"-startintray", &RunFlags::startInTray},
  };
  for (const FlagSwitchName& candidate : kFlagSwitches) {
    if (EqualsIgnoringAsciiCase(element, candidate.name))
      return candidate.flag;
  }
  return nullptr;
}

// Takes in the element at argv[i] and the values it consumes; returns how
// many elements that is. No two switches share a name, so the order of the
// checks changes nothing.
int ParseElement(int argc, const wchar_t* const* argv, int i, ParsedCommandLine& parsed) {
  const std::wstring_view element = argv[i];
  if (EqualsIgnoringAsciiCase(element, L"-finishprocess"))
    return ParseFinishProcess(argc, argv, i, parsed.flags);
  if (EqualsIgnoringAsciiCase(element, L"-debug")) {
    runState.debugMode = true;
    parsed.debugSwitchAt.push_back(i);
    return 1;
  }
  if (bool RunFlags::*flag = FindFlagSwitch(element)) {
    parsed.flags.*flag = true;
    return 1;
  }
  if (const std::optional<ValueSwitch> which = FindValueSwitch(element)) {
    if (i + 1 >= argc)
      return 1;  // the last element: without its value it sets nothing
    // The value is taken as it is, never compared with the switches.
    ApplyValueSwitch(*which, argv[i + 1], parsed.flags);
    return 2;
  }
  return 1;  // no switch: only its line
}

}  // namespace

bool IsUsableClientName(std::wstring_view name) {
  if (name.find_first_of(L"/\\") != std::wstring_view::npos)
    return false;
  // Windows drops the dots and blanks that end a name, so a name of nothing
  // else names the client's folder (or the one above it), not a file.
  return name.find_first_not_of(L". ") != std::wstring_view::npos;
}

bool ParseUnsignedDecimal(const wchar_t* text, uint64_t& value) {
  value = 0;
  for (; *text != L'\0'; ++text) {
    if (*text < L'0' || *text > L'9')
      return false;
    const uint64_t digit = static_cast<uint64_t>(*text - L'0');
    if (value > (UINT64_MAX - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  return value != 0;
}

ParsedCommandLine ParseCommandLine(int argc, const wchar_t* const* argv) {
  ParsedCommandLine parsed;
  int i = 1;
  while (i < argc)
    i += ParseElement(argc, argv, i, parsed);
  if (runState.clientExeName.empty())
    runState.clientExeName = kDefaultClientExeName;
  return parsed;
}

bool SettleUpdaterDirectories(const wchar_t* updaterPath, bool writeProtected) {
  runState.updaterPath = updaterPath;
  WriteDebugLog(L"Updater name is: " + runState.updaterPath);

  const std::wstring& path = runState.updaterPath;
  if (path.size() < kUpdaterFileName.size() + 1) {
    WriteDebugLog(L"Error: short exe name!");
    return false;
  }
  if (!EndsWithIgnoringAsciiCase(path, kUpdaterFileName)) {
    WriteDebugLog(L"Error: bad exe name!");
    return false;
  }
  runState.updaterDir = path.substr(0, path.size() - kUpdaterFileName.size());
  WriteDebugLog(L"Updater dir is: " + runState.updaterDir);
  if (!writeProtected)
    runState.targetDir = runState.updaterDir;
  WriteDebugLog(L"Update to: " + runState.targetDir);
  return true;
}

void FitClientExeName() {
  // The shell's start adds ".exe" to a name without an extension; the
  // client rule of the scan installs the client under the name started.
  if (runState.clientExeName.find(L'.') == std::wstring::npos)
    runState.clientExeName += L".exe";
  if (!FullPathFits(runState.targetDir + runState.clientExeName, MAX_PATH))
    runState.clientExeName = kDefaultClientExeName;
}

bool TargetDirFitsFolder() {
  // An empty value leaves the update relative to the working directory, as
  // it always has; only a value too long for a folder is refused.
  std::wstring_view dir = runState.targetDir;
  if (dir.empty())
    return true;
  // CreateDirectoryW takes MAX_PATH less room for an 8.3 file name.
  constexpr size_t kFolderLimit = MAX_PATH - 12;
  if (dir.size() > 1 && dir.back() == L'\\')
    dir.remove_suffix(1);
  if (FullPathFits(std::wstring(dir), kFolderLimit))
    return true;
  WriteDebugLog(L"Error: write protected folder path too long, nothing installed!");
  return false;
}

}  // namespace updater
