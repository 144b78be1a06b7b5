// The common command set shared with the other instrument families: one
// function per command, link id first, wait_rsp last, the result of
// RLK_send_cmd.
#pragma once

#include "rlk_comm/rlk_comm.h"

#define Q64_SERIAL_TIMEOUT 100
#define Q64_ERASE_TIMEOUT 60000
#define Q64_FLASH_TIMEOUT 30000
#define Q64_FLASH_BLOCK 64 // bytes of one read
// Data bytes one write can carry behind its 2-byte address.
#define Q64_MAX_WRITE (RLK_MAX_PAYLOAD - 2)

// version: 9 bytes; the reply's text of at most 8 characters, NUL-terminated.
int Q64_get_fw_version(int id, char* version, int wait_rsp);
int Q64_get_time(int id, R52_date_time* time, int wait_rsp);
int Q64_set_time(int id, const R52_date_time* time, int wait_rsp);
// serial: 9 bytes or null (null asks without taking the reply: the probe).
int Q64_get_serial(int id, char* serial, int wait_rsp);
int Q64_get_model_rev(int id, uint32_t* revision, int wait_rsp);
int Q64_restart(int id); // never waits
// buff_size receives the reply's status field (the size of the device's
// write buffer).
int Q64_erase_ext_flash(int id, int* buff_size, int wait_rsp);
// buffer: Q64_FLASH_BLOCK bytes.
int Q64_read_ext_flash(int id, uint16_t addr, uint8_t* buffer, int wait_rsp);
int Q64_write_ext_flash(int id, uint16_t addr, const uint8_t* buffer, int length, int wait_rsp);
int Q64_flash_FW(int id, uint32_t encrypted, uint32_t chsum, int wait_rsp);
// serial: the 8 characters of a serial number.
int Q64_set_serial(int id, const char* serial, int wait_rsp);
int Q64_set_model_rev(int id, uint32_t revision, int wait_rsp);

int Q64_probe(int id, int num_try);
int Q64_test_probe(int id, RLK_frame_t* response, int* device_type, int num_try);
