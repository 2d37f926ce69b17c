// Owners for the handles, keys, listings and memory that the updater
// acquires. Each kind has one owner type that knows its invalid value and
// its release call, so that every path out of a function releases what it
// took without a cleanup ladder.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace updater {

// Owns one resource described by Traits (its type, invalid value and release
// call). Moving transfers ownership; destruction and reset() release it.
template <typename Traits>
class [[nodiscard]] UniqueResource {
 public:
  using Type = typename Traits::Type;

  UniqueResource() = default;
  explicit UniqueResource(Type value) : value_(value) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~UniqueResource() { reset(); }

  // True when a valid resource is held.
  bool valid() const { return Traits::IsValid(value_); }
  explicit operator bool() const { return valid(); }
  Type get() const { return value_; }

  // Releases the held resource (if any) and takes |value| instead.
  void reset(Type value = Traits::Invalid()) {
    Type old = std::exchange(value_, value);
    if (Traits::IsValid(old))
      Traits::Close(old);
  }

  // Gives up ownership without releasing.
  Type release() { return std::exchange(value_, Traits::Invalid()); }

  // Releases the held resource and gives the place for a call that fills
  // in a new one (CoCreateInstance, QueryInterface): what it stores there is
  // owned from then on.
  Type* put() {
    reset();
    return &value_;
  }

 private:
  Type value_ = Traits::Invalid();
};

// Kernel objects whose failed open returns NULL (processes, threads).
struct KernelHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { static_cast<void>(::CloseHandle(h)); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

// Files, whose failed CreateFileW returns INVALID_HANDLE_VALUE.
struct FileHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { static_cast<void>(::CloseHandle(h)); }
};
using UniqueFile = UniqueResource<FileHandleTraits>;

// Directory listings of FindFirstFile(Ex)W.
struct FindHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { static_cast<void>(::FindClose(h)); }
};
using UniqueFind = UniqueResource<FindHandleTraits>;

// Open registry keys.
struct RegKeyTraits {
  using Type = HKEY;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { static_cast<void>(::RegCloseKey(h)); }
};
using UniqueRegKey = UniqueResource<RegKeyTraits>;

// Modules loaded by LoadLibraryW.
struct ModuleTraits {
  using Type = HMODULE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::FreeLibrary(h); }
};
using UniqueModule = UniqueResource<ModuleTraits>;

// Memory that the system allocated for us with LocalAlloc (FormatMessageW,
// CommandLineToArgvW).
template <typename T>
struct LocalMemoryTraits {
  using Type = T;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type p) { return p != nullptr; }
  static void Close(Type p) { static_cast<void>(::LocalFree(reinterpret_cast<HLOCAL>(p))); }
};
template <typename T>
using UniqueLocalMemory = UniqueResource<LocalMemoryTraits<T>>;

// A COM interface pointer, released once.
template <typename T>
struct ComTraits {
  using Type = T*;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type p) { return p != nullptr; }
  static void Close(Type p) { p->Release(); }
};
template <typename T>
using ComPtr = UniqueResource<ComTraits<T>>;

// COM initialised for the calling thread, as a single-threaded apartment,
// for the owner's lifetime. Every initialisation that succeeded is balanced
// by one CoUninitialize, that of a thread already initialised (S_FALSE)
// included; one that failed (RPC_E_CHANGED_MODE in a multithreaded
// apartment) is not, as it took nothing.
class ScopedComInitializer {
 public:
  ScopedComInitializer() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ScopedComInitializer(const ScopedComInitializer&) = delete;
  ScopedComInitializer& operator=(const ScopedComInitializer&) = delete;
  ~ScopedComInitializer() {
    if (SUCCEEDED(result_))
      ::CoUninitialize();
  }
  // True when COM may be used on this thread while the owner lives.
  bool Succeeded() const { return SUCCEEDED(result_); }

 private:
  const HRESULT result_;
};

// The memory of a global block (a stream's, from GetHGlobalFromStream)
// locked for the owner's lifetime and unlocked once. Empty when the lock
// failed; the block itself stays its allocator's.
class ScopedHGlobalLock {
 public:
  explicit ScopedHGlobalLock(HGLOBAL memory)
      : memory_(memory), bytes_(memory != nullptr ? ::GlobalLock(memory) : nullptr) {}
  ScopedHGlobalLock(const ScopedHGlobalLock&) = delete;
  ScopedHGlobalLock& operator=(const ScopedHGlobalLock&) = delete;
  ~ScopedHGlobalLock() {
    // 0 also when the block is now unlocked: nothing to examine.
    if (bytes_ != nullptr)
      static_cast<void>(::GlobalUnlock(memory_));
  }
  explicit operator bool() const { return bytes_ != nullptr; }
  const void* get() const { return bytes_; }
  // The size of the block in bytes, 0 when it is not locked.
  size_t size() const { return bytes_ != nullptr ? ::GlobalSize(memory_) : 0; }

 private:
  HGLOBAL memory_;
  void* bytes_;
};

}  // namespace updater
