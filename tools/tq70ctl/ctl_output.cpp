// Output files of tq70ctl, written whole or not at all.
#include "ctl_output.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  // Removes the temporary file whenever commit did not finish, so a failed or abandoned write
  // leaves whatever was at path untouched.
  if (!temp_.empty()) unlink(temp_.c_str());
}

int OutputFile::open(const std::string& path) {
  path_ = path;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ctl_fail(EXIT_FILE, "cannot write " + path + ": it is a directory");
    if (access(path.c_str(), W_OK) != 0)
      return ctl_fail(EXIT_FILE, "cannot write " + path + ": " + strerror(errno));
  }
  std::string temp = path + ".XXXXXX";
  // mkstemp fills in the six X's in place, so temp ends up naming the new file created beside
  // path, which rename later moves over path in one step.
  fd_ = mkstemp(temp.data());
  if (fd_ < 0) return ctl_fail(EXIT_FILE, "cannot write " + path + ": " + strerror(errno));
  temp_ = temp;
  return EXIT_OK;
}

int OutputFile::commit(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ctl_fail(EXIT_FILE, "cannot write " + path_ + ": " + strerror(errno));
    off += (size_t)n;
  }
  // The new file keeps the usual permissions of a file made here.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  int closed = close(fd_);
  // Marked closed here so the destructor does not close the descriptor a second time.
  fd_ = -1;
  if (closed != 0 || rename(temp_.c_str(), path_.c_str()) != 0)
    return ctl_fail(EXIT_FILE, "cannot write " + path_ + ": " + strerror(errno));
  temp_.clear();
  return EXIT_OK;
}

