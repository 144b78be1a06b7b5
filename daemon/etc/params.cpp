// The daemon's parameter record, its three files, and its publication to
// the threads that read it.
//
// Writers (start-up, the link commands that set parameters, the serial or
// the defaults) change the working record under one lock, which also keeps
// two link clients from interleaving their file writes, and then publish
// it: the public and secret groups are copied into a free one of a few
// slots, and the slot's number is stored atomically. A reader pins the
// current slot (a count per slot), checks that it is still current, copies
// it and unpins it. A writer fills only a slot that is not current and that
// nobody pins, so a reader copies either the old record or the new one,
// whole, and never waits. Pins last one copy, so a slot is nearly always
// free; should all be pinned at once, the writer yields until one is not.
#include "etc/params.h"

#include "etc/config.h"
#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

params_t params;
params_files_t params_files;

namespace {

std::recursive_mutex params_lock;

// The published copies. The atomics are sequentially consistent: a reader
// pins, then reads the current number; a writer reads a pin count, then
// stores the number; each must see the other's first step.
#define PARAMS_SLOTS 8

struct params_shared_t {
  public_t public_;
  secret_t secret;
};

struct params_published_t {
  params_shared_t slot[PARAMS_SLOTS];
  std::atomic<int> pins[PARAMS_SLOTS];
  std::atomic<int> current;
};

params_published_t& published();

int pin_current() {
  for (;;) {
    int s = published().current.load();
    published().pins[s].fetch_add(1);
    if (published().current.load() == s) return s;
    published().pins[s].fetch_sub(1); // published anew meanwhile: take the new one
  }
}

void unpin(int s) { published().pins[s].fetch_sub(1); }

void publish_locked(const params_t* p) {
  int current = published().current.load();
  for (;;) {
    for (int i = 1; i < PARAMS_SLOTS; ++i) {
      int s = (current + i) % PARAMS_SLOTS;
      if (published().pins[s].load() != 0) continue;
      published().slot[s].public_ = p->public_;
      published().slot[s].secret = p->secret;
      published().current.store(s);
      return;
    }
    std::this_thread::yield();
  }
}

void public_defaults(public_t* p) {
  memset(p, 0, sizeof *p);
  p->ident_time = 60;
  p->assay_time = 300;
  p->lightint_thr1 = 300;
  p->lightint_thr2 = 600;
  p->contrast = 2;
  p->usb_mode = 1;
  p->bg_const = 90;
  p->bg_acquire = 10;
  p->gamma_alarm_threshold_l1 = 3;
  p->gamma_alarm_threshold_l2 = 4;
  p->gamma_alarm_threshold_l3 = 5;
  p->gamma_alarm_threshold_l4 = 6;
  p->gamma_alarm_threshold_count = 3;
  p->dose_alarm_threshold_l1 = 4.0f;
  p->dose_alarm_threshold_l2 = 5.0f;
  p->dose_alarm_threshold_l3 = 6.0f;
  p->dose_alarm_threshold_l4 = 7.0f;
  p->dose_rate_alarm_threshold_l1 = 4.0f;
  p->dose_rate_alarm_threshold_l2 = 5.0f;
  p->dose_rate_alarm_threshold_l3 = 6.0f;
  p->dose_rate_alarm_threshold_l4 = 7.0f;
  p->dose_rate_alarm_threshold_count = 3;
  p->neutron_alarm_threshold_l1 = 4;
  p->neutron_alarm_threshold_l2 = 5;
  p->neutron_alarm_threshold_l3 = 6;
  p->neutron_alarm_threshold_l4 = 7;
  p->neutron_alarm_filter_len = 5;
  p->audio_mode = 1;
  p->audio_sweep_threshold = 3;
  p->nai2gm_dt_switch = 0.6f;
  p->nai_dr_calib = 1.0f;
  p->nai_dr_nominal = 1.0f;
  p->gm_dr_calib = 1.0f;
  p->gm_dr_nominal = 1.0f;
  p->alarm_delay = 60;
  p->alarm_length = 120;
  p->neut_min_pos_ampl = 1024;
  p->stab_period = 300;
  p->stab_timeout = 1200;
  p->stab_expire = 2400;
  p->cs_calib_timeout = 300;
  p->calib_period = 63072000; // two years
  snprintf(p->manual_mode_passphrase, sizeof p->manual_mode_passphrase, "wq58");
}

void set_text(char* dst, const char* text) { snprintf(dst, 128, "%s", text); }

void hal_defaults(hal_t* h) {
  memset(h, 0, sizeof *h);
  h->daemonize = 1;
  set_text(h->uinput_path, "/dev/input/event0");
  set_text(h->firmware_path, "/opt/aux/nand");
  set_text(h->rtc_path, "/dev/rtc0");
  set_text(h->welcome_bmp_path, "/opt/fw/data/welcome.bmp");
  set_text(h->welcome_bmp_path_custom, "/opt/fw/data/welcome_ovk.bmp");
  set_text(h->welcome_snd_path, "/opt/fw/data/welcome.au");
  set_text(h->alarm_snd_path, "/opt/fw/data/alarm.au");
  set_text(h->db_path, "/opt/data/data.dbf");
  h->low_batt_thrsh = 2;
  set_text(h->db_indices_path, "/opt/cfg/");
  set_text(h->note_raw_path, "/opt/data/note");
  set_text(h->note_cmpr_path, "/tmp/note.ogg");
  set_text(h->log_fifo, "/var/log/pw62corvid");
  set_text(h->ident_lib_path, "/opt/fw/ovk/libovklib.so");
  set_text(h->ovk_working_path, "/opt/fw/ovk/");
  set_text(h->audio_playback_dev, "plughw:0,0");
  set_text(h->audio_capture_dev, "plughw:0,0");
}

// Loads one file; returns 0, 1 when the file is missing (to be recreated), or
// -1 when it exists but cannot be read (to be left alone).
int load_one(const char* path, int rc) {
  if (rc == 0) return 0;
  if (errno == ENOENT) return 1;
  log_error("Cannot read '%s': %s\n", path, strerror(errno));
  return -1;
}

int save_locked(params_t* p, const char* secret, const char* public_, const char* public_default,
                int flags) {
  int rc = 0;
  log_write("PARAMS", "Saving params.\n");
  if ((flags & PARAMS_SAVE_DEFAULT) &&
      params_process_public(&p->public_default, public_default, CONFIG_MODE_SAVE) != 0)
    rc = -1;
  if ((flags & PARAMS_SAVE_PUBLIC) &&
      params_process_public(&p->public_, public_, CONFIG_MODE_SAVE) != 0)
    rc = -1;
  if ((flags & PARAMS_SAVE_SECRET) && params_process_secret(p, secret, CONFIG_MODE_SAVE) != 0)
    rc = -1;
  return rc;
}

// Re-reads the three files, then copies one public group onto the other and
// writes all three back.
int reload_copy_save(params_t* p, const char* public_default, const char* public_,
                     const char* secret, const char* hal, bool to_defaults) {
  std::lock_guard<std::recursive_mutex> guard(params_lock);
  params_process_public(&p->public_default, public_default, CONFIG_MODE_LOAD);
  params_process_public(&p->public_, public_, CONFIG_MODE_LOAD);
  params_process_secret(p, secret, CONFIG_MODE_LOAD);
  (void)hal;
  if (to_defaults)
    p->public_default = p->public_;
  else
    p->public_ = p->public_default;
  return save_locked(p, secret, public_, public_default,
                     PARAMS_SAVE_DEFAULT | PARAMS_SAVE_PUBLIC | PARAMS_SAVE_SECRET);
}

// Readers before the first publication see the built-in values.
params_published_t* first_published() {
  static params_published_t record;
  params_t p;
  params_init(&p);
  record.slot[0].public_ = p.public_;
  record.slot[0].secret = p.secret;
  return &record;
}

params_published_t& published() {
  static params_published_t* record = first_published();
  return *record;
}

} // namespace

public_t params_public() {
  int s = pin_current();
  public_t p = published().slot[s].public_;
  unpin(s);
  return p;
}

secret_t params_secret() {
  int s = pin_current();
  secret_t p = published().slot[s].secret;
  unpin(s);
  return p;
}

void params_publish() {
  std::lock_guard<std::recursive_mutex> guard(params_lock);
  publish_locked(&params);
}

int params_change(const std::function<int(params_t*)>& fn) {
  std::lock_guard<std::recursive_mutex> guard(params_lock);
  int rc = fn(&params);
  publish_locked(&params);
  return rc;
}

int params_public_key_count() {
  int n = 0;
  for (int i = 0; i < param_field_count; ++i) n += (param_fields[i].flags & PARAM_IN_FILE) != 0;
  return n;
}

void params_init(params_t* p) {
  public_defaults(&p->public_);
  // The factory defaults start as the built-in values too: a never-saved
  // default file must not turn "load defaults" into all-zero settings (a zero
  // dose-rate calibration would read every dose rate as 0).
  p->public_default = p->public_;
  memset(&p->secret, 0, sizeof p->secret);
  snprintf(p->secret.serial, sizeof p->secret.serial, "CXXXXXXX");
  p->secret.hw_revision = 1;
  p->secret.tcpip_port = 4444;
  hal_defaults(&p->hal);
  // The daemon's own record: its readers start from these values too.
  if (p == &params) params_publish();
}

int params_process_public(public_t* pub, const char* path, int mode) {
  config_list_t list;
  config_list_init(&list);
  for (int i = 0; i < param_field_count; ++i) {
    const param_field_t& k = param_fields[i];
    if (!(k.flags & PARAM_IN_FILE)) continue;
    config_list_add_param(&list, &k, (char*)pub + k.offset);
  }
  return config_process(path, &list, nullptr, mode);
}

int params_process_secret(params_t* p, const char* path, int mode) {
  config_list_t list;
  config_list_init(&list);
  // A port the server could not listen on is refused like any value out of
  // range.
  static const param_field_t port = {"tcpip_port", PARAM_INT, offsetof(secret_t, tcpip_port),
                                     sizeof(int), PARAM_WIRE_NONE, 0, 0, 1.0, 65535.0, PARAM_IN_FILE};
  config_list_add_str(&list, "serial", p->secret.serial, (int)sizeof p->secret.serial);
  config_list_add_int(&list, "hw_revision", &p->secret.hw_revision);
  config_list_add_param(&list, &port, &p->secret.tcpip_port);
  config_list_add_str(&list, "link_allow", p->secret.link_allow, (int)sizeof p->secret.link_allow);
  return config_process(path, &list, nullptr, mode);
}

int params_process_hal(hal_t* h, const char* path, int mode) {
  if (mode != CONFIG_MODE_LOAD && mode != CONFIG_MODE_PRINT) return -1;
  config_list_t list;
  config_list_init(&list);
  config_list_add_int(&list, "daemonize", &h->daemonize);
  config_list_add_int(&list, "low_batt_thrsh", &h->low_batt_thrsh);
  struct {
    const char* key;
    char* field;
  } paths[] = {{"uinput_path", h->uinput_path},
               {"firmware_path", h->firmware_path},
               {"sim_spect_path", h->sim_spect_path},
               {"sim_total_path", h->sim_total_path},
               {"sim_neutron_path", h->sim_neutron_path},
               {"rtc_path", h->rtc_path},
               {"welcome_bmp_path", h->welcome_bmp_path},
               {"welcome_bmp_path_custom", h->welcome_bmp_path_custom},
               {"welcome_snd_path", h->welcome_snd_path},
               {"alarm_snd_path", h->alarm_snd_path},
               {"sim_total_alarm_path", h->sim_total_alarm_path},
               {"sim_neutron_alarm_path", h->sim_neutron_alarm_path},
               {"db_path", h->db_path},
               {"db_indices_path", h->db_indices_path},
               {"note_raw_path", h->note_raw_path},
               {"note_cmpr_path", h->note_cmpr_path},
               {"log_fifo", h->log_fifo},
               {"ident_lib_path", h->ident_lib_path},
               {"ovk_working_path", h->ovk_working_path},
               {"gpp_emulator", h->gpp_emulator},
               {"sim_wifi_ipv4", h->sim_wifi_ipv4},
               {"sim_wifi_ipv6", h->sim_wifi_ipv6},
               {"board_emulator", h->board_emulator},
               {"audio_playback_dev", h->audio_playback_dev},
               {"audio_capture_dev", h->audio_capture_dev}};
  for (const auto& k : paths) config_list_add_str(&list, k.key, k.field, 128);
  return config_process(path, &list, nullptr, mode);
}

int params_load(params_t* p, const char* secret, const char* public_, const char* hal,
                const char* public_default) {
  std::lock_guard<std::recursive_mutex> guard(params_lock);
  log_write("PARAMS", "Loading params.\n");
  if (hal && hal[0]) load_one(hal, params_process_hal(&p->hal, hal, CONFIG_MODE_LOAD));
  int st_default =
      load_one(public_default, params_process_public(&p->public_default, public_default, 1));
  int st_public = load_one(public_, params_process_public(&p->public_, public_, 1));
  int st_secret = load_one(secret, params_process_secret(p, secret, 1));
  int missing = (st_default == 1) + (st_public == 1) + (st_secret == 1);
  if (missing == 0) return 0;
  // Missing files are recreated from memory, and the readable ones rewritten
  // from what was loaded; a file that exists but could not be read is kept as
  // it is, since it may hold settings that must not be lost.
  int flags = (st_default >= 0 ? PARAMS_SAVE_DEFAULT : 0) | (st_public >= 0 ? PARAMS_SAVE_PUBLIC : 0) |
              (st_secret >= 0 ? PARAMS_SAVE_SECRET : 0);
  save_locked(p, secret, public_, public_default, flags);
  return -missing;
}

int params_save(params_t* p, const char* secret, const char* public_, const char* hal,
                const char* public_default, int flags) {
  (void)hal;
  std::lock_guard<std::recursive_mutex> guard(params_lock);
  return save_locked(p, secret, public_, public_default, flags);
}

int params_save_defaults(params_t* p, const char* public_default, const char* public_,
                         const char* secret, const char* hal) {
  return reload_copy_save(p, public_default, public_, secret, hal, true);
}

int params_load_defaults(params_t* p, const char* public_default, const char* public_,
                         const char* secret, const char* hal) {
  return reload_copy_save(p, public_default, public_, secret, hal, false);
}
