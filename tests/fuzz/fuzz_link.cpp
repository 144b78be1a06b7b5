// Arbitrary bytes through the frame parser into the command dispatcher.
//
// Each checked frame is copied into a heap block of exactly its header and
// payload before it is dispatched, so AddressSanitizer reports any read past
// the payload. The daemon's state lives under a scratch root: a set-time
// request moves the sandbox clock, never the host's, and saves go nowhere.
#include "fuzz_link.h"

#include "comm/r52_cmds.h"
#include "log/log.h"
#include "etc/sysroot.h"
#include "etc/params.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

int discard(const uint8_t*, int, int) { return 0; }

int exact_copy_dispatch(RLK_context_t* ctx, RLK_frame* frame, comm_write_data_t w, int arg) {
  size_t n = RLK_HEADER_SIZE + (size_t)RLK_payload_len(frame);
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
  memcpy(copy.get(), frame, n);
  return R52_Cmds_Process(ctx, reinterpret_cast<RLK_frame*>(copy.get()), w, arg);
}

RLK_context_t* setup() {
  static char root[] = "/tmp/tq70_fuzz_XXXXXX";
  if (!mkdtemp(root)) abort();
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  sysroot_set(root);
  log_seterror(0, 0, 0, 0, ""); // refused requests are logged: keep them quiet
  params_init(&params); // parameter file paths stay empty: nothing is saved
  return static_cast<RLK_context_t*>(calloc(1, sizeof(RLK_context_t)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RLK_context_t* ctx = setup();
  RLK_process_data(nullptr, 0, ctx, nullptr, nullptr, 0);
  RLK_process_data(data, (int)size, ctx, exact_copy_dispatch, discard, 0);
  return 0;
}
