// Accumulated spectra: binding, accumulating, progress events to the
// client's own writer, stopping and a client that leaves.
#include "comm/client_leave.h"
#include "comm/r52_cmds.h"
#include "main/accspect.h"
#include "link/r52_codes.h"
#include "link/r52_wire.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Progress events as one client's writer receives them.
struct Events {
  // Events in arrival order; SetUp empties them before each test.
  std::vector<R52_spectrum_event> got;
};
// Indexed by the writer argument a binding or command was given; the tests only use 0 and 1.
Events writers[2];

// Headers of every frame that is not a spectrum event, i.e. command replies; command() empties it
// before each dispatch.
std::vector<RLK_command> replies;

// Stands in for a client's transport writer: replies are kept by header only, spectrum events are
// length-checked and decoded into the writer chosen by arg.
int write_to(const uint8_t* frame, int len, int arg) {
  RLK_command h;
  memcpy(&h, frame, sizeof h);
  if (h.cmd != R52_EVT_SPECTRUM) {
    replies.push_back(h);
    return 0;
  }
  // A spectrum event frame is exactly the header, the event and one more byte.
  EXPECT_EQ((int)(sizeof(R52_spectrum_event) + RLK_HEADER_SIZE + 1), len);
  R52_spectrum_event e;
  memcpy(&e, frame + RLK_HEADER_SIZE, sizeof e);
  writers[arg].got.push_back(e);
  return 0;
}

class AccSpect : public ::testing::Test {
protected:
  // The live second that second() adds; the accumulations below are kept alive for the whole test
  // because the bound slots keep writing into them.
  std::unique_ptr<spectrum_t> live = std::make_unique<spectrum_t>();
  std::vector<std::unique_ptr<spectrum_t>> accs;
  void SetUp() override {
    accspect_init(&accspect);
    for (Events& w : writers) w.got.clear();
    memset(live.get(), 0, sizeof *live);
    // Channel i holds i % 5, so channel 7 adds 2 each second.
    live->nch = 1024;
    live->clock_time = 1000000;
    live->live_time = 900000;
    for (int i = 0; i < 1024; ++i) live->spectrum[i] = i % 5;
    live->total_cnt = 2048;
  }
  spectrum_t* acc() {
    accs.push_back(std::make_unique<spectrum_t>());
    accspect_clear(accs.back().get());
    return accs.back().get();
  }
  // Each call adds one second of the 1024-channel spectrum with a neutron count of 2.
  void second() { accspect_add(&accspect, live.get(), 2, ACCSPECT_1024); }
};

// Thirteen seconds against a target of 10: only the first ten are added, so channel 7 ends at 2 ×
// 10 = 20, clock time at 10 × 1000000 and total count at 10 × 2048 = 20480.
TEST_F(AccSpect, TenSecondsSendTenProgressEventsThenStopAdding) {
  spectrum_t* s = acc();
  ASSERT_EQ(0, accspect_bind(&accspect, s, ACCSPECT_1024, 10, write_to, 0));
  EXPECT_TRUE(accspect_is_active(&accspect));
  for (int i = 0; i < 13; ++i) second();
  ASSERT_EQ(10u, writers[0].got.size());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(R52_SPECT_ACCUMULATED, writers[0].got[i].type);
    EXPECT_EQ((uint32_t)i + 1, writers[0].got[i].spectrum.act_sample);
    EXPECT_EQ(10u, writers[0].got[i].spectrum.total_sample);
  }
  EXPECT_EQ(10, s->cur_time);
  EXPECT_EQ(20, s->spectrum[7]);
  EXPECT_EQ(10000000, s->clock_time);
  EXPECT_EQ(20, s->neutron_total);
  EXPECT_EQ(20480, s->acc_total_cnt);
  EXPECT_FALSE(accspect_is_active(&accspect));
  EXPECT_FALSE(accspect_any_running());
}

TEST_F(AccSpect, BindingTwiceKeepsOneSlotAndThe33rdIsRefused) {
  spectrum_t* first = acc();
  ASSERT_EQ(0, accspect_bind(&accspect, first, ACCSPECT_1024, 5, write_to, 0));
  // The same spectrum bound again takes over its existing slot instead of a second one.
  ASSERT_EQ(0, accspect_bind(&accspect, first, ACCSPECT_1024, 5, write_to, 1));
  second();
  EXPECT_EQ(0u, writers[0].got.size());
  EXPECT_EQ(1u, writers[1].got.size()) << "re-binding moves it to the new writer, once";
  // Starts at 1 because the first spectrum already holds a slot; this fills every slot.
  for (int i = 1; i < ACCSPECT_SLOTS; ++i) EXPECT_EQ(0, accspect_bind(&accspect, acc(), ACCSPECT_256, 5, write_to, 0));
  EXPECT_EQ(-1, accspect_bind(&accspect, acc(), ACCSPECT_256, 5, write_to, 0));
}

TEST_F(AccSpect, OnlyTheMatchingTypeIsAdded) {
  spectrum_t* s256 = acc();
  accspect_bind(&accspect, s256, ACCSPECT_256, 3, write_to, 0);
  second();
  EXPECT_EQ(0, s256->cur_time);
  // Only an add of the bound type advances cur_time.
  accspect_add(&accspect, live.get(), 0, ACCSPECT_256);
  EXPECT_EQ(1, s256->cur_time);
}

// One client's command, as its transport hands it to the dispatcher.
void command(RLK_context_t* ctx, uint16_t code, uint32_t value, bool with_value, int writer) {
  // The frame is rebuilt in place on every call.
  static RLK_frame frame;
  RLK_frame_build(reinterpret_cast<uint8_t*>(&frame), code, reinterpret_cast<const uint8_t*>(&value),
                  with_value ? 4 : 0, 0, 0);
  replies.clear();
  R52_Cmds_Process(ctx, &frame, write_to, writer);
  // Each command must get exactly one reply, coded 1000 above the request, as Link::call expects.
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(code + 1000, replies[0].cmd);
}

// Through the link commands: each client accumulates into its own
// spectra, 8308 stops adding, and a client that leaves is unbound before
// its context can go, so nothing is added or sent for it afterwards.
TEST_F(AccSpect, ClientsAccumulateApartStopAndLeave) {
  static bool registered = false;
  // accspect_register runs at most once per process, even when the test is repeated.
  if (!registered) accspect_register();
  registered = true;
  auto ctx_a = std::make_unique<RLK_context_t>(), ctx_b = std::make_unique<RLK_context_t>();
  command(ctx_a.get(), R52_CMD_CLEAR_ACCUMULATED_SPECTRUM, 0, false, 0);
  command(ctx_a.get(), R52_CMD_START_ACCUMULATED_SPECTRUM, 100, true, 0);
  command(ctx_b.get(), R52_CMD_START_ACCUMULATED_SPECTRUM, 100, true, 1);
  second();
  // The 256-channel second gives each running client its second event.
  accspect_add(&accspect, live.get(), 0, ACCSPECT_256);
  EXPECT_EQ(2u, writers[0].got.size()) << "1024 and 256 channels";
  EXPECT_EQ(2u, writers[1].got.size());
  command(ctx_b.get(), R52_CMD_STOP_ACCUMULATED_SPECTRUM, 0, false, 1);
  second();
  EXPECT_EQ(2u, writers[1].got.size()) << "stopped";
  spectrum_t out;
  // Client B stopped after one second, so its copy still holds that second.
  ASSERT_EQ(0, accspect_client_copy(&accspect, ctx_b.get(), ACCSPECT_1024, &out));
  EXPECT_EQ(1, out.cur_time) << "a stopped accumulation keeps what it has";
  EXPECT_EQ(3u, writers[0].got.size());
  EXPECT_TRUE(accspect_any_running());
  // Unbinding must precede freeing the context so later seconds never reach the freed client.
  client_left(ctx_a.get());
  ctx_a.reset(); // the transport may free or reuse it now
  second();
  second();
  EXPECT_EQ(3u, writers[0].got.size());
  EXPECT_FALSE(accspect_any_running());
  command(ctx_b.get(), R52_CMD_CLEAR_ACCUMULATED_SPECTRUM, 0, false, 1);
  ASSERT_EQ(0, accspect_client_copy(&accspect, ctx_b.get(), ACCSPECT_1024, &out));
  EXPECT_EQ(0, out.cur_time);
  client_left(ctx_b.get());
  // After the client leaves, its spectra are no longer found.
  EXPECT_EQ(-1, accspect_client_copy(&accspect, ctx_b.get(), ACCSPECT_1024, &out));
}

} // namespace
