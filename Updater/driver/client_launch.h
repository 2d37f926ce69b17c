// The relaunch of the client at the end of every run.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace updater {

// The full path of the installed client that |clientPath| (targetDir +
// clientExeName) names, or an empty text when there is none: a bare name
// only in the running updater's own folder (never the working directory,
// PATH or the system folders), a path relative to the working directory as
// it is. It must name a file and fit in MAX_PATH as a full path.
std::wstring FindClientFile(const std::wstring& clientPath);

// After the clearing has removed both places of the link in write-protected
// mode, when there is a client to link to: creates "kupdates" (when missing) and
// "kupdates\temp" again for the link alone, nothing else in them, so that
// LaunchClient can save it there. Each folder must then be a plain folder
// below plain folders. On failure the error line is logged and LaunchClient
// starts the client directly.
void RecreateLinkFolder();

// |value| between double quotes, escaped so that CommandLineToArgvW (and the
// C runtime's split) gives |value| back exactly: backslashes that precede a
// quote or the closing quote are doubled, quotes are escaped. A value with
// neither comes out as '"' + value + '"'.
std::wstring QuoteArgument(std::wstring_view value);

// Starts targetDir + clientExeName again with the handed-back switches, by
// the full path that FindClientFile gives. In write-protected mode it first
// writes "kupdates\temp\temp.lnk" (else "kupdates\ready\temp.lnk") and has
// explorer.exe, from the Windows folder, open it so the client runs
// un-elevated; any failure of that route (COM, the link object, one of its
// setters, both saves, the shell refusing to start explorer.exe: each
// logged with its own line), and every other run, starts the client
// directly with "-noupdate". The link is always a new file: what stands at
// its name (an earlier run's link) is removed as itself first; a place
// where a link stands at the link's name or above it, or whose name cannot
// be freed, is skipped (logged). When the client's file is
// not found (or its path reaches MAX_PATH), nothing is started: the error
// line is logged. Otherwise one start is attempted; its outcome is not
// checked. The final log line is written on every path. COM is initialised
// only around the link route and uninitialised on every path out of it.
void LaunchClient(bool fromAutostart, bool startInTray, bool writeProtected);

// ---- For tests only: the system's shell link takes every value that the
// relaunch gives it, so no test could see a setter fail. The named setter's
// result is taken as a failure (E_FAIL) after the call, in every relaunch
// until another is named; LinkSetter::None, the default, fails none.
// Returns the setter named before.
enum class LinkSetter { None, Arguments, Path, WorkingDirectory, Description };
LinkSetter FailLinkSetterForTesting(LinkSetter setter);

// ---- For tests only: Wine's shell starts explorer.exe whenever it is
// there, so no test could see that start refused. When |call| is set, it
// is called with |context|, explorer.exe's full path and the saved link's
// path in place of ShellExecuteW, and its result taken as the shell's
// (32 or less: refused). None by default; returns the one it replaces.
struct ExplorerStartForTesting {
  HINSTANCE (*call)(void* context, const wchar_t* explorer, const wchar_t* link) = nullptr;
  void* context = nullptr;
};
ExplorerStartForTesting SetExplorerStartForTesting(ExplorerStartForTesting start);

}  // namespace updater
