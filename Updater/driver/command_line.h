// The updater's command line: its switches, the run flags they set, and the
// check that the updater runs under its own file name.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace updater {

// What the switches ask of this run; held by the run, not shared.
struct RunFlags {
  bool updateRequested = false;
  bool fromAutostart = false;
  bool startInTray = false;
  bool writeProtected = false;
  bool handoffValid = true;  // cleared for good by a rejected "-finishprocess"
  uint32_t parentProcessId = 0;
  uint64_t parentCreationTime = 0;
};

// True when |name| (an "-exename" value) can name the client's file in the
// install directory: it holds no slash or backslash and is more than dots
// and blanks (empty, blank, "." and ".." name a folder, not a file).
bool IsUsableClientName(std::wstring_view name);

// Reads a positive decimal number that fits in 64 bits from the NUL-ended
// |text|. True only for digits alone whose value is not 0; on false |value|
// holds the digits read so far and means nothing.
[[nodiscard]] bool ParseUnsignedDecimal(const wchar_t* text, uint64_t& value);

// What the parse found besides the values that it puts into runState.
struct ParsedCommandLine {
  RunFlags flags;
  // The indexes into argv at which "-debug" stood as a switch (not as a
  // switch's value), in order: the log opens right after each one's line.
  std::vector<int> debugSwitchAt;
};

// Visits argv[1..argc-1] and fills the switch fields of runState
// (debugMode included) and the result's flags; then gives clientExeName
// its default when no "-exename" gave it one. argv[0] is not parsed.
// Writes nothing and opens nothing: the lines of the parse are
// LogCommandLine's (run_updater.h). Every element after argv[0] is either
// visited or taken as a switch's value, so each one has its line there.
ParsedCommandLine ParseCommandLine(int argc, const wchar_t* const* argv);

// Takes |updaterPath| as runState.updaterPath and checks its name. Success
// (true): updaterDir is set and targetDir too unless |writeProtected|; the
// lines are logged. Failure (false): the error line is logged, updaterDir
// stays empty.
[[nodiscard]] bool SettleUpdaterDirectories(const wchar_t* updaterPath, bool writeProtected);

// Once targetDir is settled: a clientExeName without a dot gets ".exe", as
// the shell's start of it would add; then, when targetDir + clientExeName,
// as a full path, would reach MAX_PATH, clientExeName becomes
// "Kestrin.exe", as a name the install directory cannot hold. Logs nothing.
void FitClientExeName();

// True when the update may go to targetDir: it is empty (kept relative), or
// its full path, without a final backslash, is short enough to name a
// folder (under MAX_PATH - 12). False, after the error line, when it is
// too long; nothing may then be installed.
[[nodiscard]] bool TargetDirFitsFolder();

}  // namespace updater
