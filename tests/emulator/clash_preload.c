// Built for the build host and preloaded into Wine by emulator_check.sh: it
// takes the page at 0x7ffe0000, where Wine must map the shared user data,
// before Wine's start-up does, as a heap placed there by address
// randomisation would. With KESTRIN_CLASH_ONLY set, only a process whose
// command line holds that text is hit (a child that a test starts).
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/mman.h>

static int Targeted(void) {
  const char* only = getenv("KESTRIN_CLASH_ONLY");
  if (only == NULL || *only == '\0')
    return 1;
  char line[8192];
  const int file = open("/proc/self/cmdline", O_RDONLY);
  if (file < 0)
    return 0;
  const ssize_t length = read(file, line, sizeof(line) - 1);
  close(file);
  if (length <= 0)
    return 0;
  for (ssize_t i = 0; i < length; ++i) {
    if (line[i] == '\0')
      line[i] = ' ';
  }
  line[length] = '\0';
  return strstr(line, only) != NULL;
}

__attribute__((constructor)) static void TakeSharedUserDataPage(void) {
  if (Targeted())
    mmap((void*)0x7ffe0000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1,
         0);
}
