// The dispatcher, the broadcast registry and bulk transfer, in process.
#include "comm/broadcast.h"
#include "comm/r52_bulk.h"
#include "comm/r52_cmds.h"
#include "comm/r52_events.h"
#include "etc/params.h"
#include "main/startup.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Every frame the dispatcher writes back, whole and in order; cleared in each SetUp.
std::vector<Bytes> replies;

// Write callback handed to the dispatcher; keeps a copy of each frame and reports success.
int capture(const uint8_t* d, int len, int) {
  replies.emplace_back(d, d + len);
  return 0;
}

// A fresh context per test, so the event filter and transfer buffers start empty, and params are
// reset to defaults.
class Dispatch : public ::testing::Test {
protected:
  std::unique_ptr<RLK_context_t> ctx{new RLK_context_t()};
  void SetUp() override {
    replies.clear();
    params_init(&params);
    // The command set as start-up connects it.
    static const bool registered = (startup_register_commands(), true);
    (void)registered;
  }
  // Runs one request through the parser into the dispatcher.
  void request(uint16_t cmd, const void* p, size_t n) {
    // Twelve header bytes, the payload and one checksum byte.
    Bytes f(n + 13);
    RLK_frame_build(f.data(), cmd, static_cast<const uint8_t*>(p), (uint16_t)n, 0, 0);
    // Replies reach capture within this call, so a test reads them right after.
    cb_comm_data_event(f.data(), (int)f.size(), ctx.get(), capture, 0);
  }
  template <typename T> void request(uint16_t cmd, const T& v) { request(cmd, &v, sizeof v); }
  Bytes payload(size_t i = 0) const {
    const Bytes& f = replies.at(i);
    // Drops the 12-byte header and the trailing checksum.
    return Bytes(f.begin() + 12, f.end() - 1);
  }
  // The command code is little-endian in bytes 4 and 5; the error byte sits at 10.
  uint16_t code(size_t i = 0) const { return (uint16_t)(replies.at(i)[4] | replies.at(i)[5] << 8); }
  uint8_t error(size_t i = 0) const { return replies.at(i)[10]; }
};

TEST_F(Dispatch, EveryShortPayloadIsIgnoredWithoutAReply) {
  // Each handler that reads a record, given one byte less than it reads.
  struct {
    uint16_t code;
    size_t need;
  } cases[] = {{R52_CMD_SET_TIME, 24},      {R52_CMD_SET_EVENT_FILTER, 4},
               {R52_CMD_SET_INHIBITION, 4}, {R52_CMD_EMULATE_KEY, 4},
               {R52_CMD_SET_SERIAL, 8},     {R52_CMD_SET_PARAMS, sizeof(R52_params)},
               {R52_CMD_SET_STATUS, 346},   {R52_CMD_SET_LEDS, 4},
               {R52_CMD_RECORD_SURVEY, 4},  {R52_CMD_TX_BUFF_INFO, 4},
               {R52_CMD_TX_BUFF_PREPARE, 68}, {R52_CMD_TX_BUFF_GET, 12}};
  // Each handler gets one byte less than it reads, then no bytes, and must neither reply nor act.
  for (auto& c : cases) {
    // The payload sits at the very end of a heap block, so AddressSanitizer
    // sees any read past it.
    std::unique_ptr<uint8_t[]> p(new uint8_t[c.need - 1]());
    request(c.code, p.get(), c.need - 1);
    EXPECT_TRUE(replies.empty()) << c.code;
    request(c.code, p.get(), 0);
    EXPECT_TRUE(replies.empty()) << c.code;
  }
  // The serial is unchanged, so the short SET_SERIAL wrote nothing; 9 bytes take its terminator
  // too.
  char before[9];
  memcpy(before, params.secret.serial, 9);
  EXPECT_STREQ("CXXXXXXX", before);
}

TEST_F(Dispatch, LongerPayloadsAreAccepted) {
  uint8_t p[8] = {1, 0, 0, 0, 9, 9, 9, 9};
  // Eight bytes where four are read; the filter takes the first four, little-endian 1.
  request(R52_CMD_SET_EVENT_FILTER, p);
  ASSERT_EQ(1u, replies.size());
  // The reply code is the request's 8016 plus 1000.
  EXPECT_EQ(9016, code());
  EXPECT_EQ(1, ctx->event_filter);
}

TEST_F(Dispatch, GuiVersionTakesOnlyTheBytesReceived) {
  // Two bytes without a terminator read back as "ab".
  request(R52_CMD_SET_GUI_SERIAL, "ab", 2);
  request(R52_CMD_GET_VERSIONS, nullptr, 0);
  R52_versions v;
  memcpy(&v, payload(1).data(), sizeof v);
  EXPECT_STREQ("ab", v.gui);
  Bytes long_text(40, 'x');
  request(R52_CMD_SET_GUI_SERIAL, long_text.data(), long_text.size());
  request(R52_CMD_GET_VERSIONS, nullptr, 0);
  memcpy(&v, payload(3).data(), sizeof v);
  // Forty bytes are cut to 31 characters, leaving room for the terminator.
  EXPECT_EQ(31u, strlen(v.gui));
}

TEST_F(Dispatch, RegisteredHandlerConnectsACommand) {
  request(8999, nullptr, 0);
  EXPECT_TRUE(replies.empty());
  // Once registered, 8499 is dispatched to the lambda and its reply goes out as 9499 with the
  // lambda's payload.
  ASSERT_EQ(0, R52_Cmds_Register(8499, [](const R52_request_t* r) { R52_Reply(r, "ok", 2, 0, 7); }, 0));
  request(8499, nullptr, 0);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(9499, code());
  EXPECT_EQ(Bytes({'o', 'k'}), payload());
  // Registering 9001 with a null handler returns -1.
  EXPECT_EQ(-1, R52_Cmds_Register(9001, nullptr, 0));
}

TEST_F(Dispatch, BulkGetNeverReadsOutsideTheBuffer) {
  R52_tx_buff_prepare_req prep{};
  prep.type = R52_TXB_TEST_PATTERN;
  request(R52_CMD_TX_BUFF_PREPARE, prep);
  // With args[0] left at 0, the test pattern fills buffer 0 with 5000 bytes.
  EXPECT_EQ(5000u, ctx->tx_buffer_size[0]);
  EXPECT_EQ(ctx->tx_buffer1, ctx->tx_buffer_ptr);
  // Position 4999 leaves 1 byte and 5000 none; the rest are refused: past the end, both fields at
  // the 32-bit maximum, chunk 8171 over 8170, buffers 2 and 0xFFFFFFFF, and a zero chunk.
  struct {
    uint32_t pos, chunk, index, expect;
  } cases[] = {{0, 8170, 0, 5000}, {4999, 8170, 0, 1}, {5000, 8170, 0, 0}, {5001, 1, 0, 0},
               {0xFFFFFFFF, 0xFFFFFFFF, 0, 0}, {0, 8171, 0, 0}, {0, 10, 2, 0}, {0, 10, 0xFFFFFFFF, 0},
               {100, 0, 0, 0}};
  for (auto& c : cases) {
    replies.clear();
    R52_tx_buff_get_req g = {c.pos, c.chunk, c.index};
    request(R52_CMD_TX_BUFF_GET, g);
    Bytes p = payload();
    uint32_t len;
    memcpy(&len, p.data(), 4);
    EXPECT_EQ(c.expect, len) << c.pos << " " << c.chunk << " " << c.index;
    // Every reply, refused or not, is 8 bytes plus the returned length.
    EXPECT_EQ(8 + len, p.size());
  }
}

TEST_F(Dispatch, BulkPrepareIntoABadBufferIsRefused) {
  R52_tx_buff_prepare_req prep{};
  prep.type = R52_TXB_TEST_PATTERN;
  prep.args[0] = 2;
  // Buffer 2 does not exist: error 1, and neither buffer gets a size.
  request(R52_CMD_TX_BUFF_PREPARE, prep);
  EXPECT_EQ(1, error());
  EXPECT_EQ(0u, ctx->tx_buffer_size[0] + ctx->tx_buffer_size[1]);
}

TEST_F(Dispatch, RegisteredPrepareTypeFillsTheBuffer) {
  // The registry takes no context, so it is shared by the whole process; the callback fills one
  // entry.
  ASSERT_EQ(0, R52_tx_register(R52_TXB_CALIB_LOG,
                               [](const R52_tx_buff_prepare_req*, uint8_t* buf, uint32_t* size,
                                  uint32_t* count) {
                                 memset(buf, 0xAB, sizeof(R52_calib_entry));
                                 *size = sizeof(R52_calib_entry);
                                 *count = 1;
                                 return 0;
                               }));
  R52_tx_buff_prepare_req prep{};
  prep.type = R52_TXB_CALIB_LOG;
  prep.args[0] = 1;
  request(R52_CMD_TX_BUFF_PREPARE, prep);
  EXPECT_EQ(0, error());
  // args[0] 1 puts the result in buffer 1, recorded as 282 bytes.
  EXPECT_EQ(282u, ctx->tx_buffer_size[1]);
  EXPECT_EQ(-1, R52_tx_register(12, nullptr));
  // Registers a null callback for CALIB_LOG so the lambda does not stay in the shared table for
  // later tests.
  R52_tx_register(R52_TXB_CALIB_LOG, nullptr);
}

// Args passed to the writers, in call order; writer_b adds 100 so the two can be told apart.
std::vector<int> seen;
int writer_a(const uint8_t*, int, comm_broadcast_filter_t, int arg) {
  seen.push_back(arg);
  return 0;
}
int writer_b(const uint8_t*, int, comm_broadcast_filter_t, int arg) {
  seen.push_back(100 + arg);
  return 0;
}

TEST(Broadcast, RegistryAndFilter) {
  broadcast_init(R52_Broadcast_Filter);
  broadcast_add(writer_a, 1); // slot 9
  broadcast_add(writer_b, 2); // slot 8: called first
  seen.clear();
  // The alarm event reaches writer_b in slot 8 before writer_a in slot 9.
  R52_Send_Alarm_Event(3, broadcast_write, 0);
  EXPECT_EQ((std::vector<int>{102, 1}), seen);
  broadcast_remove(writer_a);
  seen.clear();
  broadcast_write(nullptr, 0, 0);
  EXPECT_EQ((std::vector<int>{102}), seen);
  for (int i = 0; i < 12; ++i) broadcast_add(writer_a, i); // the extra two do nothing
  // broadcast_init empties the registry, so the write after it reaches no writer.
  broadcast_init(R52_Broadcast_Filter);
  seen.clear();
  broadcast_write(nullptr, 0, 0);
  EXPECT_TRUE(seen.empty());

  std::unique_ptr<RLK_context_t> c(new RLK_context_t());
  uint8_t f[13];
  RLK_frame_build(f, 10007, nullptr, 0, 0, 0);
  // A 13-byte frame with code 10007: filter 0 lets nothing through, the top bit set lets it
  // through.
  c->event_filter = 0;
  EXPECT_EQ(0, R52_Broadcast_Filter(c.get(), f, 13));
  c->event_filter = (int)0x80000000;
  EXPECT_EQ(1, R52_Broadcast_Filter(c.get(), f, 13));
  // A length of 12 is refused even with that bit set, and so is code 0.
  EXPECT_EQ(0, R52_Broadcast_Filter(c.get(), f, 12));
  RLK_frame_build(f, 0, nullptr, 0, 0, 0);
  EXPECT_EQ(0, R52_Broadcast_Filter(c.get(), f, 13));
}

} // namespace
