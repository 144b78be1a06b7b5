// The link layer against a scripted device: result codes, reply copying,
// retries on acknowledgements, probing, event hooks, commands of several
// threads on one link, and the discovery list.
#include "fake_device.h"
#include "rlk_comm/q64_client.h"
#include "rlk_comm/r52_client.h"
#include "rlk_comm/rlk_broadcast.h"

#include "packed_value.h"

#include <gtest/gtest.h>

namespace {

using namespace client_test;
using namespace std::chrono;

struct Callbacks {
  std::atomic<int> connected{0}, errors{0}, disconnected{0}, device_type{-1};
};

int on_connected(int, char*, int type, void* u) {
  auto* c = static_cast<Callbacks*>(u);
  c->device_type = type;
  ++c->connected;
  return 0;
}
int on_error(int, char*, void* u) {
  ++static_cast<Callbacks*>(u)->errors;
  return 0;
}
int on_disconnected(int, char*, void* u) {
  ++static_cast<Callbacks*>(u)->disconnected;
  return 0;
}

bool eventually(const std::function<bool()>& f, milliseconds limit = milliseconds(3000)) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return f();
}

class Link : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, RLK_init(nullptr, nullptr, nullptr)); }
  static void TearDownTestSuite() { RLK_shut(); }

  FakeDevice dev;
  Callbacks cb;
  int id = -1;

  int open(FakeDevice& d) {
    RLK_conn_string_t cs;
    EXPECT_EQ(0, RLK_make_net_conn_string(cs, "127.0.0.1", d.port()));
    EXPECT_EQ(0, RLK_connect(cs, &id, on_connected, on_error, on_disconnected, RLK_device_probe,
                             RLK_device_test_probe, &cb));
    return RLK_wait_connected(id, 3000);
  }
  void SetUp() override { ASSERT_EQ(0, open(dev)); }
  void TearDown() override {
    RLK_disconnect(id);
    eventually([&] { return cb.disconnected == 1; });
  }
  // A command of our own with a 4-byte request; the device's answer is
  // scripted per test.
  int call(uint16_t code, uint8_t* out, int max, int* out_len, int* status = nullptr,
           int* error = nullptr, int timeout = 300) {
    uint32_t req = 7;
    return RLK_send_cmd(id, code, reinterpret_cast<uint8_t*>(&req), 4, out, max, out_len, status, error,
                        timeout, 1);
  }
};

TEST_F(Link, ProbeRecognisesTheInstrumentAndRetriesNothingByDefault) {
  EXPECT_EQ(1, cb.connected.load());
  EXPECT_EQ(RLK_DEVICE_R52, cb.device_type.load());
  EXPECT_EQ(COMM_STATE_CONNECTED, RLK_get_conn_state_id(id));
}

// One request, every kind of answer: the result, what reaches the caller's
// buffer and what is left alone.
TEST_F(Link, ResultCodesAndReplyCopying) {
  struct Case {
    const char* what;
    std::function<void(FakeDevice&, const Frame&)> answer;
    int max;
    int result;
    int copied; // bytes copied, -1: outbuff_len untouched
    int error;  // reported error byte, -1: none reported
  };
  const uint8_t four[4] = {1, 2, 3, 4};
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  std::vector<Case> cases = {
      {"payload fits", [&](FakeDevice& d, const Frame& f) { d.reply(f, four, 4); }, 4, 0, 4, 0},
      {"empty payload", [&](FakeDevice& d, const Frame& f) { d.reply(f); }, 4, 0, -1, 0},
      {"one byte too long", [&](FakeDevice& d, const Frame& f) { d.reply(f, five, 5); }, 4, 0, -1, 0},
      {"error byte 3", [&](FakeDevice& d, const Frame& f) { d.send(f.cmd + 1000, four, 4, 77, 3); }, 4, 1,
       -1, 3},
      {"error reply", [&](FakeDevice& d, const Frame&) { d.send(RLK_CODE_ERROR, nullptr, 0, 5, 2); }, 4, 1,
       -1, 2},
      {"acknowledged with an error", [&](FakeDevice& d, const Frame&) { d.send(RLK_CODE_ACK, nullptr, 0, 0, 9); },
       4, 1, -1, 9},
      {"silence", [&](FakeDevice&, const Frame&) {}, 4, RLK_NO_REPLY, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev.on_request(c.answer);
    uint8_t out[8] = {};
    int len = -1, status = -1, error = -1;
    auto t0 = steady_clock::now();
    EXPECT_EQ(c.result, call(8990, out, c.max, &len, &status, &error));
    EXPECT_EQ(c.copied, len);
    if (c.copied > 0) {
      EXPECT_EQ(0, memcmp(out, four, 4));
    } else {
      EXPECT_EQ(0, out[0]);
    }
    EXPECT_EQ(c.error, error);
    if (c.result == RLK_NO_REPLY) {
      EXPECT_GE(steady_clock::now() - t0, milliseconds(290));
    }
  }
  // The status word of an error reply is reported. (Another code: the reply
  // to the silent command above is still owed, and would be dropped.)
  dev.on_request([&](FakeDevice& d, const Frame& f) { d.send(f.cmd + 1000, four, 4, 77, 3); });
  int status = 0;
  call(8989, nullptr, 0, nullptr, &status);
  EXPECT_EQ(77, status);
}

TEST_F(Link, AcknowledgementsRepeatTheRequestAndUsedUpAttemptsAreNoReply) {
  RLK_set_cmd_num_try(id, 3);
  std::atomic<int> seen{0};
  const uint8_t four[4] = {9, 9, 9, 9};
  dev.on_request([&](FakeDevice& d, const Frame& f) {
    if (++seen < 3) d.send(RLK_CODE_ACK, nullptr, 0);
    else d.reply(f, four, 4);
  });
  uint8_t out[4] = {};
  int len = 0;
  EXPECT_EQ(0, call(8991, out, 4, &len));
  EXPECT_EQ(3, dev.requests(8991));
  EXPECT_EQ(4, len);

  // Three acknowledgements and no reply: the attempts are used up, nothing
  // arrived, and that is not success.
  dev.on_request([](FakeDevice& d, const Frame&) { d.send(RLK_CODE_ACK, nullptr, 0); });
  EXPECT_EQ(RLK_NO_REPLY, call(8992, out, 4, &len));
  EXPECT_EQ(3, dev.requests(8992));
  // A time-out is not repeated.
  dev.on_request([](FakeDevice&, const Frame&) {});
  EXPECT_EQ(RLK_NO_REPLY, call(8993, out, 4, &len));
  EXPECT_EQ(1, dev.requests(8993));
}

// Frames carry no sequence number: a reply that comes after its command
// gave up must not be taken for the reply of the next command with the same
// code. Each request carries its number and the device echoes it.
TEST_F(Link, ALateReplyIsNeverTakenForTheNextCommandsReply) {
  struct Case {
    const char* what;
    uint16_t code;
    // What the device does on the second request (the first is not answered
    // in time); late() answers the first.
    std::function<void(FakeDevice&, const Frame& second, const std::function<void()>& late)> second;
    bool late_between; // the late reply comes before the second request
    int result;        // of the second call
  };
  const std::vector<Case> cases = {
      {"late reply, then the second's own", 8980,
       [](FakeDevice& d, const Frame& f, const std::function<void()>& late) {
         late();
         d.reply(f, f.payload.data(), f.payload.size());
       },
       false, RLK_OK},
      {"only the late reply", 8981, [](FakeDevice&, const Frame&, const std::function<void()>& late) { late(); },
       false, RLK_NO_REPLY},
      {"late reply before the second request", 8982,
       [](FakeDevice& d, const Frame& f, const std::function<void()>&) { d.reply(f, f.payload.data(), f.payload.size()); },
       true, RLK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex m;
    Frame first;
    int seen = 0;
    auto late = [&] {
      std::lock_guard<std::mutex> g(m);
      dev.reply(first, first.payload.data(), first.payload.size());
    };
    dev.on_request([&](FakeDevice& d, const Frame& f) {
      {
        std::lock_guard<std::mutex> g(m);
        if (++seen == 1) {
          first = f;
          return;
        }
      }
      c.second(d, f, late);
    });
    auto send = [&](uint32_t n, uint32_t* got) {
      int len = 0;
      return RLK_send_cmd(id, c.code, reinterpret_cast<uint8_t*>(&n), 4, reinterpret_cast<uint8_t*>(got), 4, &len,
                          nullptr, nullptr, 200, 1);
    };
    uint32_t got = 0;
    ASSERT_EQ(RLK_NO_REPLY, send(1, &got));
    if (c.late_between) {
      late();
      std::this_thread::sleep_for(milliseconds(50));
    }
    got = 0;
    EXPECT_EQ(c.result, send(2, &got));
    EXPECT_EQ(c.result == RLK_OK ? 2u : 0u, got) << "the reply of request " << got << " was taken";
    dev.on_request(nullptr);
  }
  // After a reply that never came, the next reply the link waits for (here
  // of another code) settles the account: commands of that code work again.
  const uint8_t four[4] = {4, 3, 2, 1};
  dev.on_request([&](FakeDevice& d, const Frame& f) { d.reply(f, four, 4); });
  uint8_t out[4];
  int len = 0;
  EXPECT_EQ(RLK_OK, call(8983, out, 4, &len));
  EXPECT_EQ(RLK_OK, call(8981, out, 4, &len));
}

// A command sent from the wait callback while the same thread's command
// waits would wait for itself: it is refused at once, and the waiting
// command still gets its reply.
TEST_F(Link, ACommandFromTheWaitCallbackIsRefusedNotHung) {
  static std::atomic<int> inner;
  static std::atomic<int> link_id;
  inner = 1;
  link_id = id;
  ASSERT_EQ(0, RLK_init(
                   [](int, uint16_t cmd, int) {
                     if (cmd == 8984 && inner == 1) inner = R52_get_status(link_id, nullptr, 1);
                     return 0;
                   },
                   nullptr, nullptr));
  const uint8_t four[4] = {1, 2, 3, 4};
  dev.on_request([&](FakeDevice& d, const Frame& f) {
    if (f.cmd != 8984) return;
    std::this_thread::sleep_for(milliseconds(100));
    d.reply(f, four, 4);
  });
  uint8_t out[4] = {};
  int len = 0;
  auto t0 = steady_clock::now();
  std::atomic<int> outer{-100};
  std::thread t([&] { outer = call(8984, out, 4, &len, nullptr, nullptr, 1000); });
  for (int i = 0; i < 300 && outer == -100; ++i) std::this_thread::sleep_for(milliseconds(10));
  const auto took = steady_clock::now() - t0;
  // A thread stuck waiting for itself holds the link's hook: it is given up
  // by a disconnect, so the test ends either way.
  if (outer == -100) RLK_disconnect(id);
  t.join();
  RLK_shut();
  EXPECT_EQ(COMM_E_REENTERED, inner.load());
  EXPECT_EQ(RLK_OK, outer.load());
  EXPECT_EQ(4, len);
  EXPECT_LT(took, milliseconds(1500));
  EXPECT_EQ(0, dev.requests(R52_CMD_GET_STATUS)) << "the refused command was not sent";
}

TEST_F(Link, WithoutWaitingTheWriteIsTheResultAndNoReplyIsTaken) {
  const uint8_t four[4] = {1, 2, 3, 4};
  dev.on_request([&](FakeDevice& d, const Frame& f) { d.reply(f, four, 4); });
  uint8_t out[4] = {};
  int len = -1;
  auto t0 = steady_clock::now();
  EXPECT_EQ(0, RLK_send_cmd(id, 8994, nullptr, 0, out, 4, &len, nullptr, nullptr, 1000, 0));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
  EXPECT_TRUE(dev.wait_requests(8994, 1, milliseconds(1000)));
  EXPECT_EQ(-1, len);
  // A request no frame can carry is refused, not sent.
  std::vector<uint8_t> big(RLK_MAX_PAYLOAD + 1);
  EXPECT_EQ(RLK_E_PAYLOAD_SIZE, RLK_send_cmd(id, 8995, big.data(), (int)big.size(), nullptr, 0, nullptr,
                                              nullptr, nullptr, 100, 1));
  EXPECT_EQ(0, dev.requests(8995));
}

// Fixed-size replies: only the whole record is taken; any other size is an
// error and the caller's record keeps its contents.
TEST_F(Link, WrappersTakeOnlyWholeRecords) {
  R52_status_data whole{};
  whole.system_status = 0x42;
  whole.dose_calib_status = 5;
  for (int size : {100, (int)sizeof whole + 1, 0, (int)sizeof whole}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> payload(size, 0xAB);
    if (size == (int)sizeof whole) memcpy(payload.data(), &whole, sizeof whole);
    dev.on_request([&](FakeDevice& d, const Frame& f) { d.reply(f, payload.data(), payload.size()); });
    R52_status_data got;
    memset(&got, 0x11, sizeof got);
    int rc = R52_get_status(id, &got, 1);
    if (size == (int)sizeof whole) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(0, memcmp(&got, &whole, sizeof got));
    } else {
      EXPECT_EQ(RLK_ERROR_REPLY, rc);
      EXPECT_EQ(0x1111, val(got.system_status));
    }
  }
  // A chunk whose length disagrees with its size.
  R52_tx_buff_get_rsp lie{};
  lie.length = 100;
  dev.on_request([&](FakeDevice& d, const Frame& f) { d.reply(f, &lie, 8 + 50); });
  R52_tx_buff_get_req req = {0, R52_TX_CHUNK_SIZE, 0};
  R52_tx_buff_get_rsp rsp;
  EXPECT_EQ(RLK_ERROR_REPLY, R52_tx_buff_get(id, &req, &rsp, 1));
}

TEST_F(Link, TextFieldsAlwaysCarryTheirNul) {
  std::vector<Bytes> got;
  std::mutex m;
  dev.on_request([&](FakeDevice& d, const Frame& f) {
    std::lock_guard<std::mutex> g(m);
    got.push_back(f.payload);
    d.reply(f);
  });
  ASSERT_EQ(0, R52_set_gui_serial(id, "gui-1.234567", 1));
  std::string long_pass(300, 'p');
  ASSERT_EQ(0, R52_set_passphrase(id, long_pass.c_str(), 1));
  R52_calibration_methods methods;
  R52_get_calibration_methods(id, "a-method-name-that-is-long", &methods, 1);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(8u, got[0].size());
  EXPECT_EQ("gui-1.2", std::string(reinterpret_cast<char*>(got[0].data())));
  EXPECT_EQ(255u, got[1].size());
  EXPECT_EQ(0, got[1][254]);
  EXPECT_EQ(std::string(254, 'p'), std::string(reinterpret_cast<char*>(got[1].data())));
  EXPECT_EQ(16u, got[2].size());
  EXPECT_EQ("a-method-name-t", std::string(reinterpret_cast<char*>(got[2].data())));

  // A cut never splits a UTF-8 character.
  char field[7];
  R52_put_text(field, sizeof field, "abcde\xC3\xA9z"); // "abcdeéz": é would straddle the cut
  EXPECT_STREQ("abcde", field);
  char wider[8];
  R52_put_text(wider, sizeof wider, "abcde\xC3\xA9z");
  EXPECT_STREQ("abcde\xC3\xA9", wider);
}

// Hooks: the first matching one runs, the catch-all takes what no hook
// takes, the same hook twice is one slot, and the table ends.
std::atomic<int> hook_a_count, hook_b_count, catch_all_count;
std::atomic<uint16_t> catch_all_code;
int hook_a(int, char*, RLK_frame*, void*) { return ++hook_a_count, 0; }
int hook_b(int, char*, RLK_frame*, void*) { return ++hook_b_count, 0; }
int catch_all(int, char*, RLK_frame* f, void*) {
  catch_all_code = f->hdr.cmd;
  return ++catch_all_count, 0;
}

TEST_F(Link, EventHooksAndTheCatchAll) {
  hook_a_count = hook_b_count = catch_all_count = 0;
  EXPECT_EQ(0, RLK_hook_async_event(id, R52_EVT_STATUS, hook_a));
  EXPECT_EQ(0, RLK_hook_async_event(id, R52_EVT_STATUS, hook_a)); // the same: one slot
  EXPECT_EQ(0, RLK_hook_async_event(id, R52_EVT_STATUS, hook_b)); // behind the first
  EXPECT_EQ(0, RLK_hook_async_event(id, RLK_CATCH_ALL_EVENT, catch_all));
  R52_status_data st{};
  dev.send(R52_EVT_STATUS, st);
  uint32_t v = 3;
  dev.send(R52_EVT_SPECTRUM, v);
  ASSERT_TRUE(eventually([] { return catch_all_count == 1; }));
  EXPECT_EQ(1, hook_a_count.load());
  EXPECT_EQ(0, hook_b_count.load());
  EXPECT_EQ(R52_EVT_SPECTRUM, catch_all_code.load());

  // 254 ordinary slots, the last one is the catch-all's.
  int added = 0;
  for (int code = 1; code < 400; ++code)
    if (RLK_hook_async_event(id, (uint16_t)code, hook_a) == 0) ++added;
  EXPECT_EQ(254 - 2, added);
  EXPECT_EQ(-1, RLK_hook_async_event(id, 999, hook_b));
  dev.send(R52_EVT_PROGRESS, v); // still reaches the catch-all
  EXPECT_TRUE(eventually([] { return catch_all_count == 2; }));
}

// A reply code hooked as an event reaches the hook and the waiting command.
TEST_F(Link, FramesReachHooksFirstAndTheWaitingCommandToo) {
  hook_a_count = 0;
  RLK_hook_async_event(id, 8996 + 1000, hook_a);
  const uint8_t four[4] = {1, 2, 3, 4};
  dev.on_request([&](FakeDevice& d, const Frame& f) { d.reply(f, four, 4); });
  uint8_t out[4];
  int len = 0;
  EXPECT_EQ(0, call(8996, out, 4, &len));
  EXPECT_EQ(1, hook_a_count.load());
}

TEST_F(Link, BrokenLinkIsATransportErrorAndClosesTheLink) {
  dev.on_request([](FakeDevice& d, const Frame&) { d.drop_client(); });
  int rc = call(8997, nullptr, 0, nullptr, nullptr, nullptr, 2000);
  EXPECT_NE(0, rc);
  EXPECT_NE(RLK_ERROR_REPLY, rc);
  EXPECT_NE(RLK_NO_REPLY, rc);
  EXPECT_TRUE(eventually([&] { return cb.disconnected == 1; }));
  // The id is gone: a transport error at once.
  rc = R52_get_status(id, nullptr, 1);
  EXPECT_EQ(COMM_E_NO_LINK, rc);
}

// Two threads on one link: each command gets its own reply, and the device
// never sees a request before the previous one was answered.
TEST_F(Link, CommandsOfTwoThreadsTakeTurnsAndNeverStealReplies) {
  std::atomic<int> in_flight{0}, overlaps{0};
  std::mutex m;
  std::vector<std::thread> answers;
  dev.on_request([&](FakeDevice& d, const Frame& f) {
    if (++in_flight > 1) ++overlaps;
    // Answer late from another thread, echoing the request.
    std::lock_guard<std::mutex> g(m);
    answers.emplace_back([&d, f, &in_flight] {
      std::this_thread::sleep_for(microseconds(300));
      --in_flight;
      d.reply(f, f.payload.data(), f.payload.size());
    });
  });
  std::atomic<int> wrong{0}, failed{0};
  auto hammer = [&](uint32_t who) {
    for (uint32_t i = 0; i < 150; ++i) {
      uint32_t req[2] = {who, i}, got[2] = {};
      int len = 0;
      int rc = RLK_send_cmd(id, 8998, reinterpret_cast<uint8_t*>(req), 8, reinterpret_cast<uint8_t*>(got), 8,
                            &len, nullptr, nullptr, 1000, 1);
      if (rc != 0) ++failed;
      else if (len != 8 || got[0] != who || got[1] != i) ++wrong;
    }
  };
  std::thread a(hammer, 1), b(hammer, 2);
  a.join();
  b.join();
  dev.on_request(nullptr);
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> g(m);
    done.swap(answers);
  }
  for (auto& t : done) t.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(300, dev.requests(8998));
}

TEST(LinkProbe, SerialNotStartingWithCIsTheCommonDeviceFamily) {
  ASSERT_EQ(0, RLK_init(nullptr, nullptr, nullptr));
  FakeDevice other("BFAKE002");
  RLK_conn_string_t cs;
  RLK_make_net_conn_string(cs, "127.0.0.1", other.port());
  Callbacks cb;
  int id = -1;
  ASSERT_EQ(0, RLK_connect(cs, &id, on_connected, on_error, on_disconnected, RLK_device_probe,
                           RLK_device_test_probe, &cb));
  EXPECT_EQ(0, RLK_wait_connected(id, 3000));
  EXPECT_TRUE(eventually([&] { return cb.connected == 1; }));
  EXPECT_EQ(RLK_DEVICE_Q64, cb.device_type.load());
  RLK_disconnect(id);
  EXPECT_TRUE(eventually([&] { return cb.disconnected == 1; }));
  RLK_shut();
}

TEST(LinkProbe, UnansweredProbeDropsTheLinkAtTheSeventhTimeout) {
  ASSERT_EQ(0, RLK_init(nullptr, nullptr, nullptr));
  FakeDevice mute;
  mute.answer_probe(false);
  RLK_conn_string_t cs;
  RLK_make_net_conn_string(cs, "127.0.0.1", mute.port());
  Callbacks cb;
  int id = -1;
  auto t0 = steady_clock::now();
  ASSERT_EQ(0, RLK_connect(cs, &id, on_connected, on_error, on_disconnected, RLK_device_probe,
                           RLK_device_test_probe, &cb));
  EXPECT_EQ(COMM_E_NO_DEVICE, RLK_wait_connected(id, 5000));
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(7 * 200 - 50));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_TRUE(eventually([&] { return cb.disconnected == 1; }));
  EXPECT_EQ(0, cb.connected.load());
  // Attempts 0, 0 and 1 ask; the other numbers belong to other families.
  EXPECT_EQ(3, mute.requests(R52_CMD_GET_SERIAL));
  RLK_shut();
}

TEST(LinkConnect, RefusalsAreReportedAndEmptyStringsRefused) {
  ASSERT_EQ(0, RLK_init(nullptr, nullptr, nullptr));
  int id = -1;
  Callbacks cb;
  EXPECT_EQ(-1, RLK_connect("", &id, on_connected, on_error, on_disconnected, RLK_device_probe,
                            RLK_device_test_probe, &cb));
  // A port nobody listens on.
  int port;
  {
    FakeDevice gone;
    port = gone.port();
  }
  RLK_conn_string_t cs;
  RLK_make_net_conn_string(cs, "127.0.0.1", port);
  ASSERT_EQ(0, RLK_connect(cs, &id, on_connected, on_error, on_disconnected, RLK_device_probe,
                           RLK_device_test_probe, &cb));
  EXPECT_EQ(COMM_E_REFUSED, RLK_wait_connected(id, 3000));
  EXPECT_TRUE(eventually([&] { return cb.disconnected == 1; }));
  EXPECT_EQ(1, cb.errors.load());
  RLK_make_net_conn_string(cs, "no-such-host.invalid", 4444);
  ASSERT_EQ(0, RLK_connect(cs, &id, on_connected, on_error, on_disconnected, RLK_device_probe,
                           RLK_device_test_probe, &cb));
  EXPECT_EQ(COMM_E_HOST, RLK_wait_connected(id, 5000));
  RLK_shut();
}

// ---- Discovery list -----------------------------------------------------------

Bytes announcement(const char* serial, const char* ipv4, const char* ipv6, size_t len = sizeof(message_t)) {
  message_t m{};
  memcpy(m.serial, serial, std::min(strlen(serial), sizeof m.serial));
  memcpy(m.ipv4, ipv4, std::min(strlen(ipv4), sizeof m.ipv4));
  memcpy(m.ipv6, ipv6, std::min(strlen(ipv6), sizeof m.ipv6));
  std::vector<uint8_t> p(len, 0);
  memcpy(p.data(), &m, std::min(len, sizeof m));
  return link_test::build(R52_CMD_DISCOVERY_ANNOUNCE, p.data(), p.size());
}

TEST(Discovery, ListIsUniqueBySerialCheckedAndBounded) {
  RLK_net_broadcast_reset_list();
  Bytes a = announcement("C0000001", "10.0.0.1", "");
  Bytes twice = a;
  twice.insert(twice.end(), a.begin(), a.end());
  EXPECT_EQ(1, RLK_broadcast_event_proc(twice.data(), (int)twice.size()));
  // Records of the wrong length and other codes are dropped.
  for (size_t len : {65u, 67u}) {
    Bytes bad = announcement("C0000002", "10.0.0.2", "", len);
    EXPECT_EQ(0, RLK_broadcast_event_proc(bad.data(), (int)bad.size())) << len;
  }
  message_t m{};
  Bytes other = link_test::build(R52_CMD_DISCOVERY_REQUEST, &m, sizeof m);
  EXPECT_EQ(0, RLK_broadcast_event_proc(other.data(), (int)other.size()));
  // Texts filling their whole field come out terminated.
  Bytes full = announcement("C123456789", "111.111.111.1111", std::string(40, '6').c_str());
  EXPECT_EQ(1, RLK_broadcast_event_proc(full.data(), (int)full.size()));
  RLK_message_list_t l;
  RLK_broadcast_list(&l);
  ASSERT_EQ(2, l.count);
  EXPECT_STREQ("C0000001", l.list[0].serial);
  EXPECT_STREQ("10.0.0.1", l.list[0].ipv4);
  EXPECT_STREQ("C12345678", l.list[1].serial);
  EXPECT_STREQ("111.111.111.111", l.list[1].ipv4);
  EXPECT_EQ(39u, strlen(l.list[1].ipv6));
  // Twenty instruments are kept; the twenty-first is not.
  for (int i = 0; i < 25; ++i) {
    char serial[10];
    snprintf(serial, sizeof serial, "D%d", i);
    Bytes b = announcement(serial, "10.1.1.1", "");
    RLK_broadcast_event_proc(b.data(), (int)b.size());
  }
  RLK_broadcast_list(&l);
  EXPECT_EQ(RLK_MAX_MESSAGES, l.count);
  EXPECT_STREQ("D17", l.list[19].serial);
  RLK_net_broadcast_reset_list();
  RLK_broadcast_list(&l);
  EXPECT_EQ(0, l.count);
}

TEST(Discovery, ReceiverThreadAndReadersShareTheListSafely) {
  RLK_net_broadcast_reset_list();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; i = (i + 1) % 40) {
      char serial[10];
      snprintf(serial, sizeof serial, "E%d", i);
      Bytes b = announcement(serial, "10.2.2.2", "");
      RLK_broadcast_event_proc(b.data(), (int)b.size());
      if (i == 39) RLK_net_broadcast_reset_list();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    RLK_message_list_t l;
    RLK_broadcast_list(&l);
    ASSERT_LE(l.count, RLK_MAX_MESSAGES);
    for (int k = 0; k < l.count; ++k) ASSERT_EQ('E', l.list[k].serial[0]);
  }
  stop = true;
  writer.join();
}

} // namespace
