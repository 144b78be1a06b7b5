// The session and transcript text formats the replay tier rests on: a
// damaged session is refused with the line named, a recorded session reads
// back as written, and a mask hides exactly the bytes it names.
#include "link_session.h"

#include "link/r52_codes.h"
#include "link/rlk_frame.h"

#include <gtest/gtest.h>

namespace {

using namespace link_session;

// Builds a whole, checked frame: the buffer is the payload plus 13 bytes of framing, with status 0
// and the given error.
Bytes frame(uint16_t code, const Bytes& payload, uint8_t error = 0) {
  Bytes f(payload.size() + 13);
  RLK_frame_build(f.data(), code, payload.data(), (uint16_t)payload.size(), 0, error);
  return f;
}

std::string hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

const std::string header = "client: tq70ctl\ndid: status\nrecorded: 2026-12-12\n";

TEST(LinkSession, DamagedSessionsAreRefusedNamingTheLine) {
  Bytes good = frame(R52_CMD_GET_STATUS, {});
  Bytes bad_payload = frame(R52_CMD_SET_EVENT_FILTER, {1, 0, 0, 0});
  // Byte 13 lies past the header, so only the payload check fails; byte 5 lies inside the header,
  // so only the header checksum fails.
  bad_payload[13] ^= 0x40;
  Bytes bad_header = good;
  bad_header[5] ^= 1;
  Bytes two = good;
  // Two empty-payload frames back to back make 26 bytes where the length field says 13.
  two.insert(two.end(), good.begin(), good.end());
  struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"odd hex", header + "frames:\n" + hex(good) + "0\n", "line 5: a frame is an even number"},
      {"not hex", header + "frames:\nzz" + hex(good) + "\n", "line 5: a frame is an even number"},
      {"payload checksum", header + "frames:\n" + hex(bad_payload) + "\n", "payload checksum wrong"},
      {"header checksum", header + "frames:\n" + hex(bad_header) + "\n", "header checksum wrong"},
      {"two frames on a line", header + "frames:\n" + hex(two) + "\n", "length field says 13 bytes, 26"},
      {"cut frame", header + "frames:\n" + hex(good).substr(0, 20) + "\n", "shorter than a frame"},
      {"unknown key", header + "colour: red\nframes:\n" + hex(good) + "\n", "line 4: unknown header key"},
      {"bad mask", header + "mask: 9203 x 2\nframes:\n" + hex(good) + "\n", "line 4: a mask is"},
      {"empty mask", header + "mask: 9203 4 0\nframes:\n" + hex(good) + "\n", "line 4: a mask is"},
      {"no frames line", header, "no \"frames:\" line"},
      {"no frames", header + "frames:\n# nothing\n", "no frames"},
      {"no client", "did: x\nrecorded: y\nframes:\n" + hex(good) + "\n", "names the client"},
  };
  for (const auto& c : cases) {
    session_t s;
    std::string error;
    // Each expected message is only a fragment, matched anywhere in the error text.
    EXPECT_FALSE(parse_session(c.text, &s, &error)) << c.what;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.what << ": " << error;
  }
}

TEST(LinkSession, ARecordedSessionReadsBackAsWritten) {
  session_t s;
  s.client = "tq70ctl 0.4.0";
  s.did = "set assay_time 900";
  s.recorded = "2026-12-12 19:00:00 UTC, through link_recorder";
  // A reply code, GET_TIME plus 1000, which must read back as 9002.
  s.masks = {{R52_CMD_GET_TIME + 1000, 20, 4, "second: the clock runs on"}};
  s.connections = {{frame(R52_CMD_GET_SERIAL, {}), frame(R52_CMD_SET_EVENT_FILTER, {1, 0, 0, 0})},
                   {frame(R52_CMD_GET_STATUS, {})}};
  std::string text = format_session(s);
  // Each frame is written with its code number and name in a trailing comment, which parsing has
  // to skip.
  EXPECT_NE(std::string::npos, text.find("  # 8016 set_event_filter\n")) << text;
  session_t back;
  std::string error;
  ASSERT_TRUE(parse_session(text, &back, &error)) << error;
  EXPECT_EQ(s.client, back.client);
  EXPECT_EQ(s.did, back.did);
  EXPECT_EQ(s.recorded, back.recorded);
  ASSERT_EQ(1u, back.masks.size());
  EXPECT_EQ(9002, back.masks[0].code);
  EXPECT_EQ(20, back.masks[0].offset);
  EXPECT_EQ(4, back.masks[0].length);
  EXPECT_EQ("second: the clock runs on", back.masks[0].why);
  // Equal connections show that both the split into connections and every frame's bytes survive
  // the round trip.
  EXPECT_EQ(s.connections, back.connections);
}

// A transcript of one request answered by a 40-byte reply.
std::string transcript(const session_t& s, const Bytes& reply_payload, bool event = false) {
  std::vector<std::vector<exchange_t>> runs(1);
  // One connection with one request; a reply is marked delivered and an event is not, with code
  // 9002 or 10012.
  runs[0].push_back({frame(R52_CMD_GET_TIME, {}), {{frame(event ? 10012 : 9002, reply_payload), event, !event}}});
  return format_transcript(s, runs);
}

TEST(LinkSession, AMaskHidesExactlyTheBytesItNames) {
  session_t s;
  s.masks = {{9002, 20, 4, "second"}};
  // Rows of zeros after the first two collapse to "*" in the dump; a byte
  // changed inside them must still show.
  Bytes reply(80, 0);
  // Bytes 0 to 31 hold 1 to 32; the remaining 48 bytes are zero.
  for (size_t i = 0; i < 32; ++i) reply[i] = (uint8_t)(i + 1);
  const std::string base = transcript(s, reply);
  EXPECT_NE(std::string::npos, base.find("< 9002 reply get_time, error 0, status 0, 80 bytes")) << base;
  EXPECT_NE(std::string::npos, base.find(" .. .. .. ..")) << base;
  EXPECT_NE(std::string::npos, base.find("\n  *\n")) << base;
  // Flips the top bit of each byte in turn: only bytes 20 to 23, the masked span, leave the
  // transcript unchanged, and this includes bytes inside the collapsed rows of zeros.
  for (size_t i = 0; i < reply.size(); ++i) {
    Bytes changed = reply;
    changed[i] ^= 0x80;
    bool inside = i >= 20 && i < 24;
    EXPECT_EQ(inside, transcript(s, changed) == base) << "byte " << i;
  }
  // The mask names a code: the same bytes of an event still count.
  Bytes other = reply;
  other[21] ^= 1;
  // The event carries code 10012, not the mask's 9002, so byte 21 is shown and the two transcripts
  // differ.
  EXPECT_NE(transcript(s, reply, true), transcript(s, other, true));
}

} // namespace
