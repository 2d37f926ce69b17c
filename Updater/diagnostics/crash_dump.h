// The pieces of the crash path, for its tests. Everything here works in
// fixed buffers and allocates nothing: the heap may be what crashed. The
// buffers of the path itself are static, not on the faulting thread's stack:
// after a stack overflow that stack has no room left for them.
#pragma once

#include <windows.h>

#include <cstddef>

namespace updater {

// Every path and name on the crash path fits in this many characters,
// terminator included; one that would not fit gets no dump at all rather
// than a cut, different path.
inline constexpr size_t kCrashPathUnits = 2600;

// The stack that a stack overflow leaves to the crash path (ReserveCrashStack):
// the exception's dispatch, CrashFilter, DbgHelp's MiniDumpWriteDump and
// what that calls. Under Wine the whole path needs about 25 KB (measured
// with the crash probe's "reserve" mode); the rest is room for Windows'
// own dump writer.
inline constexpr ULONG kCrashStackReserve = 64 * 1024;

// A NUL-terminated text in a fixed buffer whose every append is checked: an
// append that would not fit leaves the text as it was and returns false.
struct FixedText {
  wchar_t text[kCrashPathUnits] = {};
  size_t length = 0;

  // Makes the text empty again, for a buffer that is used more than once.
  void Clear() {
    length = 0;
    text[0] = L'\0';
  }
  bool Append(const wchar_t* piece, size_t count);
  bool Append(const wchar_t* piece);  // up to its NUL
  // |value| in decimal, zero-padded to at least |width| digits.
  bool AppendNumber(unsigned long value, int width = 1);
};

// Writes one minidump (MiniDumpWithDataSegs, with the exception record) into
// "dumps\" beside an executable named "Updater.exe" (any case), else into
// "%APPDATA%\Brisa Desktop\dumps\" when "Brisa Desktop" exists. The debug
// log is closed first, whatever follows. Loads DBGHELP.DLL by name; any
// failure ends the attempt without a file, a box or a log line. Only the
// first call in a process gets that far: a later one (a crash inside the
// writer, or on another thread) only closes the log, so that it cannot
// overwrite the static buffers that the first one is still using.
void WriteCrashDump(EXCEPTION_POINTERS* exception);

}  // namespace updater
