// upgrade FILE: sends a firmware package through the link (erase, the
// blocks in order, flash) with a progress bar, and says why the instrument
// refused when it does.
#include "ctl.h"

#include "link/r52_codes.h"
#include "rlk_comm/q64_client.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A write is answered once its block is staged on the instrument, which may
// take longer than an ordinary command on a busy or slow medium.
constexpr int BLOCK_TIMEOUT_MS = 15000;
constexpr int MAX_BLOCKS = 65536; // the block number is 16 bits

class Progress {
public:
  explicit Progress(long long total) : total_(total), tty_(isatty(2)) {}
  void show(long long done, bool last = false) {
    int percent = total_ > 0 ? (int)(done * 100 / total_) : 100;
    if (!tty_) {
      // A log, not a terminal: a line every tenth.
      if (percent / 10 == shown_ / 10 && !last) return;
      fprintf(stderr, "upgrade: %3d%% (%lld of %lld bytes)\n", percent, done, total_);
    } else {
      const int width = 40;
      int filled = percent * width / 100;
      fprintf(stderr, "\r[%.*s%*s] %3d%% %lld/%lld kB", filled, "########################################",
              width - filled, "", percent, done / 1024, total_ / 1024);
      if (last) fputc('\n', stderr);
    }
    shown_ = percent;
  }
  void end_line() {
    if (tty_ && shown_ >= 0) fputc('\n', stderr);
    shown_ = -1;
  }

private:
  long long total_;
  bool tty_;
  int shown_ = -1;
};

int refused(const std::string& what, int status) {
  return ctl_fail(EXIT_REFUSED, what + " refused by the instrument: " + R52_fw_refusal_text(status));
}

} // namespace

int cmd_upgrade(CtlLink& l, const ctl_options_t& o) {
  const std::string& file = o.args[1];
  FILE* f = fopen(file.c_str(), "rb");
  if (!f) return ctl_fail(EXIT_USAGE, file + ": " + strerror(errno));
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    fclose(f);
    return ctl_fail(EXIT_USAGE, file + ": not a package (an empty or special file)");
  }
  const long long total = st.st_size;

  int status = 0, error = 0;
  int rc = RLK_send_cmd(l.id(), R52_CMD_ERASE_EXT_FLASH, nullptr, 0, nullptr, 0, nullptr, &status, &error,
                        Q64_ERASE_TIMEOUT, 1);
  if (rc == RLK_ERROR_REPLY) {
    fclose(f);
    if (error == 0xFF) return ctl_fail(EXIT_REFUSED, "erase failed: the instrument cannot prepare its staging directory");
    return ctl_fail(EXIT_REFUSED, "erase refused by the instrument: its firmware partition is not mounted, another "
                                  "client's upload is in progress, or an upgrade waits for its restart");
  }
  if (int code = l.check(rc, "erase")) {
    fclose(f);
    return code;
  }
  // The block size the instrument announced, in whole words, within a frame.
  int block = status > 0 ? status : 48000;
  if (block > Q64_MAX_WRITE) block = Q64_MAX_WRITE;
  block -= block % 4;
  if ((total + block - 1) / block > MAX_BLOCKS) {
    fclose(f);
    return ctl_fail(EXIT_USAGE, file + ": too large for one upload (" + std::to_string(MAX_BLOCKS) + " blocks of " +
                                    std::to_string(block) + " bytes)");
  }

  Progress progress(total);
  std::vector<uint8_t> payload(2 + (size_t)block);
  uint32_t checksum = 0, word_index = 0;
  long long sent = 0;
  auto started = std::chrono::steady_clock::now();
  for (int n = 0; sent < total; ++n) {
    if (ctl_interrupted) {
      progress.end_line();
      fclose(f);
      return ctl_fail(EXIT_LINK_LOST, "interrupted: the upload is incomplete and will not be installed");
    }
    size_t len = fread(payload.data() + 2, 1, (size_t)block, f);
    if (len == 0) {
      progress.end_line();
      fclose(f);
      return ctl_fail(EXIT_USAGE, file + ": read failed");
    }
    // The last word is completed with zeros; a tar archive ends in zero blocks anyway.
    while (len % 4) payload[2 + len++] = 0;
    for (size_t i = 0; i < len; i += 4) {
      uint32_t w;
      memcpy(&w, payload.data() + 2 + i, 4);
      checksum ^= w;
      uint32_t k = word_index++;
      w ^= k * k * k * k;
      memcpy(payload.data() + 2 + i, &w, 4);
    }
    uint16_t number = (uint16_t)n;
    memcpy(payload.data(), &number, 2);
    rc = RLK_send_cmd(l.id(), R52_CMD_WRITE_EXT_FLASH, payload.data(), (int)(2 + len), nullptr, 0, nullptr,
                      &status, nullptr, BLOCK_TIMEOUT_MS, 1);
    if (rc != RLK_OK) {
      progress.end_line();
      fclose(f);
      if (rc == RLK_ERROR_REPLY) return refused("block " + std::to_string(n), status);
      return l.check(rc, ("block " + std::to_string(n)).c_str());
    }
    sent += (long long)std::min<size_t>(len, (size_t)(total - sent));
    progress.show(sent, sent >= total);
  }
  fclose(f);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  uint32_t flash[2] = {1, checksum};
  rc = RLK_send_cmd(l.id(), R52_CMD_FLASH_FW, reinterpret_cast<const uint8_t*>(flash), sizeof flash, nullptr, 0,
                    nullptr, &status, nullptr, Q64_FLASH_TIMEOUT, 1);
  if (rc == RLK_ERROR_REPLY) return refused("flash", status);
  if (int code = l.check(rc, "flash")) return code;
  printf("upgrade accepted: %lld bytes in %.1f s (checksum 0x%08x); the instrument restarts to install it\n", total,
         seconds, checksum);
  return EXIT_OK;
}
