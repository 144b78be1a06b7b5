// The firmware upgrade: unscrambling, the running checksum, extraction of
// the tar archive as it arrives (libarchive's reader on a thread of the
// upload, our own writer under the staging directory's descriptor), the
// signature check and the boot-loader step.
#include "etc/fw_upgrade.h"

#include "etc/fw_stage.h"
#include "etc/sysroot.h"
#include "log/log.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// The boot-loader tool is started with the daemon's environment.
extern char** environ;

fw_upgrade_t fw_upgrade;

// Shared by the command thread, which hands blocks in through fw_append, and the extractor thread
// that runs libarchive. The hand-over fields are guarded by m and signalled on cv.
struct fw_extractor_t {
  std::mutex m;
  std::condition_variable cv;
  // The hand-over of one block between the command thread and libarchive.
  const uint8_t* in = nullptr;
  size_t in_len = 0;
  bool in_ready = false; // a block waits to be taken
  bool in_taken = false; // libarchive reads from it
  // Set by extractor_end. It makes read_block fail, so libarchive gives up and the thread ends.
  bool stop = false;
  bool done = false; // the thread has stopped touching blocks and files
  // The extractor's result, FW_OK or a refusal, valid once done is set.
  int reason = FW_OK;

  // The extractor thread's own, read by others only once done.
  int root_fd = -1;
  fw_free_space_t free_space = nullptr;
  fw_digest_t digest;
  bool signature_seen = false;
  bool after_signature = false; // an entry the signature does not cover
  uint8_t signature[FW_SIGNATURE_BYTES];
  // Directories are made at 0700. The modes their entries asked for are set by extractor_run after
  // the archive's end.
  std::vector<std::pair<std::string, mode_t>> dirs; // modes set once all is staged
  std::thread thread;
};

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes free to an unprivileged writer. Returns -1 when fstatvfs fails, which extract_file treats
// as unknown.
long long statvfs_free(int dir_fd) {
  struct statvfs v;
  if (fstatvfs(dir_fd, &v) != 0) return -1;
  return (long long)v.f_bavail * (long long)v.f_frsize;
}

// libarchive's read callback. libarchive calls it again only once it is through with the block it
// last got, so clearing in_taken here tells extractor_feed its block is consumed. It then waits
// for the next block or for stop.
la_ssize_t read_block(archive* a, void* client, const void** buf) {
  fw_extractor_t* x = static_cast<fw_extractor_t*>(client);
  std::unique_lock<std::mutex> g(x->m);
  if (x->in_taken) { // libarchive is through with the last block
    x->in_taken = false;
    x->cv.notify_all();
  }
  x->cv.wait(g, [x] { return x->in_ready || x->stop; });
  // stop is checked before any waiting block, so no block is read after stop.
  if (x->stop) {
    archive_set_error(a, ECANCELED, "upload ended");
    return -1;
  }
  x->in_ready = false;
  x->in_taken = true;
  *buf = x->in;
  return (la_ssize_t)x->in_len;
}

bool stopping(fw_extractor_t* x) {
  std::lock_guard<std::mutex> g(x->m);
  return x->stop;
}

int refuse_entry(const char* path, const char* why) {
  log_error("Firmware archive refused: entry \"%s\": %s\n", path, why);
  return FW_ARCHIVE;
}

// Retries on EINTR and carries on after partial writes. Returns -1 after an error or a zero-length
// write.
int write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

// The signature entry: exactly one signature, kept, never staged.
int take_signature(fw_extractor_t* x, archive* a, int64_t size) {
  // A second signature entry is refused, and so is one of the wrong size.
  if (size != FW_SIGNATURE_BYTES || x->signature_seen)
    return refuse_entry(FW_SIGNATURE_NAME, "not one signature");
  uint8_t sig[FW_SIGNATURE_BYTES];
  la_ssize_t n = archive_read_data(a, sig, sizeof sig);
  if (n != (la_ssize_t)sizeof sig) return refuse_entry(FW_SIGNATURE_NAME, archive_error_string(a) ? archive_error_string(a) : "short");
  memcpy(x->signature, sig, sizeof sig);
  x->signature_seen = true;
  return FW_OK;
}

int extract_file(fw_extractor_t* x, archive* a, const char* path, unsigned mode, int64_t size) {
  char leaf[FW_NAME_MAX + 1];
  int dir = fw_stage_parent(x->root_fd, path, leaf);
  if (dir < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return refuse_entry(path, "a path component is not a directory");
    log_error("Firmware staging: %s: %s\n", path, strerror(errno));
    return FW_WRITE;
  }
  // Round up to whole blocks, plus one for the file's own metadata.
  long long need = (size + 4095) / 4096 * 4096 + 4096 + FW_SPACE_RESERVE;
  long long free_bytes = x->free_space(dir);
  // When free space is unknown (-1), the check is skipped and the writes themselves report a full
  // disk.
  if (free_bytes >= 0 && need > free_bytes) {
    close(dir);
    log_error("Firmware archive refused: %s needs %lld bytes, the staging partition has %lld free\n",
              path, (long long)size, free_bytes);
    return FW_NO_SPACE;
  }
  int fd = fw_stage_create_file(dir, leaf);
  int saved = errno;
  close(dir);
  if (fd < 0) {
    if (saved == EEXIST || saved == ELOOP) return refuse_entry(path, "a directory or link is in the way");
    log_error("Cannot create file %s: %s\n", path, strerror(saved));
    return FW_WRITE;
  }
  int reason = FW_OK;
  int64_t written = 0;
  for (;;) {
    const void* buf;
    size_t len;
    la_int64_t offset;
    int r = archive_read_data_block(a, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      // An erase or the shutdown ending the upload mid-file is no refusal.
      reason = stopping(x) ? FW_ARCHIVE
                           : refuse_entry(path, archive_error_string(a) ? archive_error_string(a) : "damaged data");
      break;
    }
    // libarchive gives each block's offset. A gap, or data beyond the header's size, is refused so
    // the staged file matches the size that was signed.
    if (offset != written || written + (int64_t)len > size) {
      reason = refuse_entry(path, "data beyond the size in its header");
      break;
    }
    if (write_all(fd, static_cast<const uint8_t*>(buf), len) != 0) {
      reason = errno == ENOSPC || errno == EDQUOT ? FW_NO_SPACE : FW_WRITE;
      log_error("Cannot write to file %s: %s\n", path, strerror(errno));
      break;
    }
    // The digest takes exactly the bytes that were written, and only after the write succeeded.
    fw_digest_data(&x->digest, buf, len);
    written += (int64_t)len;
  }
  if (reason == FW_OK && written != size) reason = refuse_entry(path, "fewer data bytes than its header says");
  // Mode and owner are set only on a complete file; a refused one stays at 0600 until the staging
  // directory is cleared.
  if (reason == FW_OK && fw_stage_finish(fd, mode) != 0) {
    log_error("Firmware staging: %s: %s\n", path, strerror(errno));
    reason = FW_WRITE;
  }
  if (close(fd) != 0 && reason == FW_OK) {
    log_error("Cannot write to file %s: %s\n", path, strerror(errno));
    // Some file systems report a full disk only when the file is closed.
    reason = errno == ENOSPC ? FW_NO_SPACE : FW_WRITE;
  }
  return reason;
}

int extract_entry(fw_extractor_t* x, archive* a, archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  char path[FW_PATH_MAX];
  const char* why;
  // A result of 1 means the entry is "./", the archive's top directory.
  int canon = fw_path_canonical(name, path, sizeof path, &why);
  if (canon < 0) return refuse_entry(name ? name : "", why);
  const char* shown = canon == 1 ? "." : path;
  if (archive_entry_hardlink(e)) return refuse_entry(shown, "hard link");
  mode_t type = archive_entry_filetype(e);
  if (type == AE_IFLNK) return refuse_entry(shown, "symbolic link");
  if (type != AE_IFREG && type != AE_IFDIR) return refuse_entry(shown, "neither a regular file nor a directory");
  if (type == AE_IFREG && archive_entry_sparse_count(e) > 0) return refuse_entry(shown, "sparse file");
  if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0) return refuse_entry(shown, "no size");
  // A directory counts as size 0 in the digest, whatever its header says.
  int64_t size = type == AE_IFREG ? archive_entry_size(e) : 0;
  // The signature covers what precedes it, and nothing may follow it.
  if (x->signature_seen) x->after_signature = true;
  // The top directory entry is neither staged nor digested.
  if (canon == 1) return type == AE_IFDIR ? FW_OK : refuse_entry(shown, "a file in place of the top directory");
  if (type == AE_IFREG && strcmp(path, FW_SIGNATURE_NAME) == 0) return take_signature(x, a, size);

  // Setuid, setgid and sticky bits never reach the digest or the staged file.
  unsigned mode = archive_entry_perm(e) & 0777;
  if (archive_entry_mode(e) & 07000)
    log_write("FW_UPGR", "%s: setuid, setgid and sticky bits dropped.\n", path);
  log_write("FW_UPGR", "Extracting file:%s\n", path);
  // The entry's header is digested before its data, which extract_file adds as it writes.
  fw_digest_entry(&x->digest, type == AE_IFDIR ? FW_ENTRY_DIR : FW_ENTRY_FILE, mode, path, (uint64_t)size);
  if (type == AE_IFREG) return extract_file(x, a, path, mode, size);

  char leaf[FW_NAME_MAX + 1];
  int dir = fw_stage_parent(x->root_fd, path, leaf);
  if (dir < 0 || fw_stage_make_dir(dir, leaf) != 0) {
    int saved = errno;
    if (dir >= 0) close(dir);
    // ENOTDIR and ELOOP come from a component on the way. EEXIST comes from something other than a
    // directory at the leaf.
    if (saved == ENOTDIR || saved == ELOOP || saved == EEXIST)
      return refuse_entry(path, "a file or link is in the way");
    log_error("Firmware staging: %s: %s\n", path, strerror(saved));
    return saved == ENOSPC ? FW_NO_SPACE : FW_WRITE;
  }
  close(dir);
  x->dirs.emplace_back(path, mode);
  return FW_OK;
}

// Runs on its own thread from fw_prepare until the archive's end, a refusal or stop. Every path
// ends by setting reason and done under the lock.
void extractor_run(fw_extractor_t* x) {
  archive* a = archive_read_new();
  int reason = FW_OK;
  // Only an archive read to its end gets its directory modes set.
  bool ended = false;
  if (!a || archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open(a, x, nullptr, read_block, nullptr) != ARCHIVE_OK) {
    log_error("Firmware archive reader cannot start: %s\n", a && archive_error_string(a) ? archive_error_string(a) : "");
    reason = FW_ARCHIVE;
  }
  while (reason == FW_OK) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) {
      ended = true;
      break;
    }
    if (r != ARCHIVE_OK) {
      // A warning too: a package is made by our own tool, and anything the
      // reader had to guess at is refused.
      if (!stopping(x)) log_error("Firmware archive refused: %s\n", archive_error_string(a) ? archive_error_string(a) : "damaged header");
      reason = FW_ARCHIVE;
      break;
    }
    reason = extract_entry(x, a, e);
  }
  // Directory modes last, deepest first, so a read-only directory is filled
  // before it is closed.
  for (auto it = x->dirs.rbegin(); ended && reason == FW_OK && it != x->dirs.rend(); ++it) {
    if (fw_stage_finish_dir(x->root_fd, it->first.c_str(), it->second) != 0) {
      log_error("Firmware staging: %s: %s\n", it->first.c_str(), strerror(errno));
      reason = FW_WRITE;
    }
  }
  if (a) archive_read_free(a);
  // done is set only after the directory modes, so fw_append sees the archive complete only once
  // staging is finished.
  std::lock_guard<std::mutex> g(x->m);
  x->reason = reason;
  x->done = true;
  x->cv.notify_all();
}

// Hands one block to the extractor and waits until it is written: 0, or -1
// with the reason once the extractor has failed. Bytes after the archive's
// end (the padding of its last record) are taken and not extracted.
int extractor_feed(fw_extractor_t* x, const uint8_t* data, size_t len, int* reason) {
  // The wait ends only when the block is neither ready nor taken, or the thread is done. After
  // that, the next fw_append may refill fw->block.
  std::unique_lock<std::mutex> g(x->m);
  // An empty block is not handed over, since read_block returning 0 would tell libarchive the
  // input has ended.
  if (!x->done && len > 0) {
    x->in = data;
    x->in_len = len;
    x->in_ready = true;
    x->cv.notify_all();
    x->cv.wait(g, [x] { return (!x->in_ready && !x->in_taken) || x->done; });
    // Cleared in case the thread finished without taking the block.
    x->in_ready = false;
  }
  *reason = x->done ? x->reason : FW_OK;
  return *reason == FW_OK ? 0 : -1;
}

bool extractor_done(fw_extractor_t* x) {
  std::lock_guard<std::mutex> g(x->m);
  return x->done;
}

// The thread is stopped and joined before it is deleted, so nothing still reads the block or
// writes under the staging descriptor. That descriptor stays open.
void extractor_end(fw_upgrade_t* fw) {
  fw_extractor_t* x = fw->extractor;
  if (!x) return;
  {
    std::lock_guard<std::mutex> g(x->m);
    x->stop = true;
    x->cv.notify_all();
  }
  if (x->thread.joinable()) x->thread.join();
  delete x;
  fw->extractor = nullptr;
}

// Ends a refused upload: every later block is refused, and the staging
// directory is emptied so that nothing half-staged remains.
void upload_fail(fw_upgrade_t* fw, int reason) {
  // The extractor is ended first so that clearing the directory cannot run alongside a write still
  // in progress.
  extractor_end(fw);
  fw->state = FW_FAILED;
  log_error("Firmware upgrade failed: %s; the staging directory is emptied.\n", fw_refusal_text(reason));
  if (fw->staging_fd >= 0 && fw_stage_clear(fw->staging_fd) != 0)
    log_error("Firmware staging directory %s not emptied: %s\n", fw->extract_dir, strerror(errno));
}

int refused(int* reason, int why) {
  *reason = why;
  return -1;
}

// The signature check when a key is installed: FW_OK, or the refusal.
int check_signature(fw_upgrade_t* fw) {
  char key_path[PATH_MAX];
  if (sysroot_path(FW_KEY_PATH, key_path, sizeof key_path) != 0) return FW_KEY;
  uint8_t key[FW_PUBLIC_KEY_BYTES];
  if (fw_key_read(key_path, key, sizeof key) != 0) {
    // With no key file, the package is accepted unverified and a line is logged. Any other trouble
    // reading the key refuses it.
    if (errno == ENOENT) {
      log_write("FW_UPGR", "Firmware packages are not verified: no key installed (%s).\n", key_path);
      return FW_OK;
    }
    log_error("Firmware refused: the key %s cannot be used: %s\n", key_path,
              errno == EINVAL ? "not one public key in hexadecimal" : strerror(errno));
    return FW_KEY;
  }
  // fw_append joined the thread when the state reached FW_COMPLETE, so its fields can be read
  // here.
  const fw_extractor_t* x = fw->extractor;
  if (!x->signature_seen) {
    log_error("Firmware refused: the package is not signed.\n");
    return FW_SIGNATURE;
  }
  if (x->after_signature) {
    log_error("Firmware refused: entries follow the signature, which does not cover them.\n");
    return FW_SIGNATURE;
  }
  if (fw_digest_verify(&x->digest, x->signature, key) != 0) {
    log_error("Firmware refused: the signature does not match the package and the installed key.\n");
    return FW_SIGNATURE;
  }
  log_write("FW_UPGR", "Firmware signature verified.\n");
  return FW_OK;
}

} // namespace

// Sets up an idle upload. A free_space set beforehand is kept; otherwise statvfs_free is used.
// block and owner_alive are left as they are.
void fw_init(fw_upgrade_t* fw, const char* extract_dir) {
  std::lock_guard<std::mutex> g(fw->lock);
  fw->calc_chsum = 0;
  fw->addr = 0;
  fw->last_addr = -1;
  fw->state = FW_IDLE;
  fw->owner = 0;
  fw->last_ms = 0;
  snprintf(fw->extract_dir, sizeof fw->extract_dir, "%s", extract_dir ? extract_dir : "");
  fw->staging_fd = -1;
  fw->extractor = nullptr;
  if (!fw->free_space) fw->free_space = statvfs_free;
}

// Ends any extractor, closes the staging directory and frees the block; an upload in progress
// becomes FW_FAILED. A second call finds nothing left to release.
void fw_shut(fw_upgrade_t* fw) {
  std::lock_guard<std::mutex> g(fw->lock);
  extractor_end(fw);
  if (fw->state == FW_RECEIVING) fw->state = FW_FAILED;
  if (fw->staging_fd >= 0) close(fw->staging_fd);
  fw->staging_fd = -1;
  delete[] fw->block;
  fw->block = nullptr;
}

// Starts a new upload for owner: 0, or -1 with FW_BUSY or FW_STAGING in *reason.
int fw_prepare(fw_upgrade_t* fw, uint32_t owner, int* reason) {
  std::lock_guard<std::mutex> g(fw->lock);
  *reason = FW_OK;
  long long now = now_ms();
  bool active = fw->state == FW_RECEIVING || fw->state == FW_COMPLETE;
  // Another owner's upload holds only while it was active within FW_ABANDONED_MS and, when
  // owner_alive is set, its owner still lives; otherwise it is taken over. An owner may always
  // restart its own upload.
  bool held = active && owner != fw->owner && now - fw->last_ms < FW_ABANDONED_MS &&
              (!fw->owner_alive || fw->owner_alive(fw->owner));
  if (fw->state == FW_COMMITTED || held) {
    log_error("Firmware erase refused: %s\n",
              fw->state == FW_COMMITTED ? "a committed upgrade waits for the restart" : fw_refusal_text(FW_BUSY));
    return refused(reason, FW_BUSY);
  }
  // Any earlier extractor is stopped before its staging directory is reopened and cleared.
  extractor_end(fw);
  fw->state = FW_IDLE;
  fw->calc_chsum = 0;
  fw->addr = 0;
  fw->last_addr = -1;
  if (!fw->free_space) fw->free_space = statvfs_free;
  // The block buffer is allocated once and reused by every upload until fw_shut.
  if (!fw->block) fw->block = new (std::nothrow) uint8_t[FW_BLOCK_MAX];
  char dir[PATH_MAX];
  if (fw->staging_fd >= 0) close(fw->staging_fd);
  fw->staging_fd = -1;
  if (!fw->block || !fw->extract_dir[0] || sysroot_path(fw->extract_dir, dir, sizeof dir) != 0 ||
      (fw->staging_fd = fw_stage_open(dir)) < 0) {
    log_error("Cannot open the firmware staging directory %s: %s\n", fw->extract_dir, strerror(errno));
    return refused(reason, FW_STAGING);
  }
  // Emptied before extraction starts, so files from an earlier upload never mix with this one.
  if (fw_stage_clear(fw->staging_fd) != 0) {
    log_error("Cannot empty the firmware staging directory %s: %s\n", fw->extract_dir, strerror(errno));
    return refused(reason, FW_STAGING);
  }
  fw_extractor_t* x = new (std::nothrow) fw_extractor_t;
  if (!x || fw_digest_init(&x->digest) != 0) {
    delete x;
    log_error("Firmware upgrade cannot start its extractor\n");
    return refused(reason, FW_STAGING);
  }
  // The extractor shares the staging descriptor without owning it; the descriptor is closed only
  // after extractor_end.
  x->root_fd = fw->staging_fd;
  x->free_space = fw->free_space;
  x->thread = std::thread(extractor_run, x);
  fw->extractor = x;
  fw->state = FW_RECEIVING;
  fw->owner = owner;
  fw->last_ms = now;
  return 0;
}

int fw_test_addr(fw_upgrade_t* fw, int block) {
  std::lock_guard<std::mutex> g(fw->lock);
  // 1 when block is the next one expected, 0 otherwise. The first block after fw_prepare is 0.
  return block == fw->last_addr + 1;
}

int fw_append(fw_upgrade_t* fw, uint32_t owner, int block, const uint8_t* data, int len, int* reason) {
  std::lock_guard<std::mutex> g(fw->lock);
  *reason = FW_OK;
  if (fw->state != FW_RECEIVING && fw->state != FW_COMPLETE) return refused(reason, FW_NO_UPLOAD);
  if (owner != fw->owner) return refused(reason, FW_BUSY);
  // Any call from the owner counts as activity, even one refused below, which keeps the upload
  // from being taken over.
  fw->last_ms = now_ms();
  // A refused block leaves last_addr and the checksum as they were, so the same block can be sent
  // again.
  if (block != fw->last_addr + 1) return refused(reason, FW_SEQUENCE);
  if (len < 0 || len % 4 != 0 || len > FW_BLOCK_MAX) return refused(reason, FW_LENGTH);
  // Word n of the package was sent XORed with n to the fourth (mod 2^32).
  for (int i = 0; i < len; i += 4) {
    uint32_t w;
    // memcpy reads the word at any alignment, in the host's byte order.
    memcpy(&w, data + i, 4);
    // addr counts words across the whole upload, not within the block. Example: word 300 is XORed
    // with 300^4 mod 2^32 = 3805032704; word 65536 is XORed with 0, since 65536^2 already wraps to
    // 0.
    uint32_t n = fw->addr++;
    w ^= n * n * n * n;
    // The checksum is the XOR of every unscrambled word, including blocks after the archive's end.
    fw->calc_chsum ^= w;
    memcpy(fw->block + i, &w, 4);
  }
  // Once FW_COMPLETE, blocks are still unscrambled and counted but no longer fed to the extractor.
  if (fw->state == FW_RECEIVING) {
    int why;
    if (extractor_feed(fw->extractor, fw->block, (size_t)len, &why) != 0) {
      upload_fail(fw, why);
      return refused(reason, why);
    }
    // Joined here, under the lock, so check_signature can later read the extractor's digest and
    // signature.
    if (extractor_done(fw->extractor)) {
      fw->extractor->thread.join();
      fw->state = FW_COMPLETE;
      log_write("FW_UPGR", "Firmware archive extracted to its end.\n");
    }
  }
  fw->last_addr = block;
  return 0;
}

// Checks, in order, the checksum, that the archive reached its end and the signature. It then
// syncs the staging file system and sets the boot-loader flag. A refusal leaves the state as it
// was.
int fw_flash(fw_upgrade_t* fw, uint32_t owner, uint32_t scrambled, uint32_t expected, int* reason) {
  std::lock_guard<std::mutex> g(fw->lock);
  *reason = FW_OK;
  if (fw->state != FW_RECEIVING && fw->state != FW_COMPLETE) return refused(reason, FW_NO_UPLOAD);
  if (owner != fw->owner) return refused(reason, FW_BUSY);
  fw->last_ms = now_ms();
  // scrambled must be nonzero; an upload reported as unscrambled is refused as a checksum
  // mismatch.
  if (scrambled != 0 && fw->calc_chsum == expected)
    log_write("FW_UPGR", "Firmware checksum match (0x%x).\n", fw->calc_chsum);
  else {
    log_error("Firmware checksum wrong! Calc:0x%x Expected:0x%x Encrypted:%d!\n", fw->calc_chsum, expected,
              (int)scrambled);
    return refused(reason, FW_CHECKSUM);
  }
  if (fw->state != FW_COMPLETE) {
    log_error("Firmware refused: the archive has not been received to its end.\n");
    return refused(reason, FW_INCOMPLETE);
  }
  int why = check_signature(fw);
  if (why != FW_OK) return refused(reason, why);
  // The boot loader reads the staged files after the restart: they must be
  // on the medium before the flag that sends it there.
  if (syncfs(fw->staging_fd) != 0) {
    log_error("Firmware staging cannot be synced: %s\n", strerror(errno));
    return refused(reason, FW_WRITE);
  }
  if (fw_commit(fw) != 0) return refused(reason, FW_BOOTLOADER);
  // FW_COMMITTED makes every later fw_prepare return FW_BUSY.
  fw->state = FW_COMMITTED;
  return 0;
}

// Runs the FW_SETENV_PATH tool under the sysroot with "do_update 1" and waits for it. Returns 0
// only when it exits with status 0. fw_flash calls it with fw->lock held.
int fw_commit(fw_upgrade_t*) {
  char tool[PATH_MAX];
  if (sysroot_path(FW_SETENV_PATH, tool, sizeof tool) != 0) return -1;
  char arg1[] = "do_update", arg2[] = "1";
  char* argv[] = {tool, arg1, arg2, nullptr};
  pid_t pid;
  // posix_spawn returns its error number rather than setting errno.
  int rc = posix_spawn(&pid, tool, nullptr, nullptr, argv, environ);
  if (rc != 0) {
    log_error("Boot-loader step failed: cannot run %s: %s\n", tool, strerror(rc));
    return -1;
  }
  int status = 0;
  // Retried on EINTR so a signal does not leave the child unwaited.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      log_error("Boot-loader step failed: %s: %s\n", tool, strerror(errno));
      return -1;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A child killed by a signal is reported as 128 plus the signal number.
    log_error("Boot-loader step failed: %s do_update 1 ended with status %d\n", tool,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return -1;
  }
  log_write("FW_UPGR", "Boot-loader flag set: do_update=1.\n");
  return 0;
}

int fw_state(fw_upgrade_t* fw) {
  std::lock_guard<std::mutex> g(fw->lock);
  return fw->state;
}

uint32_t fw_checksum(fw_upgrade_t* fw) {
  std::lock_guard<std::mutex> g(fw->lock);
  return fw->calc_chsum;
}
