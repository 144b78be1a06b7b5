// The auxiliary task and the presence checks.
//
// One thread runs a round at start and then once a second. Its rounds open
// the database once the data partition is mounted, check the dose
// calibration's date there when asked to (the store may keep a read waiting
// for seconds, so the status task only takes the result), announce the
// instrument on the network and restart the discovery listener when it has
// stopped. The presence checks run on the status task's thread.
#include "main/aux.h"

#include "log/log.h"
#include "etc/sysroot.h"
#include "etc/timeutil.h"
#include "etc/udpbc.h"
#include "hw/netmgr.h"
#include "store/db.h"
#include "etc/params.h"
#include "main/status.h"
#include "main/versions.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

aux_t aux;

namespace {

std::atomic<int> mounts_unreadable{0};

void aux_round(aux_t* a) {
  if (aux_data_mounted(a) && !db_connected(&db, 1) && !db_do_not_connect(&db) &&
      db_open(&db) == 0) {
    char text[DB_LOG_TEXT];
    snprintf(text, sizeof text, "System started - v. %s", versions.overall);
    db_write_log_text(&db, DB_LOG_SYSTEM, text);
  }
  if (params_public().calib_check) aux_check_calibration_status(a);
  // Discovery, once the listener has been started: the announcement to
  // all every AUX_BROADCAST_PERIOD rounds, and the restart of a listener
  // that has stopped.
  broadcast_listener_t* bl = &broadcast_listener;
  if (!bl->started) return;
  if (a->broadcast_counter == 0) aux_send_broadcast(1);
  if (++a->broadcast_counter >= AUX_BROADCAST_PERIOD) a->broadcast_counter = 0;
  if (!bl->running) {
    char receiver[sizeof bl->receiper];
    {
      std::lock_guard<std::recursive_mutex> g(bl->ring_m);
      memcpy(receiver, bl->receiper, sizeof receiver);
    }
    udpbc_start_broadcast_listener(bl, receiver, bl->port);
  }
}

void aux_task(thread_t* t, void* arg) {
  aux_t* a = static_cast<aux_t*>(arg);
  log_write("AUX", "Aux thread started.\n");
  for (;;) {
    aux_round(a);
    int finished = 0;
    int rc = thread_wait_for(t, nullptr, nullptr, nullptr, 0, 1, 0, &finished);
    if (finished || rc < 0) break;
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

int aux_identity(char* serial, int serial_size, char* ipv4, int ipv4_size, char* ipv6, int ipv6_size) {
  int rc = netmgr_connected_wifi(&netmgr, ipv4, ipv4_size, ipv6, ipv6_size);
  if (rc <= 0) return rc;
  // Announcements travel as IPv4 datagrams: without an IPv4 address none.
  if (!ipv4[0]) return -1;
  snprintf(serial, (size_t)serial_size, "%s", params_secret().serial);
  return 1;
}

int aux_send_broadcast(int all) {
  char serial[32], ipv4[64], ipv6[64];
  int rc = aux_identity(serial, sizeof serial, ipv4, sizeof ipv4, ipv6, sizeof ipv6);
  if (rc <= 0) return rc;
  broadcast_listener_t* bl = &broadcast_listener;
  char receiver[sizeof bl->receiper] = "";
  if (all) {
    std::lock_guard<std::recursive_mutex> g(bl->ring_m);
    memcpy(receiver, bl->receiper, sizeof receiver);
  }
  return udpbc_send_broadcast(serial, ipv4, ipv6, receiver, bl->port);
}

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
  int bits = (a->dose_calib_nai_no ? DOSE_CALIB_NONE : 0) | (a->dose_calib_nai_expired ? DOSE_CALIB_EXPIRED : 0);
  __atomic_store_n(&a->dose_calib_status, bits, __ATOMIC_RELAXED);
}

int aux_dose_calib_status(const aux_t* a) { return __atomic_load_n(&a->dose_calib_status, __ATOMIC_RELAXED); }

int aux_data_mounted(const aux_t* a) {
  if (is_mounted(a->data_partion, nullptr, 0) == 1) return 1;
  // A sandboxed daemon has no mount of its own: its data directory stands in.
  if (strcmp(sysroot_get(), "/") == 0) return 0;
  char dir[PATH_MAX];
  struct stat st;
  return sysroot_path(a->data_partion, dir, sizeof dir) == 0 && stat(dir, &st) == 0 &&
         S_ISDIR(st.st_mode);
}

void aux_check_calibration_status(aux_t* a) {
  if (!aux_data_mounted(a) || !db_connected(&db, 0)) return;
  int ts_calib = 0, ts_now = 0, result = 0;
  if (db_check_calibration(&db, AUX_CALIB_DOSE, params_public().calib_period, &ts_calib, &ts_now, &result) != 0) return;
  aux_set_calib_flags(a, ts_calib, result);
}

int is_mounted(const char* path, char* device_out, int device_size) {
  char mounts[PATH_MAX];
  if (sysroot_path("/proc/mounts", mounts, sizeof mounts) != 0) return -1;
  FILE* f = setmntent(mounts, "r");
  if (!f && errno == ENOENT && strcmp(sysroot_get(), "/") != 0) {
    // A sandbox root has no mounts of its own, and no mounts file unless a
    // test lays one out: a directory under the root stands for its mount.
    char dir[PATH_MAX];
    struct stat st;
    if (sysroot_path(path, dir, sizeof dir) != 0 || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    if (device_out && device_size > 0) snprintf(device_out, (size_t)device_size, "%s", dir);
    return 1;
  }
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
