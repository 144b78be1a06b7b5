// An SQLite VFS that wraps the default one, made the default while a test
// runs: it watches the write-ahead log (writes not yet synced, syncs done)
// and can make the log's next sync after a large write fail, as a flash
// that reports an error would. The store runs unchanged on top of it.
#pragma once

#include <atomic>
#include <cstring>
#include <sqlite3.h>

class FaultVfs {
public:
  static FaultVfs& get() {
    static FaultVfs v;
    return v;
  }
  // Makes this VFS the default for connections opened from now on.
  void install() {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == &vfs_) return;
    vfs_ = *real_;
    vfs_.zName = "tq70_fault";
    vfs_.szOsFile = (int)sizeof(shim_file) + real_->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.xOpen = &FaultVfs::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  void uninstall() {
    if (!real_) return;
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
    real_ = nullptr;
  }
  std::atomic<int> wal_syncs{0};
  std::atomic<bool> wal_unsynced{false}; // the log was written since its last sync
  // This many of the next log syncs that follow more than big_write bytes
  // of log fail.
  std::atomic<int> fail_big_wal_syncs{0};
  static constexpr long big_write = 64 * 1024;

private:
  struct shim_file {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
  };
  std::atomic<long> wal_bytes_{0}; // written since the last sync
  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;

  static sqlite3_file* R(sqlite3_file* f) { return ((shim_file*)f)->real; }
  static bool is_wal(sqlite3_file* f) { return ((shim_file*)f)->wal; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    FaultVfs& v = get();
    shim_file* s = (shim_file*)f;
    s->real = (sqlite3_file*)(s + 1);
    s->wal = (flags & SQLITE_OPEN_WAL) != 0;
    int rc = v.real_->xOpen(v.real_, name, s->real, flags, out);
    s->base.pMethods = s->real->pMethods ? &methods : nullptr;
    return rc;
  }
  static int close(sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); }
  static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return R(f)->pMethods->xRead(R(f), b, n, o);
  }
  static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    int rc = R(f)->pMethods->xWrite(R(f), b, n, o);
    if (is_wal(f)) {
      get().wal_unsynced = true;
      get().wal_bytes_ += n;
    }
    return rc;
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) { return R(f)->pMethods->xTruncate(R(f), n); }
  static int sync(sqlite3_file* f, int flags) {
    FaultVfs& v = get();
    if (is_wal(f) && v.wal_bytes_ > big_write) {
      int left = v.fail_big_wal_syncs.load();
      while (left > 0 && !v.fail_big_wal_syncs.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0) return SQLITE_IOERR_FSYNC;
    }
    int rc = R(f)->pMethods->xSync(R(f), flags);
    if (rc == SQLITE_OK && is_wal(f)) {
      v.wal_unsynced = false;
      v.wal_bytes_ = 0;
      ++v.wal_syncs;
    }
    return rc;
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); }
  static int lock(sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); }
  static int unlock(sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); }
  static int reserved(sqlite3_file* f, int* r) { return R(f)->pMethods->xCheckReservedLock(R(f), r); }
  static int control(sqlite3_file* f, int op, void* a) { return R(f)->pMethods->xFileControl(R(f), op, a); }
  static int sector(sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); }
  static int device(sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); }
  static int shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
    return R(f)->pMethods->xShmMap(R(f), i, sz, ext, p);
  }
  static int shm_lock(sqlite3_file* f, int o, int n, int fl) { return R(f)->pMethods->xShmLock(R(f), o, n, fl); }
  static void shm_barrier(sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); }
  static int shm_unmap(sqlite3_file* f, int del) { return R(f)->pMethods->xShmUnmap(R(f), del); }
  static int fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    return R(f)->pMethods->xFetch(R(f), o, n, p);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return R(f)->pMethods->xUnfetch(R(f), o, p); }

  static inline const sqlite3_io_methods methods = {
      3,       close,  read,   write,   truncate, sync,        file_size, lock,    unlock, reserved,
      control, sector, device, shm_map, shm_lock, shm_barrier, shm_unmap, fetch, unfetch};
};
