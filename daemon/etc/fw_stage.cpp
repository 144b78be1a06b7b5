// The staging directory, by descriptor only.
#include "etc/fw_stage.h"

#include "etc/fsutil.h"
#include "etc/fw_sign.h"
#include "log/log.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// With O_NOFOLLOW, opening a link fails with ELOOP; with O_DIRECTORY, opening a non-directory
// fails with ENOTDIR. Callers turn both into refusals.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes the contents of an open directory (and closes it); depth is bounded
// by the canonical path length of what extraction creates, and anything
// deeper is left and reported.
int clear_dir(int fd, const char* top_name, int depth) {
  // Owner rights first: an entry staged read-only must still go.
  if (geteuid() != 0) fchmod(fd, 0700);
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return -1;
  }
  int rc = 0;
  // Without root, the fchmod above is what lets the owner list and unlink the entries of a
  // directory staged without those rights.
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // top_name is null only at the top level, so only the staging directory's own entries are
    // logged.
    if (top_name == nullptr) log_write("FW_UPGR", "Removing file %s.\n", e->d_name);
    struct stat st;
    // The entry is examined without following links, so a link is removed as a link and never
    // entered.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = -1;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), e->d_name, DIR_FLAGS);
      // The recursive call always closes sub itself, through closedir. Only when the depth limit
      // stops the descent is sub closed here.
      if (sub < 0 || depth > FW_PATH_MAX || clear_dir(sub, e->d_name, depth + 1) != 0) {
        if (sub >= 0 && depth > FW_PATH_MAX) close(sub);
        rc = -1;
      }
      // Removing a directory that is not empty fails, which reports whatever the descent left
      // behind.
      if (unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) rc = -1;
    } else if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
      rc = -1;
    }
  }
  closedir(d);
  return rc;
}

} // namespace

int fw_stage_open(const char* path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  fs_make_parent_dirs(p.c_str());
  // A directory that already exists is reused, whatever its mode.
  if (mkdir(p.c_str(), 0770) != 0 && errno != EEXIST) return -1;
  return open(p.c_str(), DIR_FLAGS);
}

int fw_stage_clear(int root_fd) {
  int fd = dup(root_fd);
  if (fd < 0) return -1;
  // fdopendir takes over the duplicate; rewind, since it shares the offset.
  lseek(fd, 0, SEEK_SET);
  int rc = clear_dir(fd, nullptr, 0);
  return rc;
}

// Example: "a/b/c" opens or creates "a", then "a/b", and returns b's descriptor with leaf "c". The
// caller owns and closes that descriptor. An empty component, as in "a//b", gives EINVAL.
int fw_stage_parent(int root_fd, const char* path, char* leaf) {
  int cur = dup(root_fd);
  if (cur < 0) return -1;
  const char* p = path;
  for (;;) {
    const char* slash = strchr(p, '/');
    size_t len = slash ? (size_t)(slash - p) : strlen(p);
    if (len == 0 || len > FW_NAME_MAX) {
      close(cur);
      errno = EINVAL;
      return -1;
    }
    char name[FW_NAME_MAX + 1];
    memcpy(name, p, len);
    name[len] = 0;
    if (!slash) {
      memcpy(leaf, name, len + 1);
      return cur;
    }
    int next = openat(cur, name, DIR_FLAGS);
    if (next < 0 && errno == ENOENT) {
      // EEXIST here means another creator got there first; the open is then retried.
      if (mkdirat(cur, name, 0755) != 0 && errno != EEXIST) {
        close(cur);
        return -1;
      }
      next = openat(cur, name, DIR_FLAGS);
      // A directory made on the way gets 0755, and root as owner when running as root, whatever
      // the umask left.
      if (next >= 0) fw_stage_finish(next, 0755);
    }
    // errno is kept across close so the caller sees the openat failure.
    int saved = errno;
    close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    cur = next;
    p = slash + 1;
  }
}

int fw_stage_create_file(int dir_fd, const char* leaf) {
  for (int tries = 0; tries < 2; ++tries) {
    // O_EXCL never opens a name that already exists, link or file. The file stays at 0600 until
    // fw_stage_finish gives it its mode.
    int fd = openat(dir_fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st;
    if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    // Only a regular file is removed, and the create is retried once. Anything else, or a second
    // EEXIST, is refused.
    if (!S_ISREG(st.st_mode) || unlinkat(dir_fd, leaf, 0) != 0) {
      errno = EEXIST;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

int fw_stage_make_dir(int dir_fd, const char* leaf) {
  // Created at 0700 until extraction ends and fw_stage_finish_dir applies the archive's mode.
  if (mkdirat(dir_fd, leaf, 0700) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  return 0;
}

int fw_stage_finish(int fd, mode_t mode) {
  // The owner is changed before the mode, because a change of owner may clear setuid and setgid
  // bits.
  if (geteuid() == 0 && fchown(fd, 0, 0) != 0) return -1;
  // After the owner change, which may clear bits: only rwx survive.
  return fchmod(fd, mode & 0777);
}

int fw_stage_finish_dir(int root_fd, const char* path, mode_t mode) {
  char leaf[FW_NAME_MAX + 1];
  int parent = fw_stage_parent(root_fd, path, leaf);
  if (parent < 0) return -1;
  int fd = openat(parent, leaf, DIR_FLAGS);
  close(parent);
  if (fd < 0) return -1;
  int rc = fw_stage_finish(fd, mode);
  close(fd);
  return rc;
}
