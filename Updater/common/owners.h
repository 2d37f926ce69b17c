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
class UniqueResource {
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
  static void Close(Type h) { ::CloseHandle(h); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

// Files, whose failed CreateFileW returns INVALID_HANDLE_VALUE.
struct FileHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { ::CloseHandle(h); }
};
using UniqueFile = UniqueResource<FileHandleTraits>;

// Directory listings of FindFirstFile(Ex)W.
struct FindHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { ::FindClose(h); }
};
using UniqueFind = UniqueResource<FindHandleTraits>;

// Open registry keys.
struct RegKeyTraits {
  using Type = HKEY;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::RegCloseKey(h); }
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
  static void Close(Type p) { ::LocalFree(reinterpret_cast<HLOCAL>(p)); }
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

// A COM initialisation of the calling thread; CoUninitialize on release.
class ScopedComInit {
 public:
  ScopedComInit() = default;
  ScopedComInit(const ScopedComInit&) = delete;
  ScopedComInit& operator=(const ScopedComInit&) = delete;
  ~ScopedComInit() { reset(); }
  // Records that CoInitialize succeeded and must be balanced.
  void Adopt() { active_ = true; }
  void reset() {
    if (std::exchange(active_, false))
      ::CoUninitialize();
  }

 private:
  bool active_ = false;
};

}  // namespace updater
