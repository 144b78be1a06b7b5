// The frame sender and the stream parser.
#include "link/r52_wire.h"
#include "link/rlk_frame.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One delivered frame: its header fields and a copy of its payload.
struct Got {
  uint16_t cmd, status;
  uint8_t error;
  Bytes payload;
};

// The delivery callback gets no user pointer, so it appends through this global, which
// Parser::SetUp points at the fixture's vector.
std::vector<Got>* sink;

int collect(RLK_context_t*, RLK_frame* f, comm_write_data_t, int) {
  // RLK_payload_len leaves out the checksum byte that lendata counts, so three payload bytes give
  // three.
  int n = RLK_payload_len(f);
  sink->push_back({f->hdr.cmd, f->hdr.status, f->hdr.error, Bytes(f->data, f->data + n)});
  return 0;
}

Bytes* written;
// assign replaces the vector, so frame() holds a whole frame only if RLK_send_command writes it in
// one call, which these tests rely on.
int capture(const uint8_t* d, int len, int) {
  written->assign(d, d + len);
  return 0;
}

Bytes frame(uint16_t cmd, const Bytes& payload, uint16_t status = 0, uint8_t error = 0) {
  Bytes out;
  written = &out;
  EXPECT_EQ(0, RLK_send_command(cmd, payload.data(), (uint16_t)payload.size(), status, error,
                                capture, 0));
  return out;
}

class Parser : public ::testing::Test {
protected:
  // A fresh context per test, so no partial frame carries over.
  std::unique_ptr<RLK_context_t> ctx{new RLK_context_t()};
  std::vector<Got> got;
  void SetUp() override { sink = &got; }
  // Returns RLK_process_data's result, which the tests expect to be the number of frames
  // delivered.
  int feed(const Bytes& b) {
    return RLK_process_data(b.data(), (int)b.size(), ctx.get(), collect, nullptr, 0);
  }
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Frame, EmptyRequestIsThirteenBytes) {
  Bytes f = frame(8203, {});
  ASSERT_EQ(13u, f.size());
  // 8203 is 0x200B, low byte first; lendata is 1 for an empty payload because the length counts
  // the payload checksum byte.
  EXPECT_EQ(Bytes({'B', 'R', 'N', 'O', 0x0b, 0x20, 1, 0, 0, 0, 0}), Bytes(f.begin(), f.begin() + 11));
  uint8_t x = 0;
  // Byte 11 makes the XOR of all twelve header bytes 0.
  for (int i = 0; i < 12; ++i) x ^= f[i];
  EXPECT_EQ(0, x);
  // The checksum of an empty payload is 0.
  EXPECT_EQ(0, f[12]);
}

TEST(Frame, HeaderFieldsAndPayloadChecksum) {
  Bytes f = frame(9001, {1, 2, 4}, 0x1234, 7);
  // Three payload bytes give 12 + 3 + 1 = 16 bytes, with lendata 4.
  ASSERT_EQ(16u, f.size());
  RLK_command h;
  memcpy(&h, f.data(), 12);
  EXPECT_EQ(9001, h.cmd);
  EXPECT_EQ(4, h.lendata);
  EXPECT_EQ(0x1234, h.status);
  EXPECT_EQ(7, h.error);
  EXPECT_EQ(1 ^ 2 ^ 4, f[15]);
}

TEST(Frame, PayloadAboveTheReceiveBufferIsRefused) {
  Bytes big(RLK_MAX_PAYLOAD + 1);
  Bytes out;
  written = &out;
  // One byte over the maximum returns -1 and writes nothing.
  EXPECT_EQ(-1, RLK_send_command(1, big.data(), (uint16_t)big.size(), 0, 0, capture, 0));
  EXPECT_TRUE(out.empty());
}

TEST_F(Parser, DeliversOneFrame) {
  EXPECT_EQ(1, feed(frame(8001, {9, 8, 7}, 5, 1)));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(8001, got[0].cmd);
  EXPECT_EQ(5, got[0].status);
  EXPECT_EQ(1, got[0].error);
  EXPECT_EQ(Bytes({9, 8, 7}), got[0].payload);
}

TEST_F(Parser, SecondBIsConsumedAsTheMismatch) {
  Bytes f = frame(8002, {1, 2});
  // The parser, having seen 'B', takes the frame's own 'B' as the byte that failed to be 'R', so
  // the frame's sync is lost.
  feed(cat({{'B'}, f}));
  EXPECT_TRUE(got.empty());
  feed(f); // the stream recovers at the next sync
  EXPECT_EQ(1u, got.size());
}

TEST_F(Parser, OneByteAtATimeDeliversOnce) {
  Bytes f = frame(8412, Bytes(300, 0x5a));
  for (uint8_t b : f) feed({b});
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Bytes(300, 0x5a), got[0].payload);
}

TEST_F(Parser, EverySplitPointDeliversOnce) {
  Bytes f = frame(8201, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  // cut runs from 0 to the full length, so an empty first or second feed is included.
  for (size_t cut = 0; cut <= f.size(); ++cut) {
    got.clear();
    feed(Bytes(f.begin(), f.begin() + cut));
    feed(Bytes(f.begin() + cut, f.end()));
    EXPECT_EQ(1u, got.size()) << cut;
  }
}

TEST_F(Parser, TwoFramesInOneReadInOrder) {
  EXPECT_EQ(2, feed(cat({frame(8001, {}), frame(8002, {3})})));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(8001, got[0].cmd);
  EXPECT_EQ(8002, got[1].cmd);
}

TEST_F(Parser, ResetWithoutDataDropsThePartialFrame) {
  Bytes f = frame(8001, {1, 2, 3});
  // 14 of 16 bytes, then a reset; the last two bytes alone hold no sync.
  feed(Bytes(f.begin(), f.begin() + 14));
  RLK_process_data(nullptr, 0, ctx.get(), collect, nullptr, 0);
  feed(Bytes(f.begin() + 14, f.end()));
  EXPECT_TRUE(got.empty());
  feed(f);
  EXPECT_EQ(1u, got.size());
}

// A header with a valid checksum and any length.
Bytes header(uint16_t cmd, uint16_t lendata) {
  Bytes h = {'B', 'R', 'N', 'O', (uint8_t)cmd, (uint8_t)(cmd >> 8), (uint8_t)lendata,
             (uint8_t)(lendata >> 8), 0, 0, 0, 0};
  // Byte 11 makes the XOR of the twelve bytes 0; no payload follows.
  for (int i = 0; i < 11; ++i) h[11] ^= h[i];
  return h;
}

Bytes with_byte_flipped(Bytes f, size_t at, uint8_t bits) {
  f[at] ^= bits;
  return f;
}

// Bytes that must not be taken for a frame, and the frame after them that
// must still arrive.
struct Corruption {
  const char* name;
  // A plain function pointer; the captureless lambdas below convert to it.
  Bytes (*bad)();
};

class CorruptStream : public Parser, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptStream, IsDroppedAndTheNextFrameArrives) {
  feed(cat({GetParam().bad(), frame(8002, {4})}));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(8002, got[0].cmd);
  EXPECT_EQ(Bytes({4}), got[0].payload);
}

// Each case is followed by frame 8002 with payload {4}, which must arrive alone: garbage holding a
// broken start, a flipped header checksum, a flipped payload byte, a length of 0 that cannot hold
// even the checksum byte, and a length two above the maximum payload.
INSTANTIATE_TEST_SUITE_P(
    Parser, CorruptStream,
    ::testing::Values(
        Corruption{"GarbageBeforeSync", [] { return Bytes{0, 'x', 'B', 'R', 0xff, 'N', 'O'}; }},
        Corruption{"BadHeaderChecksum", [] { return with_byte_flipped(frame(8001, {1, 2, 3}), 11, 0x40); }},
        Corruption{"BadPayloadChecksum", [] { return with_byte_flipped(frame(8001, {1, 2, 3}), 13, 1); }},
        Corruption{"LengthZero", [] { return header(8001, 0); }},
        // 65523 payload bytes + checksum would run one byte past the buffer.
        Corruption{"LengthBeyondTheBuffer",
                   [] { return cat({header(8001, RLK_MAX_PAYLOAD + 2), Bytes(RLK_MAX_PAYLOAD + 2, 0)}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Parser, LargestPayloadFits) {
  Bytes p(RLK_MAX_PAYLOAD);
  // i*7 modulo 256 changes from byte to byte, so a lost or shifted byte changes the payload.
  for (size_t i = 0; i < p.size(); ++i) p[i] = (uint8_t)(i * 7);
  feed(frame(8352, p));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(p, got[0].payload);
}

// A frame is handed over before the next byte is looked at: a handler that
// resets the parser drops only what follows its own frame.
int reset_in_handler(RLK_context_t* c, RLK_frame* f, comm_write_data_t, int) {
  sink->push_back({f->hdr.cmd, 0, 0, {}});
  // Reset with no data, so no callback is needed.
  RLK_process_data(nullptr, 0, c, nullptr, nullptr, 0);
  return 0;
}

TEST_F(Parser, DeliveryHappensInTheFeedingCall) {
  Bytes two = cat({frame(8001, {}), frame(8002, {})});
  RLK_process_data(two.data(), (int)two.size(), ctx.get(), reset_in_handler, nullptr, 0);
  // Both frames arrive: the reset inside delivery drops parser state only, and the second frame,
  // later in the same buffer, is still parsed and delivered.
  EXPECT_EQ(2u, got.size());
}

TEST_F(Parser, RandomStreamsWithEmbeddedFramesNeverCrashAndFindTheFrames) {
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    got.clear();
    // Up to 199 noise bytes and up to 99 payload bytes each round.
    Bytes noise(rng() % 200);
    for (auto& b : noise) b = (uint8_t)rng();
    Bytes p(rng() % 100);
    for (auto& b : p) b = (uint8_t)rng();
    // A frame after noise is found unless the noise leaves a partial header
    // that swallows it; a reset between them always makes it found.
    feed(noise);
    RLK_process_data(nullptr, 0, ctx.get(), collect, nullptr, 0);
    // Counting from after the noise means a frame the noise happens to hold does not fail the
    // check.
    size_t before = got.size();
    feed(frame(8203, p));
    ASSERT_EQ(before + 1, got.size());
    EXPECT_EQ(p, got.back().payload);
  }
}

TEST(Wire, CopyTextCutsAndTerminates) {
  char f[8];
  memset(f, 'x', sizeof f);
  R52_copy_text(f, sizeof f, "ABCDEFGHIJ");
  // Eight bytes hold seven characters and the terminator.
  EXPECT_STREQ("ABCDEFG", f);
  R52_copy_text(f, sizeof f, "ab");
  // A short source fills the rest of the field with zeros.
  EXPECT_EQ(0, memcmp(f, "ab\0\0\0\0\0\0", 8));
  R52_copy_text(f, sizeof f, nullptr);
  // A null source gives an empty string.
  EXPECT_EQ(0, f[0]);
}

TEST(Wire, StatusRecordIsLittleEndianOnTheWire) {
  R52_status_data s{};
  s.system_status = 0x0102;
  s.dose_calib_status = 0x04030201;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
  // system_status takes the first two bytes, low byte first.
  EXPECT_EQ(0x02, b[0]);
  EXPECT_EQ(0x01, b[1]);
  // dose_calib_status takes bytes 342 to 345, the last four of the 346 bytes SET_STATUS reads.
  EXPECT_EQ(0x01, b[342]);
  EXPECT_EQ(0x04, b[345]);
}

} // namespace
