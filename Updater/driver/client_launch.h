// The relaunch of the client at the end of every run.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// |value| between double quotes, escaped so that CommandLineToArgvW (and the
// C runtime's split) gives |value| back exactly: backslashes that precede a
// quote or the closing quote are doubled, quotes are escaped. A value with
// neither comes out as '"' + value + '"'.
std::wstring QuoteArgument(std::wstring_view value);

// The switches handed back to the client, in their fixed order: " -autostart",
// " -debug", " -startintray", " -workdir <quoted>", " -key <quoted>". Empty,
// or beginning with a blank.
std::wstring BuildResultArguments(bool fromAutostart,
                                  bool debugMode,
                                  bool startInTray,
                                  std::wstring_view customWorkDir,
                                  std::wstring_view launchKey);

// Starts targetDir + clientExeName again with the handed-back switches. In
// write-protected mode it first writes "kupdates\temp\temp.lnk" (else
// "kupdates\ready\temp.lnk") and has explorer.exe, from the Windows folder,
// open it so the client runs un-elevated; any failure of that route, and
// every other run, starts the client directly with "-noupdate". One start
// is always attempted; its outcome is not checked. The final log line is
// written on every path. COM is initialised only around the link route.
void LaunchClient(bool fromAutostart, bool startInTray, bool writeProtected);

}  // namespace updater
