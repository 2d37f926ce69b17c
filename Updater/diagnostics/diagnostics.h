// What the other groups call of the diagnostics: the debug log, the texts
// of numbers and Win32 errors, the "Update error!" box, and the crash filter.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace updater {

// ---- Debug log: one UTF-16LE file per "-debug" run, an entry a line, each
// written and flushed before the call returns.

// How many names of one second a log is tried under: the plain name, then
// "-2" up to this number.
inline constexpr int kLogNameTries = 100;

// Opens "DebugLogs\YYYYMMDD_hhmmss_upd.txt" in the current directory when
// runState.debugMode is on and no log is open; otherwise does nothing.
// Success: runState.logFile holds a file just created, empty. The log is
// only ever a new file: where that name is taken (a run of the same
// second, a link, anything), the next free one of
// "YYYYMMDD_hhmmss_upd-2.txt" to "YYYYMMDD_hhmmss_upd-<kLogNameTries>.txt"
// is created; nothing standing at a name is opened. Nothing is written
// through a link: a "DebugLogs" that is a folder link (or one that cannot
// be checked) gives the "Failed to create log directory" box with
// kLinkAtNameError, and what the link points at is left as it was.
// Failure: a box has been shown ("Failed to create log file" with
// ERROR_FILE_EXISTS when every name was taken) and no log is open.
void OpenDebugLog();

// OpenDebugLog with the file's name made from |time| (local time) instead
// of the local time now: "DebugLogs\" + FormatDate(time) + "_" +
// FormatTimeOfDay(time) + "_upd.txt", or the next free numbered name.
// Does, leaves and reports exactly what OpenDebugLog does; OpenDebugLog is
// this with GetLocalTime's time. Lets a test know the name for certain.
void OpenDebugLogAt(const SYSTEMTIME& time);

// Appends |entry| and one U+000A to the open log, then flushes it. Without a
// log the entry is dropped. A failed write or flush shows the box once and
// closes the log, so later entries are dropped. Never reports to the caller.
void WriteDebugLog(std::wstring_view entry);

// True while a log is open, so callers can skip building long entries.
bool DebugLogOpen();

// The closing rule: closes runState.logFile when it holds a handle and
// leaves it none. Safe to call at any time.
void CloseDebugLog();

// ---- Texts of numbers and Win32 errors, and the box that shows them.

// |value| in unsigned decimal: no sign, no leading zeros, "0" for 0.
std::wstring FormatDecimal(uint32_t value);

// The same form for a 64-bit value (process creation times).
std::wstring FormatDecimal64(uint64_t value);

// The date of |time| as "YYYYMMDD" and its time of day as "hhmmss",
// zero-padded, as the log's file name and the uninstall entry write them.
std::wstring FormatDate(const SYSTEMTIME& time);
std::wstring FormatTimeOfDay(const SYSTEMTIME& time);

// |text| + "\nError code: " + code + "\nError message: " + the system's
// message for |code| (kept whole, with its CR LF), or "(Unknown error)"
// when the system has none. Never fails.
std::wstring FormatErrorText(std::wstring_view text, DWORD code);

// The title of every box that tells of a failed update or log.
inline constexpr wchar_t kUpdateErrorTitle[] = L"Update error!";

// Shows FormatErrorText(text, code) in a modal "Update error!" box (OK,
// error icon) and returns when the user has closed it. Logs nothing.
void ShowUpdateErrorBox(std::wstring_view text, DWORD code);

// ---- Crash dumps.

// The process's unhandled-exception filter: writes a minidump (see
// crash_dump.h), then returns what runState.previousExceptionFilter returns
// for the same record, or EXCEPTION_CONTINUE_SEARCH when there is none. The
// debug log is closed afterwards whatever happened.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exception);

// Asks that a stack overflow on the calling thread leave kCrashStackReserve
// bytes of its stack (crash_dump.h) to the exception's handlers, so that
// CrashFilter can still write its dump: call it first thing on the thread.
// Returns false, with nothing changed, when the system refuses (a reserve
// larger than the thread's stack).
[[nodiscard]] bool ReserveCrashStack();

}  // namespace updater
