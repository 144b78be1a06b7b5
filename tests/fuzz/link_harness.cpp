// The link fuzz harness (see link_harness.h).
//
// Each checked frame is copied into a heap block of exactly its header and
// payload before it is dispatched, so AddressSanitizer reports any read past
// the payload.
#include "link_harness.h"

#include "comm/broadcast.h"
#include "comm/r52_cmds.h"
#include "etc/fsutil.h"
#include "etc/params.h"
#include "etc/sysroot.h"
#include "log/log.h"
#include "main/startup.h"
#include "store/db.h"
#include "store/db_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

// Rows kept per table: enough for reads to find records, few enough that
// ten million inputs do not grow the file.
constexpr int STORE_ROWS = 64;

struct harness_t {
  char root[PATH_MAX];
  RLK_context_t* ctx;
  fuzz_link_stats_t stats;
  uint16_t request_code; // of the request being dispatched, 0 between requests
  int request_replies;
};

harness_t harness;

[[noreturn]] void fail(const char* what, uint16_t code) {
  fprintf(stderr, "fuzz_link: %s (code %u)\n", what, code);
  abort();
}

// A frame the daemon writes must hold together as the parser will read it.
void check_frame(const uint8_t* f, int len) {
  if (len < RLK_HEADER_SIZE + 1 || memcmp(f, RLK_SYNC, 4) != 0) fail("written frame without header", 0);
  uint16_t code, lendata;
  memcpy(&code, f + 4, 2);
  memcpy(&lendata, f + 6, 2);
  if (rlk_parse::xor_bytes(f, RLK_HEADER_SIZE) != 0) fail("written frame with a bad header checksum", code);
  if (lendata == 0 || RLK_HEADER_SIZE + (int)lendata != len) fail("written frame of the wrong length", code);
  if (rlk_parse::xor_bytes(f + RLK_HEADER_SIZE, lendata) != 0)
    fail("written frame with a bad payload checksum", code);
}

int write_reply(const uint8_t* frame, int len, int) {
  check_frame(frame, len);
  uint16_t code;
  memcpy(&code, frame + 4, 2);
  if (harness.request_code == 0) fail("reply written outside a request", code);
  if (code != harness.request_code + R52_REPLY_OFFSET) fail("reply with a foreign code", code);
  if (++harness.request_replies > 1) fail("second reply to one request", code);
  ++harness.stats.replies;
  harness.stats.last_reply_code = code;
  return 0;
}

// The harness's client is the one registered broadcast writer: each event
// goes through the daemon's event filter as it would for a real client.
int write_event(const uint8_t* frame, int len, comm_broadcast_filter_t filter, int) {
  check_frame(frame, len);
  if (filter(harness.ctx, frame, len)) ++harness.stats.events;
  return 0;
}

int exact_copy_dispatch(RLK_context_t* ctx, RLK_frame* frame, comm_write_data_t w, int arg) {
  size_t n = RLK_HEADER_SIZE + (size_t)RLK_payload_len(frame);
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
  memcpy(copy.get(), frame, n);
  harness.request_code = frame->hdr.cmd;
  harness.request_replies = 0;
  int rc = R52_Cmds_Process(ctx, reinterpret_cast<RLK_frame*>(copy.get()), w, arg);
  harness.request_code = 0;
  return rc;
}

void remove_root() {
  db_shut(&db);
  std::error_code ec;
  std::filesystem::remove_all(harness.root, ec);
}

// The store resolves its paths under the root itself; their folders are
// made here.
void open_store() {
  char path[PATH_MAX], ids[PATH_MAX];
  if (sysroot_path(params.hal.db_path, path, sizeof path) != 0 ||
      sysroot_path(params.hal.db_indices_path, ids, sizeof ids) != 0)
    abort();
  fs_make_parent_dirs(path);
  fs_make_parent_dirs(ids);
  if (db_init(&db, params.hal.db_path, params.hal.db_indices_path, DB_FLAG_CHECK) != 0 ||
      db_open(&db) != 0) {
    fprintf(stderr, "fuzz_link: cannot open the store under %s\n", harness.root);
    abort();
  }
  db_set_row_limit(&db, STORE_ROWS);
}

bool set_up() {
  const char* tmp = getenv("TMPDIR");
  if (!tmp || tmp[0] != '/') tmp = "/tmp";
  snprintf(harness.root, sizeof harness.root, "%s/tq70_fuzz_link_XXXXXX", tmp);
  if (!mkdtemp(harness.root) || sysroot_set(harness.root) != 0) {
    fprintf(stderr, "fuzz_link: cannot make a sandbox root in %s\n", tmp);
    abort();
  }
  // Refused requests are logged: keep them off the fuzzer's output.
  log_seterror(0, getenv("FUZZ_LINK_LOG") ? 1 : 0, 0, 0, "");
  params_init(&params); // parameter file paths stay empty: nothing is saved
  open_store();
  atexit(remove_root);
  startup_register_commands();
  broadcast_init(R52_Broadcast_Filter);
  broadcast_add(write_event, 0);
  harness.ctx = static_cast<RLK_context_t*>(calloc(1, sizeof(RLK_context_t)));
  return harness.ctx != nullptr;
}

// A new client on a daemon with default parameters. The context is not
// cleared whole (it is 440 kB): what a fresh client can observe is reset,
// and the bulk buffers' bytes are unreachable while their sizes are 0.
void begin_input() {
  static bool ready = set_up();
  (void)ready;
  RLK_context_t* c = harness.ctx;
  RLK_process_data(nullptr, 0, c, nullptr, nullptr, 0);
  c->tx_buffer_size[0] = c->tx_buffer_size[1] = 0;
  c->tx_buffer_ptr = nullptr;
  c->event_filter = 0;
  params_init(&params);
  harness.stats = {};
}

// A record a request queued without waiting (set-params logs a line) is
// stored before the input ends: the next input meets an idle writer, and
// no writer work is under way while libFuzzer looks for leaks after an
// input (a block in the writer's hands between two threads once read as
// leaked).
void settle_store() {
  if (db.queue && (db_queue_count(db.queue) > 0 || __atomic_load_n(&db.writting_progress, __ATOMIC_ACQUIRE)))
    db_exec_sql(&db, "SELECT 1"); // answered after everything queued before it
}

} // namespace

// The fuzzer looks for faults in input handling, not for what survives a
// power cut: every process linking this harness gets durability-free
// fsync and fdatasync (as eatmydata gives any program), so a stored record
// costs a write, not a flush to the disk. These definitions take the place
// of the C library's for the daemon's code and for SQLite alike.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }

int fuzz_link_raw(const uint8_t* data, size_t size) {
  begin_input();
  int n = size > (size_t)INT_MAX ? INT_MAX : (int)size;
  RLK_process_data(data, n, harness.ctx, exact_copy_dispatch, write_reply, 0);
  settle_store();
  return 0;
}

int fuzz_link_struct(const uint8_t* data, size_t size) {
  if (size < FUZZ_LINK_STRUCT_HEADER) return 0;
  begin_input();
  uint16_t code, status;
  memcpy(&code, data, 2);
  memcpy(&status, data + 2, 2);
  size_t len = size - FUZZ_LINK_STRUCT_HEADER;
  if (len > RLK_MAX_PAYLOAD) len = RLK_MAX_PAYLOAD;
  static uint8_t frame[RLK_BUFFER_SIZE];
  int n = RLK_frame_build(frame, code, data + FUZZ_LINK_STRUCT_HEADER, (uint16_t)len, status, 0);
  if (n < 0) fail("request frame not built", code);
  if (RLK_process_data(frame, n, harness.ctx, exact_copy_dispatch, write_reply, 0) != 1)
    fail("built request frame not delivered", code);
  settle_store();
  return 0;
}

fuzz_link_stats_t fuzz_link_last() { return harness.stats; }

void fuzz_link_default_flags(int* argc, char*** argv) {
  static const char* const defaults[] = {"-entropic_scale_per_exec_time=1"};
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  for (const char* d : defaults) {
    size_t key = strcspn(d, "=") + 1;
    bool given = false;
    for (int i = 1; i < *argc; ++i) given = given || strncmp((*argv)[i], d, key) == 0;
    if (!given) args.insert(args.begin() + 1, const_cast<char*>(d));
  }
  args.push_back(nullptr);
  *argc = (int)args.size() - 1;
  *argv = args.data();
}
