// The daemon's parameter record (public settings, their factory defaults,
// the secret group and the built-in hal values) and its files: loading,
// saving and the factory defaults.
//
// Threads read the public and secret groups through params_public() and
// params_secret(): copies of the record as last published, each taken
// whole, so a reader never sees half of a change (alarm thresholds, a
// calibration factor and its units belong together). The record `params`
// itself is the writers' working copy: it is changed only under the
// writers' lock (params_change), which publishes it when the change is
// done. The hal group is fixed once start-up has read the command line,
// before any thread starts, and is read directly.
#pragma once

#include "params/param_table.h"

#include <functional>

#define PARAMS_SAVE_PUBLIC 1
#define PARAMS_SAVE_SECRET 2
#define PARAMS_SAVE_DEFAULT 4

struct secret_t {
  int hw_revision;
  char serial[9];
  int tcpip_port;
  // Who may open a link besides the instrument's own loopback clients:
  // IPv4 addresses, networks ("192.168.1.0/24") and "bluetooth", separated
  // by blanks or commas; empty: everyone.
  char link_allow[256];
};

struct hal_t {
  int daemonize;
  char uinput_path[128];
  char firmware_path[128];
  char sim_spect_path[128];
  char sim_total_path[128];
  char sim_neutron_path[128];
  char rtc_path[128];
  char welcome_bmp_path[128];
  char welcome_bmp_path_custom[128];
  char welcome_snd_path[128];
  char alarm_snd_path[128];
  char sim_total_alarm_path[128];
  char sim_neutron_alarm_path[128];
  char db_path[128];
  int low_batt_thrsh;
  char db_indices_path[128];
  char note_raw_path[128];
  char note_cmpr_path[128];
  char log_fifo[128];
  char ident_lib_path[128];
  char ovk_working_path[128];
  // Stored spectrum of the front-end emulator; empty: no emulator. Used only
  // where the front end itself is absent.
  char gpp_emulator[128];
  // A connected Wi-Fi service with these addresses, standing in for the
  // network manager where there is none (a PC); both empty: no stand-in.
  char sim_wifi_ipv4[128];
  char sim_wifi_ipv6[128];
  // Directory of the emulated board's device files (a PC); empty: the
  // board's real devices.
  char board_emulator[128];
  // ALSA devices of the speaker and the microphone: a PCM name, or
  // "file:PATH" for raw samples in a file under the root; empty: none.
  char audio_playback_dev[128];
  char audio_capture_dev[128];
};

struct params_t {
  public_t public_default;
  public_t public_; // "public" is a C++ keyword
  secret_t secret;
  hal_t hal;
};

extern params_t params;

// The public parameters and the secret group as last published. Neither
// waits for a writer nor takes a lock: the measurement threads call them
// once per round. Before the first publication, the built-in values.
public_t params_public();
secret_t params_secret();

// Publishes the public and secret groups of `params`. Start-up calls it
// once the files and the command line are read; params_change calls it
// after every change.
void params_publish();
// Runs fn on `params` under the writers' lock, then publishes the record;
// returns what fn returns. fn may call the functions below on it.
int params_change(const std::function<int(params_t*)>& fn);


// The four parameter files as resolved at start (roles: secret, public, hal,
// public default), for the link commands that save.
struct params_files_t {
  char secret[4096];
  char public_[4096];
  char hal[4096];
  char public_default[4096];
};
extern params_files_t params_files;

// The built-in values (published too when p is the daemon's record).
void params_init(params_t* p);
int params_load(params_t* p, const char* secret, const char* public_, const char* hal,
                const char* public_default);
int params_save(params_t* p, const char* secret, const char* public_, const char* hal,
                const char* public_default, int flags);
int params_save_defaults(params_t* p, const char* public_default, const char* public_,
                         const char* secret, const char* hal);
int params_load_defaults(params_t* p, const char* public_default, const char* public_,
                         const char* secret, const char* hal);
int params_process_public(public_t* pub, const char* path, int mode);
int params_process_secret(params_t* p, const char* path, int mode);
// The hal file overrides the built-in hal values it names; it is only ever
// read, and a missing file leaves them all.
int params_process_hal(hal_t* hal, const char* path, int mode);

// Number of keys written to a public file.
int params_public_key_count();
