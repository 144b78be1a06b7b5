// The staging directory of a firmware upgrade, reached only through its
// descriptor: every path is walked one component at a time with openat and
// O_NOFOLLOW, so no link (one planted in the directory, or one racing the
// walk) leads a write outside it, and the process's working directory is
// never used.
#pragma once

#include <sys/types.h>

// Opens the staging directory (creating it, mode 0770, and its missing
// parents); its last component must not be a link. The descriptor, or -1.
int fw_stage_open(const char* path);
// Removes everything inside the staging directory; each top-level entry is
// logged. 0, or -1 when something could not be removed.
int fw_stage_clear(int root_fd);

// Opens the directory that holds path's last component (creating missing
// directories on the way, mode 0755) and writes that component into leaf
// (FW_NAME_MAX + 1 bytes). The directory's descriptor, or -1 with errno set
// (ENOTDIR when a component is not a directory, ELOOP when it is a link).
int fw_stage_parent(int root_fd, const char* path, char* leaf);
// Creates a regular file for writing in dir, replacing an earlier file of
// the same name (an archive may carry one path twice; the later wins). The
// descriptor, or -1 with errno set (EEXIST when a directory or anything else
// than a regular file is in the way).
int fw_stage_create_file(int dir_fd, const char* leaf);
// Creates a directory in dir, or keeps the one there. 0, or -1.
int fw_stage_make_dir(int dir_fd, const char* leaf);
// Gives an opened entry its permission bits (rwx only) and, when the
// process runs as root, root as owner. 0, or -1.
int fw_stage_finish(int fd, mode_t mode);
// The same for a directory named by its path under the staging directory.
int fw_stage_finish_dir(int root_fd, const char* path, mode_t mode);
