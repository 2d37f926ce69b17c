// The steps of the run after the parse, for its tests.
#pragma once

#include "driver/command_line.h"

namespace updater {

// Writes what ParseCommandLine found, as the run's log shows it: "Argument: "
// and each of argv[1..argc-1] in order, OpenDebugLog called right after the
// line of each element that |parsed| names as a "-debug" switch (so the
// lines before the first are dropped), then "Invalid update process
// arguments; continuing without process handoff.", "Need to update!",
// "From autostart!", "Write Protected folder!" and "Will pass custom working
// dir: " + customWorkDir, each only when the flags or runState call for it.
// Changes nothing else; the log's own failures are its own (diagnostics.h).
void LogCommandLine(int argc, const wchar_t* const* argv, const ParsedCommandLine& parsed);

// With "-update": the hand-off when one "-finishprocess" was accepted (its
// failure is logged with the system's text and the run goes on), then the
// installation and the uninstall entry when the installation succeeded; in
// write-protected mode with a targetDir too long to name a folder, the
// update is refused instead (RefuseUpdateForLongTarget) and targetDir
// becomes updaterDir, so that the client beside the updater is started.
void RunUpdateSteps(const RunFlags& flags);

}  // namespace updater
