// The auxiliary task (once a second) and the presence checks of the status
// task: mounts, USB cable, Bluetooth and Wi-Fi adapters. Every check reads
// its file under the daemon's root directory.
#pragma once

#include "etc/thread.h"

struct aux_t {
  char data_partion[128];
  int broadcast_counter;     // seconds since the last announcement
  int dose_calib_nai_no;     // 1: no dose calibration recorded
  int dose_calib_nai_expired; // 1: the dose calibration has expired
  int dose_calib_status;     // both as status bits, one word for the status task
  int calib_check;           // last seen value of the status colon
  thread_t thread;
};

extern aux_t aux;

int aux_init(aux_t* a);
void aux_shut(aux_t* a);

// Announces the instrument on the network: to all (all = 1) or to the
// requester being answered (all = 0). Only while a Wi-Fi service is
// connected: 0 when none is (nothing sent), -1 when the network manager
// cannot be asked or the service has only an IPv6 address.
int aux_send_broadcast(int all);
// The discovery answer's contents (a udpbc_identity_t): the serial and the
// addresses of the connected Wi-Fi service; 0 when none is connected, -1
// when the network manager cannot be asked or there is no IPv4 address.
int aux_identity(char* serial, int serial_size, char* ipv4, int ipv4_size, char* ipv6, int ipv6_size);
// Seconds between two announcements to all.
#define AUX_BROADCAST_PERIOD 301

// Calibration-log type of the dose-rate calibration.
#define AUX_CALIB_DOSE 2

// 1 when the data partition is mounted (in a sandbox root: when its
// directory exists), else 0.
int aux_data_mounted(const aux_t* a);
// Refreshes the dose-calibration flags from the store (only while the data
// partition is mounted and the store is open). The auxiliary task calls it
// once a second while the calib_check parameter is set; it may wait for the
// store.
void aux_check_calibration_status(aux_t* a);

// Recomputes both dose-calibration flags from the last calibration's
// timestamp (0 = none) and the date check's result (1 = still valid).
void aux_set_calib_flags(aux_t* a, int timestamp_calib, int result);
// dose_calib_status bits from the flags.
int aux_dose_calib_status(const aux_t* a);

// 1 when the mounts file lists path as a mount point (device name copied to
// device_out when given, up to device_size bytes), 0 when it does not, -1
// when the mounts file cannot be read (logged once until it can be again).
// A sandbox root without a mounts file has a mount where it has the
// directory (device_out then names that directory).
int is_mounted(const char* path, char* device_out, int device_size);
// 1 when the first line of the USB VBUS file contains "on".
int usb_is_connected();
// 1 when a Bluetooth (Wi-Fi) adapter name file exists for index 0 to 8.
int bt_is_ok();
int wifi_is_ok();
