// A real corvid in a sandbox root, talked to over real sockets and a
// pseudo-terminal.
#include "packed_value.h"
#include "corvid_daemon.h"
#include "link_client.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace link_test;

// Each test gets its own Corvid, started in SetUp; a failed start stops the test and shows the
// daemon's output. Tests reach the daemon only through Link objects made by client().
class LinkProcess : public ::testing::Test {
protected:
  Corvid d;
  void SetUp() override { ASSERT_TRUE(d.start()) << d.output(); }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
  // returning void; on a failed connect the Link is still returned, and the test's later calls on
  // it fail.
  std::unique_ptr<Link> client() {
    auto l = std::make_unique<Link>();
    EXPECT_TRUE(l->connect_tcp(d.port));
    return l;
  }
};

TEST_F(LinkProcess, VersionsSerialTimeAndGuiVersion) {
  auto c = client();
  auto v = c->call(R52_CMD_GET_VERSIONS);
  ASSERT_TRUE(v);
  EXPECT_EQ(0, v->error);
  EXPECT_STREQ("0.4.0", v->as<R52_versions>().corvid);

  auto s = c->call(R52_CMD_GET_SERIAL);
  ASSERT_TRUE(s);
  // The whole payload is compared, so the serial reply is exactly these eight bytes, with no
  // terminator after them.
  EXPECT_EQ("CXXXXXXX", std::string(s->payload.begin(), s->payload.end()));

  // The GUI sends 8 bytes; only those are taken.
  char gui[8] = {'g', 'u', 'i', '-', '1', '.', '2', '3'};
  // The array has no terminating zero; the versions reply still reads back as a C string, so the
  // daemon ends the text itself.
  ASSERT_TRUE(c->call(R52_CMD_SET_GUI_SERIAL, gui));
  EXPECT_STREQ("gui-1.23", c->call(R52_CMD_GET_VERSIONS)->as<R52_versions>().gui);

  auto t = c->call(R52_CMD_GET_TIME);
  ASSERT_TRUE(t);
  R52_date_time dt = t->as<R52_date_time>();
  // The test's own clock is read after the daemon's, in UTC; only the year is compared exactly,
  // while month and hour are only checked for range.
  time_t now = time(nullptr);
  tm u;
  gmtime_r(&now, &u);
  EXPECT_EQ((uint32_t)u.tm_year + 1900, val(dt.year));
  EXPECT_GE(dt.month, 1u);
  EXPECT_LE(dt.hour, 23u);
}

TEST_F(LinkProcess, SetTimeKeepsMarkedFieldsAndRefusesInvalidOnes) {
  auto c = client();
  // Fields run year, month, day, hour, minute and a sixth; the hour is 0xFFFFFFFF, which the
  // daemon treats as a field to keep.
  R52_date_time req = {2031, 5, 17, 0xFFFFFFFFu, 42, 7};
  auto before = c->call(R52_CMD_GET_TIME)->as<R52_date_time>();
  auto r = c->call(R52_CMD_SET_TIME, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->error);
  auto after = c->call(R52_CMD_GET_TIME)->as<R52_date_time>();
  EXPECT_EQ(2031u, val(after.year));
  EXPECT_EQ(5u, val(after.month));
  EXPECT_EQ(17u, val(after.day));
  EXPECT_EQ(42u, val(after.minute));
  // The hour was kept (it may have rolled over since).
  EXPECT_TRUE(after.hour == before.hour || after.hour == (before.hour + 1) % 24);

  // Month 13, 30 February, hour 24 and the year 1960 are each refused with error 1.
  for (R52_date_time bad : {R52_date_time{2031, 13, 1, 0, 0, 0}, R52_date_time{2031, 2, 30, 0, 0, 0},
                            R52_date_time{2031, 1, 1, 24, 0, 0}, R52_date_time{1960, 1, 1, 0, 0, 0}}) {
    auto e = c->call(R52_CMD_SET_TIME, bad);
    ASSERT_TRUE(e);
    EXPECT_EQ(1, e->error) << bad.month << "/" << bad.day << " " << bad.hour;
  }
  // The refusals left the date set just before in place.
  EXPECT_EQ(2031u, val(c->call(R52_CMD_GET_TIME)->as<R52_date_time>().year));

  // A clock device that refuses the request is reported, and closed.
  write_file(d.root.file("dev/rtc0"), "not a clock");
  // With the sandbox's dev/rtc0 now a plain text file, the same valid request fails with error 3
  // rather than 1.
  auto e = c->call(R52_CMD_SET_TIME, req);
  ASSERT_TRUE(e);
  EXPECT_EQ(3, e->error);
}

TEST_F(LinkProcess, EventFilterInhibitionLedsSurveyAndReplyOnlyCommands) {
  auto c = client();
  // A new client's event filter starts at 0; the high bit set next reads back unchanged, so the
  // filter is stored as given.
  EXPECT_EQ(0u, val(c->call(R52_CMD_GET_EVENT_FILTER)->as<R52_event_filter>().filter));
  ASSERT_TRUE(c->call(R52_CMD_SET_EVENT_FILTER, uint32_t(0x80000000)));
  EXPECT_EQ(0x80000000u, val(c->call(R52_CMD_GET_EVENT_FILTER)->as<R52_event_filter>().filter));

  R52_inhibition inh = {1, 2};
  ASSERT_TRUE(c->call(R52_CMD_SET_INHIBITION, inh));
  auto got = c->call(R52_CMD_GET_INHIBITION)->as<R52_inhibition>();
  EXPECT_EQ(1, val(got.mixer));
  EXPECT_EQ(2, val(got.alarm));

  ASSERT_TRUE(c->call(R52_CMD_SET_LEDS, uint32_t(0xFFFF)));
  // These commands are answered with an empty payload, even after the LEDs were set.
  for (uint16_t code : {R52_CMD_GET_LEDS, R52_CMD_WELCOME, R52_CMD_STOP_ACCUMULATED_SPECTRUM}) {
    auto r = c->call(code);
    ASSERT_TRUE(r) << code;
    EXPECT_TRUE(r->payload.empty());
  }
  uint8_t adc[8] = {};
  EXPECT_TRUE(c->call(R52_CMD_SET_ADC_PARAM, adc));

  ASSERT_TRUE(c->call(R52_CMD_RECORD_SURVEY, uint32_t(1)));
  // The survey flag set by RECORD_SURVEY shows in the status record.
  EXPECT_EQ(1u, val(c->call(R52_CMD_GET_STATUS)->as<R52_status_data>().record_survey));
  EXPECT_EQ(0u, c->call(R52_CMD_GET_GPS_POWER)->as<uint32_t>());
}

TEST_F(LinkProcess, EmulatedKeyRepliesFirstThenReachesClientsWithEventsOn) {
  auto a = client(), b = client();
  // Only a has events on; b's call merely proves it is connected, with its filter left at 0.
  ASSERT_TRUE(a->call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  ASSERT_TRUE(b->call(R52_CMD_GET_EVENT_FILTER)); // b keeps its filter at 0
  // Sent without waiting, so collect gathers the reply and the keyboard event together and their
  // order can be compared; a reply carries the request's code plus 1000.
  a->send(R52_CMD_EMULATE_KEY, uint32_t(105));
  auto frames = a->collect(milliseconds(400));
  int reply_at = -1, key_at = -1;
  for (int i = 0; i < (int)frames.size(); ++i) {
    if (frames[i].cmd == R52_CMD_EMULATE_KEY + 1000 && reply_at < 0) reply_at = i;
    if (frames[i].cmd == R52_EVT_KEYBOARD && key_at < 0) key_at = i;
  }
  ASSERT_GE(reply_at, 0);
  ASSERT_GE(key_at, 0);
  EXPECT_LT(reply_at, key_at);
  EXPECT_EQ(105u, val(frames[key_at].as<R52_keyboard_data>().key));
  // b's filter is 0, so the key event never reaches it.
  EXPECT_EQ(0, b->count(R52_EVT_KEYBOARD, milliseconds(300)));
}

TEST_F(LinkProcess, UnknownCodesAndShortPayloadsGetNoReply) {
  auto c = client();
  // Neither 8999 nor GET_MODEL_REV has a handler; both are logged as unknown with the code in hex,
  // so 8999 appears as 0x2327.
  c->send(8999);
  c->send(R52_CMD_GET_MODEL_REV);
  // Two bytes where four are read: ignored, never read past the payload.
  uint16_t half = 1;
  c->send(R52_CMD_SET_EVENT_FILTER, half);
  R52_date_time dt{};
  // Ten bytes of a time record the handler reads as 24: no reply, and the daemon keeps serving.
  c->write_bytes(build(R52_CMD_SET_TIME, &dt, 10));
  // The first wait of 300 ms gives all four frames time to be handled; the later, shorter waits
  // only check replies that would have arrived by then.
  EXPECT_FALSE(c->wait(8999 + 1000, milliseconds(300)));
  EXPECT_FALSE(c->wait(R52_CMD_SET_EVENT_FILTER + 1000, milliseconds(100)));
  EXPECT_FALSE(c->wait(R52_CMD_SET_TIME + 1000, milliseconds(100)));
  EXPECT_TRUE(d.wait_for_error("Unknown command:2327"));
  EXPECT_TRUE(d.wait_for_error("Unknown command:1f48"));
  // This line gives the code in decimal: 8016 is SET_EVENT_FILTER, whose reply comes back as 9016.
  EXPECT_TRUE(d.wait_for_error("Command 8016 ignored: payload of 2 bytes, 4 expected"));
  // The two-byte request left the filter at 0.
  EXPECT_EQ(0u, val(c->call(R52_CMD_GET_EVENT_FILTER)->as<R52_event_filter>().filter));
}

TEST_F(LinkProcess, DisplaySetUpWithoutADisplayIsAnsweredAndNoError) {
  auto c = client();
  // Both a re-initialising (1) and a plain (0) set-up request are answered with error 0 and at
  // most one payload byte.
  for (uint32_t reinit : {1u, 0u}) {
    auto r = c->call(R52_CMD_SETUP_DISPLAY, reinit);
    ASSERT_TRUE(r) << "no reply to " << reinit;
    EXPECT_EQ(0, r->error);
    EXPECT_TRUE(r->payload.size() <= 1);
  }
  EXPECT_TRUE(d.wait_for_output("Display set-up: no display controller here, nothing to set up.\n"));
  // Gives the daemon's error output time to arrive before checking that neither an unknown-command
  // line nor any line mentioning the display was written.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(std::string::npos, d.errors().find("Unknown command:1f5f"));
  EXPECT_EQ(std::string::npos, d.errors().find("Display"));
}

TEST_F(LinkProcess, ParametersSetReadBackAndSaved) {
  auto c = client();
  R52_params p = c->call(R52_CMD_GET_PARAMS)->as<R52_params>();
  // Defaults of a fresh sandbox: assay_time 300, bg_acquire_len 10 and the passphrase "wq58".
  EXPECT_EQ(300u, val(p.assay_time));
  EXPECT_EQ(10, val(p.bg_acquire_len));
  EXPECT_STREQ("wq58", p.manual_mode_passphrase);
  p.assay_time = 777;
  p.dose_units = 2;
  p.bg_acquire_len = 42;
  p.audio_volume = 5;
  p.dose_rate_alarm_threshold_l3 = 12.5f;
  p.neut_max_neg_tail3 = 99;
  p.ident_time = 1234; // not taken
  // R52_copy_text cuts the text to the field and zero-terminates it.
  R52_copy_text(p.manual_mode_passphrase, sizeof p.manual_mode_passphrase, "secret9");
  auto r = c->call(R52_CMD_SET_PARAMS, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->error);
  R52_params q = c->call(R52_CMD_GET_PARAMS)->as<R52_params>();
  EXPECT_EQ(777u, val(q.assay_time));
  EXPECT_EQ(2, val(q.dose_units));
  EXPECT_EQ(42, val(q.bg_acquire_len));
  EXPECT_EQ(5, val(q.audio_volume));
  EXPECT_FLOAT_EQ(12.5f, val(q.dose_rate_alarm_threshold_l3));
  EXPECT_EQ(99u, val(q.neut_max_neg_tail3));
  EXPECT_STREQ("secret9", q.manual_mode_passphrase);
  // ident_time is the one field not taken, so zeroing it on both sides lets memcmp show that every
  // other byte of the record round-tripped.
  p.ident_time = q.ident_time = 0;
  EXPECT_EQ(0, memcmp(&p, &q, sizeof p));

  // Saved after the reply: poll the file.
  std::string pub;
  // Up to 200 polls of 10 ms, two seconds in all.
  for (int i = 0; i < 200 && pub.find("777") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    pub = read_file(d.root.file("opt/cfg/public"));
  }
  // The file names the field, holds its new value and the new passphrase in quotes.
  EXPECT_NE(std::string::npos, pub.find("assay_time"));
  EXPECT_NE(std::string::npos, pub.find("= 777;"));
  EXPECT_NE(std::string::npos, pub.find("\"secret9\""));

  // Defaults: save the current ones, change, load them back.
  ASSERT_TRUE(c->call(R52_CMD_SET_DEFAULT_PARAMS));
  p.assay_time = 111;
  ASSERT_TRUE(c->call(R52_CMD_SET_PARAMS, p));
  EXPECT_EQ(111u, val(c->call(R52_CMD_GET_PARAMS)->as<R52_params>().assay_time));
  ASSERT_TRUE(c->call(R52_CMD_LOAD_DEFAULT_PARAMS));
  // 777, the value saved as default, replaces the 111 set in between.
  EXPECT_EQ(777u, val(c->call(R52_CMD_GET_PARAMS)->as<R52_params>().assay_time));
}

TEST_F(LinkProcess, SetSerialForcesBAndSavesTheSecretFile) {
  auto c = client();
  char serial[8] = {'C', '1', '2', '3', '4', '5', '6', '7'};
  ASSERT_TRUE(c->call(R52_CMD_SET_SERIAL, serial));
  auto s = c->call(R52_CMD_GET_SERIAL);
  // The first character is forced to 'B'; the other seven are kept.
  EXPECT_EQ("B1234567", std::string(s->payload.begin(), s->payload.end()));
  std::string secret;
  // Polls up to two seconds, since the secret file is rewritten after the reply.
  for (int i = 0; i < 200 && secret.find("B1234567") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    secret = read_file(d.root.file("opt/cfg/secret"));
  }
  EXPECT_NE(std::string::npos, secret.find("\"B1234567\""));
  EXPECT_NE(std::string::npos, secret.find("4444")); // -p never reaches the file
}

TEST_F(LinkProcess, SetStatusRepliesThenBroadcastsTheStatus) {
  auto c = client();
  ASSERT_TRUE(c->call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  R52_status_data s = c->call(R52_CMD_GET_STATUS)->as<R52_status_data>();
  // A fresh status has bg_acq_perc at 100.
  EXPECT_FLOAT_EQ(100.0f, val(s.bg_acq_perc));
  s.gps_latitude = 49.5f;
  s.wifi_signal = 77; // not taken
  // Drains status events already queued, so the frames collected next start at the request.
  c->collect(milliseconds(50));
  c->send(R52_CMD_SET_STATUS, s);
  auto frames = c->collect(milliseconds(300));
  int reply = -1, event = -1;
  for (int i = 0; i < (int)frames.size(); ++i) {
    if (frames[i].cmd == R52_CMD_SET_STATUS + 1000 && reply < 0) reply = i;
    // An event only counts once the reply has been seen, so a periodic status event arriving
    // before the reply is not taken for the broadcast.
    if (frames[i].cmd == R52_EVT_STATUS && reply >= 0 && event < 0) event = i;
  }
  ASSERT_GE(reply, 0);
  ASSERT_GT(event, reply);
  EXPECT_FLOAT_EQ(49.5f, val(frames[event].as<R52_status_data>().gps_latitude));
  // wifi_signal in the broadcast is 0, although 77 was sent.
  EXPECT_EQ(0u, val(frames[event].as<R52_status_data>().wifi_signal));
}

TEST_F(LinkProcess, StatusEventsFourTimesASecondOnlyWhileTheFilterIsOn) {
  auto c = client();
  // With the filter at its initial 0, a full second brings no status event.
  EXPECT_EQ(0, c->count(R52_EVT_STATUS, milliseconds(1000)));
  ASSERT_TRUE(c->call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  int n = c->count(R52_EVT_STATUS, milliseconds(2000));
  // Four a second over two seconds is 8; 7 to 9 allows for where the window falls against the
  // daemon's timer.
  EXPECT_GE(n, 7);
  EXPECT_LE(n, 9);
  ASSERT_TRUE(c->call(R52_CMD_SET_EVENT_FILTER, uint32_t(0)));
  c->collect(milliseconds(100)); // one may have been queued already
  EXPECT_EQ(0, c->count(R52_EVT_STATUS, milliseconds(1000)));
}

TEST_F(LinkProcess, FiveClientsAtOnceAndASixthIsRefused) {
  std::vector<std::unique_ptr<Link>> five;
  // Five clients, each proved connected by a reply, fill every slot.
  for (int i = 0; i < 5; ++i) {
    five.push_back(client());
    ASSERT_TRUE(five.back()->call(R52_CMD_GET_SERIAL)) << i;
  }
  auto sixth = client();
  // The sixth connection is closed by the daemon, which logs that no slot is free.
  EXPECT_TRUE(sixth->closed_by_peer(milliseconds(2000)));
  EXPECT_TRUE(d.wait_for_error("No room left for new client!"));
  for (auto& l : five) EXPECT_TRUE(l->call(R52_CMD_GET_VERSIONS));

  // An abrupt disconnect leaves the others working, and the freed slot
  // takes a new client with a fresh context.
  ASSERT_TRUE(five[2]->call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  linger lg = {1, 0}; // reset, not an orderly close
  setsockopt(five[2]->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // The filter set just before lets the final check show that the slot's old context is not
  // reused.
  five[2]->close();
  for (int i : {0, 1, 3, 4}) EXPECT_TRUE(five[(size_t)i]->call(R52_CMD_GET_STATUS)) << i;
  std::unique_ptr<Link> next;
  // The slot frees only once the daemon notices the reset, so a new client is retried up to 50
  // times, 50 ms apart.
  for (int attempt = 0; attempt < 50; ++attempt) {
    next = client();
    if (next->call(R52_CMD_GET_SERIAL)) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // Stops the test if every attempt failed.
  ASSERT_TRUE(next->call(R52_CMD_GET_EVENT_FILTER));
  EXPECT_EQ(0u, val(next->call(R52_CMD_GET_EVENT_FILTER)->as<R52_event_filter>().filter));
}

TEST_F(LinkProcess, TestPatternDownloadsInChunks) {
  auto c = client();
  auto info = c->call(R52_CMD_TX_BUFF_INFO, uint32_t(0));
  ASSERT_TRUE(info);
  // Asked with 0, buffer info reports length 4 and a largest chunk of 8170 bytes.
  EXPECT_EQ(4u, val(info->as<R52_tx_buff_info>().length));
  EXPECT_EQ(8170u, val(info->as<R52_tx_buff_info>().chunk_size));
  R52_tx_buff_prepare_req prep{};
  prep.type = R52_TXB_TEST_PATTERN;
  // args[0] chooses the buffer, 1 here, and the response echoes it.
  prep.args[0] = 1;
  auto pr = c->call(R52_CMD_TX_BUFF_PREPARE, prep);
  ASSERT_TRUE(pr);
  EXPECT_EQ(0, pr->error);
  EXPECT_EQ(1u, val(pr->as<R52_tx_buff_prepare_rsp>().args[0]));

  // Reply payloads hold the chunk length in four bytes, four more bytes, then the data; get
  // returns empty Bytes when no reply comes.
  auto get = [&](uint32_t pos, uint32_t chunk, uint32_t index) {
    R52_tx_buff_get_req g = {pos, chunk, index};
    auto r = c->call(R52_CMD_TX_BUFF_GET, g);
    EXPECT_TRUE(r);
    return r ? r->payload : Bytes();
  };
  Bytes all;
  std::vector<size_t> chunks;
  // Reads from the end of what has arrived, asking for the largest chunk, until a chunk of length
  // 0: the 5000-byte pattern comes in one chunk, then the empty one.
  for (;;) {
    Bytes r = get((uint32_t)all.size(), 8170, 1);
    uint32_t len;
    memcpy(&len, r.data(), 4);
    ASSERT_EQ(r.size(), 8 + len);
    chunks.push_back(len);
    if (len == 0) break;
    all.insert(all.end(), r.begin() + 8, r.end());
  }
  EXPECT_EQ((std::vector<size_t>{5000, 0}), chunks);
  // Byte i of the pattern is i modulo 256.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ((uint8_t)i, all[i]) << i;
  // Smaller chunks add up the same.
  EXPECT_EQ(8u + 500, get(4500, 1000, 1).size());

  // Refused requests come back empty.
  EXPECT_EQ(8u, get(0, 8171, 1).size());
  // Buffer 2 does not exist; the next request's position 5001 lies past the 5000 bytes, and the
  // one above asks for more than 8170.
  EXPECT_EQ(8u, get(0, 100, 2).size());
  EXPECT_EQ(8u, get(5001, 100, 1).size());
  // 0xFFFFFFF0 plus 100 wraps in 32 bits to 84, inside the buffer; the reply is still empty.
  EXPECT_EQ(8u, get(0xFFFFFFF0u, 100, 1).size());
  EXPECT_EQ(8u, get(0, 100, 0).size()); // nothing prepared into buffer 0

  // Record types without a database (no data partition here): refused.
  prep.type = R52_TXB_LOG;
  EXPECT_EQ(1, c->call(R52_CMD_TX_BUFF_PREPARE, prep)->error);
  prep.type = 2;
  // Type 2 is answered with error 0, and reading buffer 1 afterwards still returns a full 10-byte
  // chunk.
  EXPECT_EQ(0, c->call(R52_CMD_TX_BUFF_PREPARE, prep)->error);
  EXPECT_EQ(8u + 10, get(0, 10, 1).size()); // buffer 1 still holds the pattern
}

TEST_F(LinkProcess, StreamCutIntoBytesAndJoinedFramesAndCorruptFrames) {
  auto c = client();
  // Each byte is written alone, 2 ms apart, well under the pause that drops a frame, and the
  // request is still answered.
  for (uint8_t b : build(R52_CMD_GET_SERIAL)) {
    ASSERT_TRUE(c->write_bytes({b}));
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_TRUE(c->wait(R52_CMD_GET_SERIAL + 1000));

  Bytes two = build(R52_CMD_GET_SERIAL);
  Bytes v = build(R52_CMD_GET_VERSIONS);
  two.insert(two.end(), v.begin(), v.end());
  // Two requests in one write come back as two replies, in order.
  ASSERT_TRUE(c->write_bytes(two));
  auto frames = c->collect(milliseconds(300));
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(R52_CMD_GET_SERIAL + 1000, val(frames[0].cmd));
  EXPECT_EQ(R52_CMD_GET_VERSIONS + 1000, val(frames[1].cmd));

  Bytes bad_header = build(R52_CMD_GET_SERIAL);
  // Byte 11 is the header checksum, so this header fails its check.
  bad_header[11] ^= 1;
  Bytes bad_payload = build(R52_CMD_SET_EVENT_FILTER, uint32_t(1));
  // Byte 13 is the second of four payload bytes, so the trailing checksum no longer matches.
  bad_payload[13] ^= 1;
  Bytes stream = bad_header;
  stream.insert(stream.end(), bad_payload.begin(), bad_payload.end());
  Bytes good = build(R52_CMD_GET_EVENT_FILTER);
  stream.insert(stream.end(), good.begin(), good.end());
  ASSERT_TRUE(c->write_bytes(stream));
  frames = c->collect(milliseconds(300));
  // Only the good frame is answered, and the filter it reads is 0, so the corrupt SET_EVENT_FILTER
  // with value 1 was not applied.
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(R52_CMD_GET_EVENT_FILTER + 1000, val(frames[0].cmd));
  EXPECT_EQ(0u, val(frames[0].as<R52_event_filter>().filter));
}

TEST_F(LinkProcess, AFramePausedForMoreThanHalfASecondOnTcpIsDropped) {
  auto c = client();
  Bytes f = build(R52_CMD_GET_SERIAL);
  // Six of thirteen bytes, then 600 ms of silence, more than the half second TCP allows inside a
  // frame.
  c->write_bytes(Bytes(f.begin(), f.begin() + 6));
  std::this_thread::sleep_for(milliseconds(600));
  c->write_bytes(Bytes(f.begin() + 6, f.end()));
  // The partial frame was dropped, and the last seven bytes alone hold no sync, so nothing is
  // answered.
  EXPECT_FALSE(c->wait(R52_CMD_GET_SERIAL + 1000, milliseconds(300)));
  EXPECT_TRUE(c->call(R52_CMD_GET_SERIAL));
}

// Restart and power-off: the reply comes first, then the daemon stops in
// order and runs the system command under its root.
struct StopCase {
  const char* name;
  uint16_t cmd;
  const char* command; // under the root
};

class StopCommand : public LinkProcess, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopCommand, RepliesThenStopsAndRunsItsCommandUnderTheRoot) {
  const StopCase& c = GetParam();
  const std::string command = d.root.file(c.command);
  // A shell script at the command's path under the root; $0 is its own path, so running it leaves
  // a ".ran" file beside it.
  write_file(command, "#!/bin/sh\ntouch \"$0.ran\"\n");
  chmod(command.c_str(), 0755);
  auto link = client();
  EXPECT_TRUE(link->call(c.cmd));
  // The daemon exits by itself with status 0 within three seconds.
  EXPECT_EQ(0, d.wait_exit(milliseconds(3000)));
  EXPECT_TRUE(std::filesystem::exists(command + ".ran"));
}

// Runs the test once for restart and once for power-off, named after each case.
INSTANTIATE_TEST_SUITE_P(LinkProcess, StopCommand,
                         ::testing::Values(StopCase{"Restart", R52_CMD_RESTART, "sbin/reboot"},
                                           StopCase{"PowerOff", R52_CMD_POWER_OFF, "sbin/poweroff"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The serial port on a pseudo-terminal: the port serves the link in every
// USB mode but 1.
class SerialProcess : public ::testing::Test {
protected:
  Corvid d;
  // Master side of the pseudo-terminal; the daemon opens the slave by the name ptsname gives.
  int master = -1;
  void SetUp() override {
    master = open_raw_pty();
    ASSERT_GE(master, 0);
    // Written before start, so the daemon reads usb_mode 0 and serves the link on the port.
    write_file(d.root.file("opt/cfg/public"), "usb_mode = 0;\n");
    ASSERT_TRUE(d.start({"-s", ptsname(master)})) << d.output();
    // Requests are sent only after the daemon reports the port open.
    ASSERT_TRUE(d.wait_for_output("Serial port opened."));
  }
};

TEST_F(SerialProcess, CommandsEventsAndPausesOnThePseudoTerminal) {
  Link l;
  l.adopt(master);
  auto r = l.call(R52_CMD_GET_SERIAL);
  ASSERT_TRUE(r);
  EXPECT_EQ("CXXXXXXX", std::string(r->payload.begin(), r->payload.end()));
  // Silence does not reset the parser on the serial port.
  Bytes f = build(R52_CMD_GET_VERSIONS);
  l.write_bytes(Bytes(f.begin(), f.begin() + 5));
  std::this_thread::sleep_for(milliseconds(600));
  l.write_bytes(Bytes(f.begin() + 5, f.end()));
  // The reply shows the first five bytes were kept across the 600 ms pause that drops a TCP frame.
  EXPECT_TRUE(l.wait(R52_CMD_GET_VERSIONS + 1000));
  // One byte at a time.
  for (uint8_t b : build(R52_CMD_GET_EVENT_FILTER)) l.write_bytes({b});
  EXPECT_TRUE(l.wait(R52_CMD_GET_EVENT_FILTER + 1000));
  ASSERT_TRUE(l.call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  // Four status events a second, so at least 3 within one second.
  EXPECT_GE(l.count(R52_EVT_STATUS, milliseconds(1000)), 3);

  // A TCP client alongside sees its own replies only.
  Link t;
  ASSERT_TRUE(t.connect_tcp(d.port));
  EXPECT_TRUE(t.call(R52_CMD_GET_SERIAL));
  // The TCP client's filter is still 0, so the serial client's events do not reach it.
  EXPECT_EQ(0, t.count(R52_EVT_STATUS, milliseconds(500)));
  l.adopt(-1);
}

// Presence checks read their files under the root; the bits appear after
// the start-up delay.
TEST(StatusBits, ZeroDuringStartUpThenFromWhatIsPresent) {
  Corvid d;
  // The mounts list shows /opt/cfg and /opt/data mounted.
  write_file(d.root.file("proc/mounts"), "/dev/mmcblk0p3 /opt/cfg ext4 rw 0 0\n"
                                         "/dev/mmcblk0p5 /opt/data ext4 rw 0 0\n");
  write_file(d.root.file("sys/class/bluetooth/hci0/name"), "hci0\n");
  // Presence files read under the root: a bluetooth adapter name and USB VBUS "on".
  write_file(d.root.file("sys/bus/platform/devices/twl4030_usb/vbus"), "on\n");
  ASSERT_TRUE(d.start());
  Link c;
  ASSERT_TRUE(c.connect_tcp(d.port));
  R52_status_data s = c.call(R52_CMD_GET_STATUS)->as<R52_status_data>();
  // Read before the start-up delay has passed: every bit is 0.
  EXPECT_EQ(0, val(s.system_status));
  std::this_thread::sleep_for(milliseconds(13600));
  s = c.call(R52_CMD_GET_STATUS)->as<R52_status_data>();
  // The sandbox has no front end, charger, GPS, light or motion sensor, LED
  // driver or Wi-Fi adapter, and "/opt/aux" is not mounted.
  EXPECT_EQ(0x002 | 0x004 | 0x008 | 0x010 | 0x020 | 0x040 | 0x080 | 0x400, val(s.system_status));
  // bt_status and usb_status follow the two files written above.
  EXPECT_EQ(1, val(s.bt_status));
  EXPECT_EQ(1, val(s.usb_status));
  EXPECT_EQ(0, val(s.wifi_status));
  std::filesystem::remove_all(d.root.file("sys/class/bluetooth"));
  write_file(d.root.file("sys/class/ieee80211/phy0/name"), "phy0\n");
  // The presence checks rerun within 600 ms.
  std::this_thread::sleep_for(milliseconds(600));
  s = c.call(R52_CMD_GET_STATUS)->as<R52_status_data>();
  // This differs from the value before only in 0x080 and 0x100, with the bluetooth and Wi-Fi files
  // the only things changed.
  EXPECT_EQ(0x002 | 0x004 | 0x008 | 0x010 | 0x020 | 0x040 | 0x100 | 0x400, val(s.system_status));
  EXPECT_EQ(1, val(s.wifi_status));
  // A mounts file that cannot be read is an error line, not the end.
  std::filesystem::remove(d.root.file("proc/mounts"));
  // A symlink to itself, so opening the mounts file fails with too many levels of symbolic links.
  std::filesystem::create_symlink("mounts", d.root.file("proc/mounts")); // a loop
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_TRUE(d.wait_for_error("setmntent"));
  s = c.call(R52_CMD_GET_STATUS)->as<R52_status_data>();
  // With mounts unreadable, all three bits of 0xE00 are set, where before only 0x400 of them was;
  // the daemon still answers and stops with status 0.
  EXPECT_EQ(0xE00, s.system_status & 0xE00);
  EXPECT_EQ(0, d.stop());
}

} // namespace
