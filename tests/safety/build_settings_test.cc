// The built Updater.exe as a PE file: what it binds at load time, what it
// delay-loads, its load configuration, manifest and version; and, under a
// debugger, which libraries are in the process when the guard runs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "product_version.h"
#include "support/test_support.h"

namespace {

using testing_support::ProgramPath;

// These tests check the built updater from three sides: its raw bytes, its resources as Windows
// reads them, and its behaviour under a debugger. PeImage holds the file as it lies on disk, not
// as the loader maps it, so an RVA has to go through Offset before At can read there. Text,
// Imports and DelayImports build on those two. The last test leaves PeImage aside and runs the
// updater, sorting library loads into those before and those after a breakpoint on
// SetDefaultDllDirectories.
class PeImage {
 public:
  // Each pointer is found through the one before it: the DOS header gives the offset of the NT
  // headers, and the section table follows those. The checks are EXPECT because gtest's fatal
  // assertions return from the function, which a constructor does not allow.
  explicit PeImage(const std::wstring& path) : bytes_(testing_support::ReadBytes(path)) {
    const auto* dos = At<IMAGE_DOS_HEADER>(0);
    EXPECT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    nt_ = At<IMAGE_NT_HEADERS64>(dos->e_lfanew);
    EXPECT_EQ(nt_->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt_->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    sections_ = IMAGE_FIRST_SECTION(nt_);
  }

  const IMAGE_DATA_DIRECTORY& Directory(int index) const {
    return nt_->OptionalHeader.DataDirectory[index];
  }

  // File offset of |rva|, or npos when no section holds it.
  size_t Offset(uint32_t rva) const {
    // With a section at RVA 0x2000, raw size 0x600 and file position 0x1200, RVA 0x2010 gives
    // 0x1210, while 0x2600 is past the end. The raw size is used because a section's zero-filled
    // tail has no bytes in the file.
    for (int i = 0; i < nt_->FileHeader.NumberOfSections; ++i) {
      const IMAGE_SECTION_HEADER& s = sections_[i];
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
        return s.PointerToRawData + (rva - s.VirtualAddress);
    }
    return std::string::npos;
  }

  // The whole T has to fit: in a 100-byte file a 20-byte T can be read at offset 80 but not at 81.
  // The result points into bytes_, so it must not outlive this object.
  template <typename T>
  const T* At(size_t offset) const {
    return offset + sizeof(T) <= bytes_.size() ? reinterpret_cast<const T*>(bytes_.data() + offset)
                                               : nullptr;
  }

  // The NUL-terminated ASCII text at |rva|, or "" when there is none.
  std::string Text(uint32_t rva) const {
    const size_t offset = Offset(rva);
    if (offset == std::string::npos)
      return "";
    const size_t end = bytes_.find('\0', offset);
    return end == std::string::npos ? "" : bytes_.substr(offset, end - offset);
  }

  // Libraries bound at load time.
  std::set<std::string> Imports() const {
    // The descriptors form an array closed by a record whose name is zero. They lie together in
    // one section, so stepping the file offset works as well as stepping the RVA.
    std::set<std::string> names;
    size_t offset = Offset(Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
    while (const auto* d = At<IMAGE_IMPORT_DESCRIPTOR>(offset)) {
      if (d->Name == 0)
        break;
      names.insert(Text(d->Name));
      offset += sizeof(IMAGE_IMPORT_DESCRIPTOR);
    }
    return names;
  }

  // Delay-import descriptors: from the delay-import directory when the
  // linker filled it, else found as records in the image (GNU ld emits them
  // without pointing the directory at them): attributes 1 (RVA-based), a
  // library name, and module handle, address table and name table RVAs that
  // all lie in the image.
  std::set<std::string> DelayImports() const {
    std::set<std::string> names;
    // The field order and the 32-byte size mirror the delay-load descriptor in the image, because
    // raw bytes are read through this struct.
    struct Descriptor {
      uint32_t attributes, name, module, iat, nameTable, boundIat, unloadIat, timeStamp;
    };
    const auto inImage = [this](uint32_t rva) {
      return rva != 0 && Offset(rva) != std::string::npos;
    };
    // The scan covers the whole file. It moves four bytes at a time because the record is made of
    // 32-bit fields, and the loop bound keeps At from returning null.
    for (size_t offset = 0; offset + sizeof(Descriptor) <= bytes_.size(); offset += 4) {
      const auto* d = At<Descriptor>(offset);
      if (d->attributes != 1 || !inImage(d->name) || !inImage(d->module) || !inImage(d->iat) ||
          !inImage(d->nameTable) || d->timeStamp != 0)
        continue;
      const std::string name = Text(d->name);
      // This weeds out chance matches that passed the field checks. The length test comes first so
      // that the subtraction cannot wrap, and the suffix is compared with case.
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dll")
        names.insert(name);
    }
    return names;
  }

 private:
  // nt_ and sections_ point into this string, so it must not change after construction, and a
  // copied PeImage would still point into the original's bytes.
  std::string bytes_;
  const IMAGE_NT_HEADERS64* nt_ = nullptr;
  const IMAGE_SECTION_HEADER* sections_ = nullptr;
};

// Both sets are compared whole and with case, so a newly linked library fails the test until it is
// listed here.
TEST(BuildSettingsTest, OnlyKernel32AndTheCRuntimeAreBoundAtLoadTime) {
  PeImage image(ProgramPath(L"Updater.exe"));
  EXPECT_EQ(image.Imports(), (std::set<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
  EXPECT_EQ(image.DelayImports(),
            (std::set<std::string>{"user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
                                   "shlwapi.dll"}));
}

TEST(BuildSettingsTest, LoadConfigurationAsksForTheSystemFolder) {
  PeImage image(ProgramPath(L"Updater.exe"));
  const IMAGE_DATA_DIRECTORY& directory = image.Directory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG);
  ASSERT_NE(directory.VirtualAddress, 0u) << "the post-link step did not run";
  const auto* config =
      image.At<IMAGE_LOAD_CONFIG_DIRECTORY64>(image.Offset(directory.VirtualAddress));
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Size, directory.Size);
  // The flag makes the loader search only the system folder for load-time dependencies, which are
  // resolved before any code in the program could restrict the search itself.
  EXPECT_EQ(config->Reserved1, LOAD_LIBRARY_SEARCH_SYSTEM32);  // DependentLoadFlags
}

TEST(BuildSettingsTest, ManifestAndVersionResource) {
  // Mapped as data, the image runs no code and pulls in no dependencies. Type 24 is RT_MANIFEST,
  // and ID 1 is the one used for a program's own manifest.
  HMODULE image = LoadLibraryExW(ProgramPath(L"Updater.exe").c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  // The resource is not NUL-terminated, hence the explicit size. The text is copied because
  // FreeLibrary unmaps the original.
  const std::string text(static_cast<const char*>(LockResource(LoadResource(image, manifest))),
                         SizeofResource(image, manifest));
  EXPECT_NE(text.find("requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\""),
            std::string::npos);
  FreeLibrary(image);

  const std::wstring path = ProgramPath(L"Updater.exe");
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  // The pointers that VerQueryValueW hands back lie inside this block, so it has to outlive them.
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, (KESTRIN_VERSION_MAJOR << 16u) | KESTRIN_VERSION_MINOR);
  EXPECT_EQ(fixed->dwFileVersionLS, (KESTRIN_VERSION_PATCH << 16u) | KESTRIN_VERSION_TWEAK);
  wchar_t* version = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion",
                             reinterpret_cast<void**>(&version), &length));
  EXPECT_STREQ(version, KESTRIN_VERSION_WTEXT);
}

// The base name of a loaded module, from its debug event.
std::wstring ModuleName(HANDLE process, const LOAD_DLL_DEBUG_INFO& info) {
  // lpImageName is an address in the debugged process that holds another address, so the name
  // takes two reads. Either may be null, and the result is then an empty name.
  void* namePointer = nullptr;
  wchar_t name[MAX_PATH * 2] = {};
  if (info.lpImageName &&
      ReadProcessMemory(process, info.lpImageName, &namePointer, sizeof(namePointer), nullptr) &&
      namePointer) {
    if (info.fUnicode) {
      ReadProcessMemory(process, namePointer, name, sizeof(name) - sizeof(wchar_t), nullptr);
    } else {
      char narrow[MAX_PATH * 2] = {};
      ReadProcessMemory(process, namePointer, narrow, sizeof(narrow) - 1, nullptr);
      MultiByteToWideChar(CP_ACP, 0, narrow, -1, name, MAX_PATH * 2);
    }
  }
  std::wstring text = name;
  // Without a separator find_last_of returns npos, and adding 1 wraps to 0, which keeps the whole
  // name.
  text = text.substr(text.find_last_of(L"\\/") + 1);
  // Lower case lets the names match the literals in the test, however the loader spelled them.
  for (wchar_t& c : text)
    c = static_cast<wchar_t>(towlower(c));
  return text;
}

TEST(BuildSettingsTest, NoDelayedLibraryIsLoadedBeforeTheGuardRuns) {
  testing_support::SampleInstall install;
  // The guard's one call into the system: a breakpoint there marks the
  // moment the guard runs.
  const auto* target = reinterpret_cast<const BYTE*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories"));
  // The address is looked up in this process but used in the updater. That works because Windows
  // maps kernel32 at the same base in both.
  ASSERT_NE(target, nullptr);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write to its command line, so it needs a modifiable buffer.
  std::wstring line = testing_support::Quote(install.updater());
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                             nullptr, install.work().c_str(), &startup, &info));
  std::set<std::wstring> loaded, atGuard, afterGuard;
  bool armed = false, guardHit = false, done = false;
  BYTE original = 0;
  // The updater stands still from each event until ContinueDebugEvent, which is what makes
  // patching its memory possible. The timeout applies to each event, not to the whole run.
  while (!done) {
    DEBUG_EVENT event;
    ASSERT_TRUE(WaitForDebugEvent(&event, 60000)) << "the updater stopped reporting";
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        // The debugger owns the file handles that arrive with process and library events, and must
        // close them.
        CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        (guardHit ? afterGuard : loaded).insert(ModuleName(info.hProcess, event.u.LoadDll));
        CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        // Other exceptions go back to the updater's own handlers. Breakpoints are swallowed by
        // DBG_CONTINUE.
        if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
          status = DBG_EXCEPTION_NOT_HANDLED;
          break;
        }
        if (!armed) {
          // The loader's breakpoint: the image and its load-time imports are
          // in; plant ours where the guard will call.
          armed = true;
          const BYTE int3 = 0xCC;
          ASSERT_TRUE(ReadProcessMemory(info.hProcess, target, &original, 1, nullptr));
          ASSERT_TRUE(
              WriteProcessMemory(info.hProcess, const_cast<BYTE*>(target), &int3, 1, nullptr));
          FlushInstructionCache(info.hProcess, target, 1);
        } else if (record.ExceptionAddress == target && !guardHit) {
          guardHit = true;
          // From here on new libraries go to afterGuard, so this copy is exactly what was loaded
          // when the guard made its call.
          atGuard = loaded;
          // The original byte goes back before the thread resumes, so the real function runs from
          // its first instruction.
          WriteProcessMemory(info.hProcess, const_cast<BYTE*>(target), &original, 1, nullptr);
          FlushInstructionCache(info.hProcess, target, 1);
          HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, event.dwThreadId);
          CONTEXT context = {};
          context.ContextFlags = CONTEXT_CONTROL;
          GetThreadContext(thread, &context);
          // After an int3 the instruction pointer stands one byte past it, so it is moved back to
          // the start of the function.
          context.Rip = reinterpret_cast<DWORD64>(target);
          SetThreadContext(thread, &context);
          CloseHandle(thread);
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        done = true;
        break;
      default:
        break;
    }
    // The exit event needs this call too, or the process could not finish ending.
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  // Without a hit atGuard would stay empty, and the checks below would pass while proving nothing.
  ASSERT_TRUE(guardHit) << "the guard never called SetDefaultDllDirectories";
  for (const wchar_t* delayed :
       {L"user32.dll", L"advapi32.dll", L"shell32.dll", L"ole32.dll", L"shlwapi.dll"}) {
    EXPECT_EQ(atGuard.count(delayed), 0u) << testing::PrintToString(std::wstring(delayed));
  }
  // The run went on to use them: shell32 splits the command line.
  EXPECT_EQ(afterGuard.count(L"shell32.dll") + atGuard.count(L"shell32.dll"), 1u);
}

}  // namespace
