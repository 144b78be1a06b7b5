// The auxiliary task and the presence checks.
//
// One thread wakes once a second. Its rounds open the database once the data
// partition is mounted and announce the instrument on the network; both
// arrive with the data store and the discovery broadcast, and are called from
// aux_round. The presence checks run on the status task's thread.
#include "main/aux.h"

#include "etc/log.h"
#include "etc/sysroot.h"
#include "main/status.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mntent.h>
#include <unistd.h>

aux_t aux;

namespace {

std::atomic<int> mounts_unreadable{0};

void aux_round(aux_t* a) {
  (void)a;
  // Database: opened here once "/opt/data" is mounted and the database is
  // neither connected nor marked do-not-connect, followed by the log record
  // "System started - v. <overall version>".
  // Discovery: the announcement to all every 301 rounds (broadcast_counter)
  // and the restart of a stopped UDP listener.
}

void aux_task(thread_t* t, void* arg) {
  aux_t* a = static_cast<aux_t*>(arg);
  log_write("AUX", "Aux thread started.\n");
  for (;;) {
    int finished = 0;
    int rc = thread_wait_for(t, nullptr, nullptr, nullptr, 0, 1, 0, &finished);
    if (finished || rc < 0) break;
    aux_round(a);
  }
  log_write("AUX", "Aux thread closed.\n");
}

bool exists_indexed(const char* fmt) {
  for (int i = 0; i <= 8; ++i) {
    char rel[96], path[PATH_MAX];
    snprintf(rel, sizeof rel, fmt, i);
    if (sysroot_path(rel, path, sizeof path) == 0 && access(path, F_OK) == 0) return true;
  }
  return false;
}

} // namespace

int aux_init(aux_t* a) {
  memset(a, 0, sizeof *a);
  snprintf(a->data_partion, sizeof a->data_partion, "/opt/data");
  return thread_create(&a->thread, aux_task, THREAD_STACK_SIZE, a);
}

void aux_shut(aux_t* a) { thread_shut(&a->thread); }

void aux_set_calib_flags(aux_t* a, int timestamp_calib, int result) {
  // Both flags are recomputed every time, so a new calibration clears them.
  a->dose_calib_nai_no = timestamp_calib == 0;
  a->dose_calib_nai_expired = result == 0;
}

int aux_dose_calib_status(const aux_t* a) {
  return (a->dose_calib_nai_no ? DOSE_CALIB_NONE : 0) |
         (a->dose_calib_nai_expired ? DOSE_CALIB_EXPIRED : 0);
}

int is_mounted(const char* path, char* device_out, int device_size) {
  char mounts[PATH_MAX];
  if (sysroot_path("/proc/mounts", mounts, sizeof mounts) != 0) return -1;
  FILE* f = setmntent(mounts, "r");
  if (!f) {
    // Four times a second: one line per outage, not one per call, and the
    // daemon goes on (the mount is reported missing).
    if (mounts_unreadable.exchange(1) == 0)
      log_error("setmntent %s: %s\n", mounts, strerror(errno));
    return -1;
  }
  mounts_unreadable = 0;
  int found = 0;
  mntent ent;
  char buf[1024];
  while (!found && getmntent_r(f, &ent, buf, sizeof buf)) {
    if (strcmp(ent.mnt_dir, path) != 0) continue;
    found = 1;
    if (device_out && device_size > 0) snprintf(device_out, (size_t)device_size, "%s", ent.mnt_fsname);
  }
  endmntent(f);
  return found;
}

int usb_is_connected() {
  char path[PATH_MAX];
  if (sysroot_path("/sys/bus/platform/devices/twl4030_usb/vbus", path, sizeof path) != 0) return 0;
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[64] = "";
  int on = fgets(line, sizeof line, f) && strstr(line, "on");
  fclose(f);
  return on;
}

int bt_is_ok() { return exists_indexed("/sys/class/bluetooth/hci%d/name"); }

int wifi_is_ok() { return exists_indexed("/sys/class/ieee80211/phy%d/name"); }
