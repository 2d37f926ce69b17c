/* The native limit of the whole-file guarantee, on one thread: the
 * updater's job done on Linux without Wine. Lists "kupdates/temp" (or
 * "kupdates/ready" when the former has no ready marker) breadth-first,
 * creates each folder under the target, copies each file to a new
 * temporary name beside its destination (in the kernel: copy_file_range,
 * as cp copies), gives it the source's modification time, fsyncs it and
 * renames it over the destination; then unlinks every file of the update
 * and removes its folders, deepest first.
 *
 * native_whole TARGET_DIR     (a folder, with or without a trailing slash)
 *
 * Built by bench/run.py with the machine's gcc. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

struct list {
  char** items;
  size_t count, capacity;
};

static void push(struct list* list, const char* text) {
  if (list->count == list->capacity) {
    list->capacity = list->capacity ? 2 * list->capacity : 1024;
    list->items = realloc(list->items, list->capacity * sizeof(char*));
    if (!list->items)
      exit(10);
  }
  list->items[list->count++] = strdup(text);
}

static void fail(const char* what, const char* path) {
  fprintf(stderr, "native_whole: %s %s: %s\n", what, path, strerror(errno));
  exit(2);
}

/* The whole of |source| into |target|, in the kernel where it can. */
static void copy_bytes(int source, int target, off_t size, const char* path) {
  static char buffer[1 << 16];
  off_t done = 0;
  while (done < size) {
    ssize_t moved = copy_file_range(source, NULL, target, NULL, (size_t)(size - done), 0);
    if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL))
      break;
    if (moved < 0)
      fail("copy", path);
    if (moved == 0)
      return;
    done += moved;
  }
  for (;;) {
    ssize_t got = read(source, buffer, sizeof(buffer));
    if (got < 0)
      fail("read", path);
    if (got == 0)
      return;
    for (ssize_t put = 0; put < got;) {
      ssize_t wrote = write(target, buffer + put, (size_t)(got - put));
      if (wrote <= 0)
        fail("write", path);
      put += wrote;
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 2)
    return 0;
  char target[4096];
  snprintf(target, sizeof(target), "%s", argv[1]);
  size_t length = strlen(target);
  if (length && target[length - 1] == '/')
    target[length - 1] = 0;
  struct stat marker;
  const char* root = stat("kupdates/temp/ready", &marker) == 0 ? "kupdates/temp" : "kupdates/ready";
  const size_t rootLength = strlen(root);

  struct list folders = {0}, files = {0};
  push(&folders, root);
  char path[8192];
  for (size_t next = 0; next < folders.count; ++next) {
    const char* folder = folders.items[next];
    if (next > 0) {
      snprintf(path, sizeof(path), "%s%s", target, folder + rootLength);
      if (mkdir(path, 0777) != 0 && errno != EEXIST)
        fail("mkdir", path);
    }
    DIR* listing = opendir(folder);
    if (!listing)
      fail("opendir", folder);
    struct dirent* entry;
    while ((entry = readdir(listing))) {
      if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
        continue;
      snprintf(path, sizeof(path), "%s/%s", folder, entry->d_name);
      if (entry->d_type == DT_DIR)
        push(&folders, path);
      else
        push(&files, path);
    }
    closedir(listing);
  }

  char destination[8192], temporary[8192];
  for (size_t i = 0; i < files.count; ++i) {
    const char* source = files.items[i];
    snprintf(destination, sizeof(destination), "%s%s", target, source + rootLength);
    snprintf(temporary, sizeof(temporary), "%.*s~native%zu.tmp",
             (int)(strrchr(destination, '/') + 1 - destination), destination, i);
    int in = open(source, O_RDONLY | O_NOFOLLOW);
    if (in < 0)
      fail("open", source);
    struct stat status;
    if (fstat(in, &status) != 0)
      fail("fstat", source);
    int out = open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (out < 0)
      fail("create", temporary);
    copy_bytes(in, out, status.st_size, source);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (futimens(out, times) != 0 || fsync(out) != 0)
      fail("flush", temporary);
    close(out);
    close(in);
    if (rename(temporary, destination) != 0)
      fail("rename", temporary);
  }
  for (size_t i = 0; i < files.count; ++i) {
    if (unlink(files.items[i]) != 0)
      fail("unlink", files.items[i]);
  }
  for (size_t i = folders.count; i-- > 0;) {
    if (rmdir(folders.items[i]) != 0)
      fail("rmdir", folders.items[i]);
  }
  if (rmdir("kupdates") != 0)
    fail("rmdir", "kupdates");
  return 0;
}
