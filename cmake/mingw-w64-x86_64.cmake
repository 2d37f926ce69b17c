# Cross-compiles for Windows x86-64 with Debian's clang-16 and lld-16 on the
# MinGW-w64 headers, import libraries and C runtime, and GCC 12's libstdc++
# (posix threads): the one toolchain that writes both a PDB (CodeView) and
# DWARF for the same image.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTRIN_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET ${KESTRIN_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${KESTRIN_TARGET})
set(CMAKE_RC_COMPILER ${KESTRIN_TARGET}-windres)
set(CMAKE_AR /usr/bin/llvm-ar-16)
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-16)
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRIN_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# clang looks for GCC's files under a numbered version and misses Debian's
# "12-posix" folder: its C++ headers and its libraries (libstdc++, libgcc)
# are named here. The posix thread model's libstdc++ needs winpthreads (lld
# takes an archive's members whatever the archive's place on the line).
set(KESTRIN_GCC_DIR /usr/lib/gcc/${KESTRIN_TARGET}/12-posix)
set(KESTRIN_CXX_HEADERS ${KESTRIN_GCC_DIR}/include/c++)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
  ${KESTRIN_CXX_HEADERS} ${KESTRIN_CXX_HEADERS}/${KESTRIN_TARGET} ${KESTRIN_CXX_HEADERS}/backward)
# lld-16 itself: -fuse-ld=lld alone would run Debian's default lld (14),
# which cannot read clang-16's objects.
set(KESTRIN_LINK_FLAGS "-fuse-ld=lld --ld-path=/usr/lib/llvm-16/bin/ld.lld -L${KESTRIN_GCC_DIR} -lwinpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KESTRIN_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${KESTRIN_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${KESTRIN_LINK_FLAGS}")
# The linker runs without the caller's LIBRARY_PATH: clang turns it into
# search paths on lld's command line, which lld records in the PDB, and the
# PDB's hash is the image's GUID.
foreach(lang C CXX)
  set(CMAKE_${lang}_LINKER_LAUNCHER env -u LIBRARY_PATH)
endforeach()

# Tests run the Windows programs under Wine; scripts/test.sh prepares the
# prefix, the wineserver and the display. The emulator starts each program
# as the unprivileged test user when the scripts run as root, so that the
# tests meet real permission faults.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_run.sh")
