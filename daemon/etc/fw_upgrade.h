// The firmware upgrade: a scrambled tar archive received in numbered
// blocks, unscrambled with a running checksum, extracted into the staging
// directory as it arrives, checked, and handed to the boot loader.
//
// Threads: the link's command threads call in under the record's lock, one
// call at a time. Each upload has one extractor thread running libarchive's
// tar reader, which pulls its input through a read callback; the callback
// hands over the block the command thread is holding. fw_append returns
// once the extractor asks for the next block (every byte before it is
// written to its file) or stops, so a block is acknowledged only after it
// is on the staging directory. Erase, shutdown and a failure end the
// extractor; nothing else waits for it.
//
// An upload belongs to the client that erased: its blocks and its flash are
// refused from any other client, and another client's erase is refused
// while the owner is connected and keeps sending (FW_ABANDONED_MS).
#pragma once

#include "etc/fw_sign.h"
#include "link/r52_codes.h"

#include <cstdint>
#include <mutex>

// Package bytes per write command, announced in the erase reply.
#define FW_BLOCK_SIZE 48000
// Largest block taken: what one request frame can carry.
#define FW_BLOCK_MAX 65520
// An upload left this long without a command from its client may be taken
// over by another client's erase, even while that client stays connected.
#define FW_ABANDONED_MS 60000
// Free space left on the staging partition after every file: a package
// that would leave less is refused before it is written.
#define FW_SPACE_RESERVE (256 * 1024)
// The boot-loader environment tool and the public key that, when present,
// makes flashing require a signed package (both under the root).
#define FW_SETENV_PATH "/usr/sbin/fw_setenv"
#define FW_KEY_PATH "/opt/cfg/firmware_key.pub"

// Refusal reasons: R52_fw_refusal (the status word of a refusing reply).
inline const char* fw_refusal_text(int reason) { return R52_fw_refusal_text(reason); }

enum fw_state_t {
  FW_IDLE = 0,     // no upload since start
  FW_RECEIVING,    // blocks accepted in order
  FW_COMPLETE,     // the archive's end has been extracted
  FW_FAILED,       // the upload was refused; a new erase starts over
  FW_COMMITTED,    // flashed: the boot loader installs it at the next start
};

struct fw_extractor_t;

// Free bytes on the file system of an open directory, or -1.
typedef long long (*fw_free_space_t)(int dir_fd);
// 1 while the client of a session is still connected.
typedef int (*fw_session_alive_t)(uint32_t session);

struct fw_upgrade_t {
  std::mutex lock;
  uint32_t calc_chsum = 0; // XOR of the unscrambled words so far
  uint32_t addr = 0;       // words received so far (the unscrambling index)
  int last_addr = -1;      // last accepted block, -1 before the first
  int state = FW_IDLE;     // fw_state_t
  uint32_t owner = 0;      // session of the client that erased
  long long last_ms = 0;   // when the owner last sent a command (monotonic)
  char extract_dir[128] = "";
  int staging_fd = -1;
  fw_extractor_t* extractor = nullptr;
  fw_free_space_t free_space = nullptr; // the file-system seam; statvfs unless a test sets it
  fw_session_alive_t owner_alive = nullptr; // set by the link commands; none: only time tells
  uint8_t* block = nullptr;             // the block being unscrambled and extracted
};

extern fw_upgrade_t fw_upgrade;

// At start: the staging directory (resolved under the root when used); no
// upload.
void fw_init(fw_upgrade_t* fw, const char* extract_dir);
// Ends an upload in progress; the staged files stay.
void fw_shut(fw_upgrade_t* fw);

// Erase: starts a new upload for owner: opens (creates) the staging
// directory, removes what is in it and starts the extractor. 0, or -1 with
// the reason (FW_BUSY, FW_STAGING).
int fw_prepare(fw_upgrade_t* fw, uint32_t owner, int* reason);
// 1 when block is the next one expected.
int fw_test_addr(fw_upgrade_t* fw, int block);
// Write block: unscrambles, adds to the checksum and extracts. 0 once the
// block's bytes are written, or -1 with the reason; a block refused for its
// number, length or owner changes nothing, any other refusal ends the
// upload and empties the staging directory.
int fw_append(fw_upgrade_t* fw, uint32_t owner, int block, const uint8_t* data, int len, int* reason);
// Flash: checks that the archive was extracted to its end, that the package
// came scrambled with this checksum and, with a key installed, its
// signature; then makes the staged files durable and runs the boot-loader
// step. 0 when committed, or -1 with the reason (a refusal changes nothing;
// a failed boot-loader step may be retried).
int fw_flash(fw_upgrade_t* fw, uint32_t owner, uint32_t scrambled, uint32_t expected, int* reason);
// The boot-loader step alone: "fw_setenv do_update 1" under the root. 0 when
// it ran and succeeded, else -1 (logged).
int fw_commit(fw_upgrade_t* fw);

int fw_state(fw_upgrade_t* fw);
uint32_t fw_checksum(fw_upgrade_t* fw);
