// The link fuzz harness: one in-process daemon, set up once, that takes
// either raw link bytes or one request (code, status word, payload) whose
// frame and checksums the harness builds.
//
// Set-up runs once per process: a sandbox root under /tmp (removed at
// exit), the parameters at their defaults with no parameter files (saves go
// nowhere), the store opened in the sandbox with its durability switched
// off and few rows per table, and every link handler registered. Each input
// then starts from a fresh client context and default parameters, and
// ends once the store has written what it queued; the store's contents
// carry over from input to input.
//
// Every frame the daemon writes is checked as it is written: a reply or
// event must be a well-formed frame, a reply must carry its request's code
// + 1000, and a request gets at most one reply. A breach aborts, so the
// fuzzer reports it like a sanitizer finding.
#pragma once

#include <cstddef>
#include <cstdint>

// Raw bytes through the frame parser into the dispatcher.
int fuzz_link_raw(const uint8_t* data, size_t size);

// A structured input: code (u16 LE), status word (u16 LE), then the payload
// (cut to the largest payload a frame holds). Shorter inputs do nothing.
int fuzz_link_struct(const uint8_t* data, size_t size);
#define FUZZ_LINK_STRUCT_HEADER 4

// libFuzzer's LLVMFuzzerInitialize of both targets: adds the flags the
// targets run best with unless the command line sets them. An erase of the
// whole store costs some milliseconds against a tenth of one for most
// requests; weighted by execution time, the fuzzer stops spending half its
// time re-creating the database.
void fuzz_link_default_flags(int* argc, char*** argv);

// What the last input produced: replies written to the requesting client
// (and the code of the last one), and events offered to all clients.
struct fuzz_link_stats_t {
  int replies;
  uint16_t last_reply_code;
  int events;
};
fuzz_link_stats_t fuzz_link_last();
