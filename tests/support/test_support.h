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

#include "common/work_dir.h"

namespace testing_support {

// The folder that holds the test programs, Updater.exe and the helpers.
std::wstring ProgramDir();
// ProgramDir() + |name|.
std::wstring ProgramPath(const std::wstring& name);

// A fresh folder under the system's temporary folder, removed with all it
// holds on destruction. Its name has a fixed length ("kupd_", the process id
// in 8 hex digits, "_", a counter in 4 digits). With |enter|, it is also the
// current directory for its lifetime (the previous one comes back
// afterwards). When no folder can be created (100 tries), the constructor
// throws, which fails the test with the last error; a folder that cannot be
// removed on destruction fails the test, naming what was left in it.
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
// The names that FindFirstFileW finds for |pattern| (a folder's path and a
// name with wildcards), in the order it lists them; none when it finds none.
std::vector<std::wstring> NamesMatching(const std::wstring& pattern);
// Removes a tree (read-only files too); quiet when it is missing. Links
// planted with PlantLink are removed as links first, so nothing they point
// at is touched.
void RemoveTree(const std::wstring& path);

// Makes |linkPath| a symbolic link to |targetPath| (both Windows paths; the
// link's parent folder must exist). Wine's CreateSymbolicLinkW reports
// success and creates nothing, so the link is made on the Unix side with
// ln -s, which Wine starts as a Unix program. Fails the test when no link
// was made.
// With |hard|, a hard link (a second name of the same file) instead.
void PlantLink(const std::wstring& targetPath, const std::wstring& linkPath, bool hard = false);

// The debug log's name for |time| (local), relative to the working folder:
// "DebugLogs\YYYYMMDD_hhmmss_upd.txt".
std::wstring LogNameAt(const SYSTEMTIME& time);

// The SYSTEMTIME of a date and a time of day; the day of the week and the
// milliseconds are 0.
SYSTEMTIME TimeAt(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0);

// One second in FILETIME units.
inline constexpr uint64_t kFileTimeSecond = 10000000;

// Plants links to |targetPath| at the debug log's names in |dir| +
// "DebugLogs\" (the folder must exist) for the current second and the
// |seconds| - 1 after it, all by one Unix process. Returns the end of the
// covered time (the first second without a link, as a FILETIME number of
// the system time): a process that ends before it, and started after the
// call, has met a link at its log's name, whichever second it opened it in.
uint64_t PlantLinksAtLogNames(const std::wstring& targetPath,
                              const std::wstring& dir,
                              int seconds,
                              bool hard = false);

// The Unix path of a Windows path, as Wine maps it.
std::string UnixPath(const std::wstring& path);

// The source of the swapper, a plain C program of the Unix side that the
// race tests build with gcc: "swap A B STARTED STOP" trades the places of
// A and B (renameat2 with RENAME_EXCHANGE) as fast as it can, creates
// STARTED after its first swap and ends once STOP exists.
extern const char kSwapperSource[];

// Makes a Unix named pipe (FIFO) at |path|, whose folder must exist, and
// waits until it stands there; false when it could not be made. Windows
// shows such an entry as neither file nor folder.
bool MakeFifo(const std::wstring& path);
// The same for a Unix socket (bound by a process that has ended): Windows
// shows it as neither file nor folder either.
bool MakeUnixSocket(const std::wstring& path);

// The Windows path of a Unix path, through Wine's drive Z: (the Unix root).
std::wstring WindowsPathOfUnix(const std::string& unixPath);

// ---- Real faults. The suite runs as an ordinary user (scripts/test.sh drops
// to one), so that Unix permissions hold for the Windows programs.

// Fails the current test with a clear message when permissions are not
// enforced, as for root, who passes every check under Wine.
bool RequireUnprivileged();

// Takes the write permission of |path| (a file or folder) away from
// everyone on the Unix side (chmod a-w), or gives the owner's back. Wine
// shows either as the read-only attribute; RemoveTree gives it back to
// what it removes.
void DenyWrite(const std::wstring& path);
void AllowWrite(const std::wstring& path);

// A file that root owns and the test user may read but not write or change
// (made by scripts/test.sh); empty, with a failure, when it is missing.
std::wstring RootOwnedFile();

// The small file system that scripts/test.sh mounts for the disk-full
// tests, held by one test at a time (a named mutex: they run in parallel
// processes). On construction the disk is emptied; on destruction what the
// test left there is removed and the disk released.
class FullDisk {
 public:
  FullDisk();
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  // False (after a test failure) when there is no such disk.
  bool ok() const { return !root_.empty(); }
  // A folder on the disk for the test, ending with a backslash.
  std::wstring path() const { return root_ + L"test\\"; }
  // Fills the disk until a write fails with 112, then frees about
  // |freeBytes| again.
  void Fill(uint64_t freeBytes = 0);

 private:
  HANDLE mutex_ = nullptr;
  std::wstring root_;
};

// Fills |disk| up to about |freeBytes| when the working directory's entry
// |relativePath| is opened for reading, the first time only: once the copy
// of that file has begun, past the check of the plan's free space. For the
// object's lifetime.
class FillWhenRead {
 public:
  FillWhenRead(FullDisk& disk, std::wstring relativePath, uint64_t freeBytes);
  FillWhenRead(const FillWhenRead&) = delete;
  FillWhenRead& operator=(const FillWhenRead&) = delete;
  // True once the disk was filled.
  bool filled() const { return filled_; }

 private:
  static void OnCheck(void* context, updater::WorkDirUse use, std::wstring_view path);

  FullDisk& disk_;
  const std::wstring path_;
  const uint64_t freeBytes_;
  bool filled_ = false;
  updater::ScopedAfterCheckHookForTesting hook_;
};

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

// A process as it was when it ran: its id and its creation time. Wine hands
// out ids again as soon as a process has ended (the prefix's services have
// ids of processes long gone as their parents), so an id alone does not
// name a process once it may have ended.
struct ProcessRef {
  DWORD id = 0;
  uint64_t created = 0;  // FILETIME number; 0 when unknown
  uint64_t exited = 0;   // FILETIME number; 0 while it runs
};

// Runs |commandLine| in |workDir| and waits up to |timeoutMs|; returns its
// exit code, or ~0u when it did not end in time (it is then terminated).
// A Unix program is not waited for (see StartProgram) and gives ~0u.
DWORD RunProgram(const std::wstring& commandLine,
                 const std::wstring& workDir,
                 DWORD timeoutMs = 60000);

// Starts |commandLine| in |workDir| without waiting; the handle owns it.
// A Unix program (Wine runs it outside its own process table) gives
// nullptr and a |processId| of 0, as there is nothing to wait on: wait for
// what it leaves behind instead. A start that fails fails the test and
// gives nullptr as well.
HANDLE StartProgram(const std::wstring& commandLine,
                    const std::wstring& workDir,
                    DWORD* processId = nullptr);

// Waits for |process| to end, up to |timeoutMs|, and returns its exit code;
// a process that does not end in time fails the test, is terminated, and
// gives ~0u. |ended|, when given, receives the process as it ended. Closes
// the handle.
DWORD WaitForExit(HANDLE process, DWORD timeoutMs, ProcessRef* ended = nullptr);

// Polls |condition| until it holds, up to |timeoutMs|.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs);

// Waits until |path| exists, up to |timeoutMs|.
bool WaitForFile(const std::wstring& path, DWORD timeoutMs = 20000);

// The process that |process| is a handle of; all 0 when it cannot be read.
ProcessRef RefOf(HANDLE process);

// This test's own process.
ProcessRef CurrentProcessRef();

// The running processes that |parent| started, by id and file name: those
// whose parent id is |parent|'s and that were created while it ran, so that
// neither a process whose parent's id was given again to |parent| nor one
// started by a later holder of |parent|'s id is counted.
std::map<DWORD, std::wstring> ChildrenOf(const ProcessRef& parent);

// After a whole run whose updater was |updater|: what it started has ended
// within |timeoutMs| (what has not fails the test and is ended, checked
// again through the handle that ends it), and no crash dump lies in
// |appDir| + "dumps" or under |appData| + "Brisa Desktop\dumps".
void ExpectRunLeftNothingBehind(const ProcessRef& updater,
                                const std::wstring& appDir,
                                const std::wstring& appData,
                                DWORD timeoutMs = 20000);

// True while a process runs the program file |path| (full paths compared,
// whatever the case).
bool ProgramRunning(const std::wstring& path);

// The FILETIME creation time of a process as one 64-bit number; 0 when it
// cannot be read.
uint64_t CreationTimeOf(HANDLE process);

// Fails the current test with a clear message when no display is set: the
// message boxes under test need one (scripts/test.sh starts Xvfb).
bool RequireDisplay();

// Watches for the message boxes of one process (this one unless another is
// named; tests run in parallel and show boxes of the same title) and answers
// them, in order, with the buttons of |answers| (IDOK, IDRETRY, IDCANCEL...),
// the way a user would: by clicking the box's own button control.
//
// Before each answer it reads the box as Wine's MessageBoxW builds it: the
// title, the text (control 0xFFFF), the button controls and the icon
// control. The test fails when the title is not |title|, when the buttons
// are not those of |style|'s MB_ button bits (MB_OK, MB_RETRYCANCEL...), or
// when the icon is not that of its MB_ICON bits: the same system icon for a
// box of this process, an icon or none for another process's box (icon
// handles cannot be compared across processes). An answer that the box has
// no button for fails the test; the box's first button is pressed instead,
// so that the run can end. Records each box's text and when it was seen.
// Stops on destruction.
class BoxAnswerer {
 public:
  BoxAnswerer(std::wstring title,
              UINT style,
              std::vector<int> answers,
              DWORD processId = GetCurrentProcessId());
  ~BoxAnswerer();
  // Answers the boxes of |processId| from now on (0: none).
  void WatchProcess(DWORD processId) { processId_ = processId; }
  // Texts of the boxes answered so far.
  std::vector<std::wstring> Texts();
  // GetTickCount64() at the moment each answered box was first seen.
  std::vector<ULONGLONG> SeenAt();
  // Runs |action| with the box's index (0 for the first) on the answering
  // thread while each box is shown, before it is answered: what the user
  // does before pressing the button. Set it before the first box.
  void BeforeAnswer(std::function<void(size_t index)> action);

 private:
  void Run();
  void Answer(HWND box);

  std::wstring title_;
  UINT style_;
  std::vector<int> answers_;
  size_t answered_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<DWORD> processId_;
  CRITICAL_SECTION lock_;
  std::vector<std::wstring> texts_;
  std::vector<ULONGLONG> seenAt_;
  std::function<void(size_t)> beforeAnswer_;
  std::thread thread_;
};

// How the stand-in client was asked to show itself: its STARTUPINFO's
// dwFlags and wShowWindow (meaningful with STARTF_USESHOWWINDOW).
struct ClientShow {
  bool recorded = false;
  unsigned long flags = 0;
  unsigned long showWindow = 0;
};

// Fails the test unless |show| says "as normal": STARTF_USESHOWWINDOW with
// SW_SHOWNORMAL, what the client's start asks the shell for.
void ExpectShownNormally(const ClientShow& show);

// The record that the stand-in client started from |clientDir| leaves: its
// command line, working folder and show state, after waiting for it up to
// |timeoutMs|; false when no client was started in time.
bool ReadClientRecord(const std::wstring& clientDir,
                      std::wstring* commandLine,
                      std::wstring* workDir = nullptr,
                      DWORD timeoutMs = 20000,
                      ClientShow* show = nullptr);

// A folder path of exactly |length| characters ("C:\\" then folders of 99
// characters), ending with a backslash, that no clock or test folder
// changes.
std::wstring LongDir(size_t length);

// |text| (ASCII, such as a case name) as a wide text.
std::wstring Widen(const char* text);

// Quotes one command-line element the way CommandLineToArgvW splits it.
std::wstring Quote(const std::wstring& element);

}  // namespace testing_support

namespace testing_support {

// A client install in a temporary working folder: "app\Updater.exe" (the
// built one) and "app\Kestrin.exe" (the stand-in client); the working folder
// is where "kupdates" and "DebugLogs" go. Not entered: the updater runs in it
// as a child process.
//
// Every run through it is a whole run and gets the same checks once the
// updater has ended (ExpectRunLeftNothingBehind): nothing it started still
// runs, and no crash dump lies beside it or under its APPDATA. Each run has
// APPDATA set to a folder of the install's own that holds "Brisa Desktop",
// so that a crash whose dump cannot go beside the updater leaves it there.
class SampleInstall {
 public:
  SampleInstall();
  // With |updaterImage| (relative to ProgramDir()) as app\Updater.exe.
  explicit SampleInstall(const std::wstring& updaterImage);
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
  // Runs app\Updater.exe with "Updater.exe " + |arguments| as its command
  // line, so that its first element is the bare name, as a program that
  // names the file apart from the command line may start it.
  DWORD RunWithBareName(const std::wstring& arguments,
                        BoxAnswerer& answerer,
                        DWORD timeoutMs = 120000);
  // Runs the whole |commandLine| (full program paths) from |workDir|
  // instead of the working folder, with the same checks.
  DWORD RunIn(const std::wstring& workDir,
              const std::wstring& commandLine,
              BoxAnswerer& answerer,
              DWORD timeoutMs = 120000);
  // The relaunched client's record (see ReadClientRecord) from app\.
  bool ClientRecord(std::wstring* commandLine,
                    std::wstring* workDir = nullptr,
                    DWORD timeoutMs = 20000,
                    ClientShow* show = nullptr);
  // The entries of the run's debug log.
  std::vector<std::wstring> LogLines();
  // The process of the last run as it ended (all 0 before any).
  const ProcessRef& process() const { return process_; }
  // The APPDATA of its runs, ending with a backslash.
  const std::wstring& appData() const { return appData_.path(); }
  // When the last run's process ended, as a FILETIME number of the system
  // time (0 before any run, or when it did not end).
  uint64_t exitTime() const { return exitTime_; }

 private:
  // Starts |commandLine| (of |program|, or the program it names first) in
  // |workDir| with the install's APPDATA, waits for it and checks what it
  // left.
  DWORD RunAndCheck(const std::wstring& workDir,
                    const wchar_t* program,
                    const std::wstring& commandLine,
                    DWORD timeoutMs,
                    BoxAnswerer* answerer);

  TempDir dir_{false};
  TempDir appData_{false};
  ProcessRef process_;
  uint64_t exitTime_ = 0;
};

// The name of a parameterised test, as INSTANTIATE_TEST_SUITE_P's last
// argument: its row's |name|.
inline constexpr struct {
  template <class Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param.name);
  }
} RowName;

}  // namespace testing_support
