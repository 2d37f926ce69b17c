// Shared pieces of the tests: real temporary folders, files as bytes, the
// debug log read back, child processes, and a watcher that answers message
// boxes the way a user would.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The folder that holds the test programs, Updater.exe and the helpers.
std::wstring ProgramDir();
// ProgramDir() + |name|.
std::wstring ProgramPath(const std::wstring& name);

// A fresh folder under the system's temporary folder, removed with all it
// holds on destruction. With |enter|, it is also the current directory
// for its lifetime (the previous one comes back afterwards).
class TempDir {
 public:
  explicit TempDir(bool enter = true);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Full path, ending with a backslash.
  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& relative) const { return path_ + relative; }

 private:
  std::wstring path_;
  std::wstring previous_;
};

// Creates |path| and its missing parents.
void MakeDirs(const std::wstring& path);
// Writes |bytes| to |path| (parents made), replacing any file.
void WriteBytes(const std::wstring& path, const std::string& bytes);
// The whole file, or an empty string with |ok| false when it cannot be read.
std::string ReadBytes(const std::wstring& path, bool* ok = nullptr);
bool Exists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
// Removes a tree (read-only files too); quiet when it is missing. Links
// planted with PlantLink are removed as links first, so nothing they point
// at is touched.
void RemoveTree(const std::wstring& path);

// Makes |linkPath| a symbolic link to |targetPath| (both Windows paths; the
// link's parent folder must exist). Wine's CreateSymbolicLinkW reports
// success and creates nothing, so the link is made on the Unix side with
// ln -s, which Wine starts as a Unix program. Fails the test when no link
// was made.
void PlantLink(const std::wstring& targetPath, const std::wstring& linkPath);

// Plants links to |targetPath| at the debug log's names in |dir| +
// "DebugLogs\" for the current second and the |seconds| - 1 after it, so
// that a log opened within that time meets one. The folder must exist.
// False when planting took so long that less than two of those seconds
// are left.
bool PlantLinksAtLogNames(const std::wstring& targetPath, const std::wstring& dir, int seconds);

// The Unix path of a Windows path, as Wine maps it.
std::string UnixPath(const std::wstring& path);

// Every file below |root| with its content, keyed by its relative path with
// backslashes; folders appear as "dir\" with an empty content.
std::map<std::wstring, std::string> ListTree(const std::wstring& root);

// UTF-16LE bytes of |text|, as the log stores it.
std::string Utf16Bytes(const std::wstring& text);
// Splits log bytes into entries at each U+000A; the text after the last one
// must be empty. An odd byte count fails the test.
std::vector<std::wstring> SplitLog(const std::string& bytes);
// The single file in |dir| + "DebugLogs\" (fails the test when there is not
// exactly one) and its name.
std::string ReadOnlyLog(const std::wstring& dir, std::wstring* name = nullptr);

// Sends the entries that updater code writes through WriteDebugLog into a
// temporary file for as long as it lives, without needing "-debug".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::wstring> Lines() const;

 private:
  std::wstring path_;
};

// Runs |commandLine| in |workDir| and waits up to |timeoutMs|; returns its
// exit code, or ~0u when it did not end in time (it is then terminated).
DWORD RunProgram(const std::wstring& commandLine,
                 const std::wstring& workDir,
                 DWORD timeoutMs = 60000);

// Starts |commandLine| in |workDir| without waiting; the handle owns it.
HANDLE StartProgram(const std::wstring& commandLine,
                    const std::wstring& workDir,
                    DWORD* processId = nullptr);

// Waits for |process| to end, up to |timeoutMs|, and returns its exit code;
// a process that does not end in time fails the test, is terminated, and
// gives ~0u. Closes the handle.
DWORD WaitForExit(HANDLE process, DWORD timeoutMs);

// Polls |condition| until it holds, up to |timeoutMs|.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs);

// Waits until |path| exists, up to |timeoutMs|.
bool WaitForFile(const std::wstring& path, DWORD timeoutMs = 20000);

// The FILETIME creation time of a process as one 64-bit number.
uint64_t CreationTimeOf(HANDLE process);

// Fails the current test with a clear message when no display is set: the
// message boxes under test need one (scripts/test.sh starts Xvfb).
bool RequireDisplay();

// Watches for message boxes titled |title| that belong to one process (this
// one unless another is named; tests run in parallel and show boxes of the
// same title) and answers them, in order, with the buttons of |answers|
// (IDOK, IDRETRY, IDCANCEL...). Records each box's text. Stops on
// destruction.
class BoxAnswerer {
 public:
  BoxAnswerer(std::wstring title,
              std::vector<int> answers,
              DWORD processId = GetCurrentProcessId());
  ~BoxAnswerer();
  // Answers the boxes of |processId| from now on (0: none).
  void WatchProcess(DWORD processId) { processId_ = processId; }
  // Texts of the boxes answered so far.
  std::vector<std::wstring> Texts();

 private:
  void Run();

  std::wstring title_;
  std::vector<int> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<DWORD> processId_;
  CRITICAL_SECTION lock_;
  std::vector<std::wstring> texts_;
  std::thread thread_;
};

// The record that the stand-in client started from |clientDir| leaves: its
// command line and working folder, after waiting for it up to |timeoutMs|;
// false when no client was started in time.
bool ReadClientRecord(const std::wstring& clientDir,
                      std::wstring* commandLine,
                      std::wstring* workDir = nullptr,
                      DWORD timeoutMs = 20000);

// Quotes one command-line element the way CommandLineToArgvW splits it.
std::wstring Quote(const std::wstring& element);

}  // namespace testing_support

namespace testing_support {

// A client install in a temporary working folder: "app\Updater.exe" (the
// built one) and "app\Kestrin.exe" (the stand-in client); the working folder
// is where "kupdates" and "DebugLogs" go. Not entered: the updater runs in it
// as a child process.
class SampleInstall {
 public:
  SampleInstall();
  const std::wstring& work() const { return dir_.path(); }
  std::wstring app() const { return dir_.path() + L"app\\"; }
  std::wstring updater() const { return app() + L"Updater.exe"; }
  // Runs app\Updater.exe with |arguments| (already quoted as needed) in the
  // working folder and returns its exit code.
  DWORD Run(const std::wstring& arguments, DWORD timeoutMs = 120000);
  // The same, with the boxes of the run answered by |answerer|.
  DWORD Run(const std::wstring& arguments, BoxAnswerer& answerer, DWORD timeoutMs = 120000);
  // Runs the whole |commandLine| from the working folder, so that relative
  // program paths resolve against it as they do for the client.
  DWORD RunCommand(const std::wstring& commandLine,
                   DWORD timeoutMs = 120000,
                   BoxAnswerer* answerer = nullptr);
  // The relaunched client's record (see ReadClientRecord) from app\.
  bool ClientRecord(std::wstring* commandLine,
                    std::wstring* workDir = nullptr,
                    DWORD timeoutMs = 20000);
  // The entries of the run's debug log.
  std::vector<std::wstring> LogLines();
  // The process id of the last run (0 before any).
  DWORD processId() const { return processId_; }

 private:
  TempDir dir_{false};
  DWORD processId_ = 0;
};

}  // namespace testing_support
