// The updater's command line: its switches, the run flags they set, and the
// check that the updater runs under its own file name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
bool ParseUnsignedDecimal(const wchar_t* text, uint64_t& value);

// Visits argv[1..argc-1], logging each element, and fills |flags| and the
// switch fields of runState ("-debug" opens the log at once); then applies
// the after-parse rules and logs their lines. argv[0] is not parsed.
void ParseCommandLine(int argc, const wchar_t* const* argv, RunFlags& flags);

// Takes |updaterPath| as runState.updaterPath and checks its name. Success
// (true): updaterDir is set and targetDir too unless |writeProtected|; the
// lines are logged. Failure (false): the error line is logged, updaterDir
// stays empty.
bool SettleUpdaterDirectories(const wchar_t* updaterPath, bool writeProtected);

// Once targetDir is settled: a clientExeName without a dot gets ".exe", as
// the shell's start of it would add; then, when targetDir + clientExeName,
// as a full path, would reach MAX_PATH, clientExeName becomes
// "Kestrin.exe", as a name the install directory cannot hold. Logs nothing.
void FitClientExeName();

// True when the update may go to targetDir: it is empty (kept relative), or
// its full path, without a final backslash, is short enough to name a
// folder (under MAX_PATH - 12). False, after the error line, when it is
// too long; nothing may then be installed.
bool TargetDirFitsFolder();

}  // namespace updater
