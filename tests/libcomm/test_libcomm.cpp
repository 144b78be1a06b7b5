// The transport on its own: connection strings, a serial link on a
// pseudo-terminal (events, writes, read time-outs, reply matching, the wait
// hook, a link that ends under a waiting command), discovery datagrams on
// loopback, and Bluetooth and USB answering "not available".
#include "libcomm/comm.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono;

// Net names are "host:port", with an IPv6 host put in brackets. Serial index 2 is named
// /dev/ttyACM2.
TEST(ConnString, BuiltParsedAndNamed) {
  char cs[COMM_CONN_STRING_SIZE], name[64];
  struct Case {
    std::string host;
    int port;
    const char* name;
  } nets[] = {{"127.0.0.1", 4444, "127.0.0.1:4444"}, {"fe80::1", 4444, "[fe80::1]:4444"},
              {"instrument.local", 1, "instrument.local:1"}};
  for (const Case& c : nets) {
    ASSERT_EQ(COMM_OK, comm_make_conn_string_net(cs, c.host.c_str(), c.port, 1000));
    ASSERT_EQ(COMM_OK, comm_get_devid_string(cs, name, sizeof name));
    EXPECT_STREQ(c.name, name);
  }
  ASSERT_EQ(COMM_OK, comm_make_conn_string_serial_path(cs, "/dev/ttyGS0", 115200, 8, 1, 0, 0));
  comm_get_devid_string(cs, name, sizeof name);
  EXPECT_STREQ("/dev/ttyGS0", name);
  ASSERT_EQ(COMM_OK, comm_make_conn_string_serial(cs, 2, 115200, 8, 1, 0, 0));
  comm_get_devid_string(cs, name, sizeof name);
  EXPECT_STREQ("/dev/ttyACM2", name);
  // What cannot be a link.
  EXPECT_EQ(COMM_E_ARG, comm_make_conn_string_net(cs, "", 4444, 1000));
  // A refused build leaves cs empty rather than holding the previous case's string.
  EXPECT_STREQ("", cs);
  EXPECT_EQ(COMM_E_ARG, comm_make_conn_string_net(cs, "h", 0, 1000));
  EXPECT_EQ(COMM_E_ARG, comm_make_conn_string_net(cs, std::string(200, 'h').c_str(), 1, 1000));
  // The rows are malformed strings: empty, fields missing, port 0, a non-numeric field, an empty
  // host, an empty trailing serial field and an unknown prefix. Each returns COMM_E_ARG and still
  // writes "Unknown" into name.
  for (const char* bad : {"", "NET:", "NET:1000:0:host", "NET:x:4444:host", "NET:1000:4444:", "SER:115200:8:1:0:0:",
                          "TCP:host"}) {
    EXPECT_EQ(COMM_E_ARG, comm_get_devid_string(bad, name, sizeof name)) << bad;
    EXPECT_STREQ("Unknown", name);
  }
}

// Initialisation is counted. After two inits and one shut, the library is still up, so the garbage
// string fails with COMM_E_ARG and not COMM_E_NOT_INIT. The second shut ends it.
TEST(Library, CountedInitAndNoLinksWithoutIt) {
  int id = 0;
  char cs[COMM_CONN_STRING_SIZE];
  comm_make_conn_string_net(cs, "127.0.0.1", 9, 100);
  EXPECT_EQ(COMM_E_NOT_INIT, comm_connect(&id, cs, nullptr, 4096, 200, nullptr));
  EXPECT_EQ(COMM_E_NOT_INIT, comm_shut());
  ASSERT_EQ(COMM_OK, comm_init());
  ASSERT_EQ(COMM_OK, comm_init());
  EXPECT_EQ(COMM_OK, comm_shut());
  EXPECT_EQ(COMM_E_ARG, comm_connect(&id, "garbage", nullptr, 4096, 200, nullptr));
  EXPECT_EQ(COMM_OK, comm_shut());
}

TEST(Library, BluetoothAndUsbAreNotAvailable) {
  EXPECT_EQ(0, comm_bt_is_available());
  EXPECT_EQ(COMM_E_NOT_AVAILABLE, comm_bt_discover(nullptr, 0, nullptr));
  char list[4][COMM_CONN_STRING_SIZE];
  // count starts at 7 so that its reset to 0 is visible.
  int count = 7;
  EXPECT_EQ(COMM_E_NOT_AVAILABLE, comm_list_devices_usb(nullptr, list, 4, &count, "", "", 1, 1, 1, 1));
  EXPECT_EQ(0, count);
  ASSERT_EQ(COMM_OK, comm_init());
  char cs[COMM_CONN_STRING_SIZE];
  comm_make_conn_string_bt(cs, "00:11:22:33:44:55", "x", 0, 1, "1234", 1000);
  int id = 0;
  // A Bluetooth connect itself succeeds; "not available" only shows when waiting for the
  // connection.
  ASSERT_EQ(COMM_OK, comm_connect(&id, cs, nullptr, 4096, 200, nullptr));
  EXPECT_EQ(COMM_E_NOT_AVAILABLE, comm_wait_connected(id, 1000));
  comm_shut();
}

// Everything a serial link reports, and a pty master as its far end.
struct Recorder {
  // Guards events and data, which the receiving thread writes while the test thread reads them.
  std::mutex m;
  std::vector<int> events;
  std::string data;
  std::atomic<int> timeouts{0};
  // At -1 the counter can never match, because it starts at 0 and only increases, so the link is
  // never dropped.
  std::atomic<int> drop_after_timeouts{-1};
  std::atomic<bool> fill_replies{false}; // hand every received frame's bytes to the reply matcher
  std::atomic<bool> hook_on_data{false};  // send a command from the receiving thread
  // 1 marks "not yet run"; the tests poll until the value changes.
  std::atomic<int> rx_hook_result{1};
};

// Runs on the link's receiving thread. Returning -1 from a read time-out makes the link end, as
// the link-ending test shows.
int record(int id, int type, const uint8_t* data, int len, void* user) {
  auto* r = static_cast<Recorder*>(user);
  std::lock_guard<std::mutex> g(r->m);
  r->events.push_back(type);
  // exchange(false) limits the hook attempt to the first data event after the flag is set.
  if (type == COMM_EVENT_DATA && r->hook_on_data.exchange(false)) {
    uint8_t b[16];
    int rc = comm_hook_response_wait(id, 60000, 9001, b, sizeof b, 0, nullptr, 0, 0, nullptr, 0);
    r->rx_hook_result = rc;
    if (rc == COMM_OK) comm_unhook_response(id);
  }
  if (type == COMM_EVENT_DATA) {
    r->data.append(reinterpret_cast<const char*>(data), (size_t)len);
    // The far end's bytes stand for one reply frame: its code in bytes 4-5.
    if (r->fill_replies && len >= 6) {
      uint16_t code;
      // memcpy avoids an unaligned read. The code is taken in host byte order, so on a
      // little-endian host the bytes 0xf3 0x23 give 9203.
      memcpy(&code, data + 4, 2);
      comm_fill_rsp_buff(id, code, data, len);
    }
  }
  // The pre-increment counts every time-out, and only the one equal to drop_after_timeouts returns
  // -1.
  if (type == COMM_EVENT_READ_TIMEOUT && ++r->timeouts == r->drop_after_timeouts) return -1;
  return 0;
}

class SerialLink : public ::testing::Test {
protected:
  int master = -1;
  int id = -1;
  Recorder rec;
  void SetUp() override {
    ASSERT_EQ(COMM_OK, comm_init());
    // The pty master stands in for the device. grantpt and unlockpt must come before the slave,
    // named by ptsname, can be opened by the link.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    termios t;
    tcgetattr(master, &t);
    // Raw mode turns off echo and line editing, so bytes cross the pty unchanged.
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    char cs[COMM_CONN_STRING_SIZE];
    ASSERT_EQ(COMM_OK, comm_make_conn_string_serial_path(cs, ptsname(master), 115200, 8, 1, 0, 0));
    ASSERT_EQ(COMM_OK, comm_connect(&id, cs, record, 4096, 50, &rec));
    // The link opens on its own thread, so the state is polled for up to 1 s.
    for (int i = 0; i < 200 && comm_get_state(id) != COMM_STATE_OPEN; ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(COMM_STATE_OPEN, comm_get_state(id));
  }
  void TearDown() override {
    // The library is shut before the master is closed.
    comm_shut();
    if (master >= 0) close(master);
  }
  // Reads until n bytes arrive, a poll waits 1 s with nothing, or the read fails. It can return
  // fewer than n bytes.
  std::string read_master(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      char buf[256];
      ssize_t got = read(master, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, (size_t)got);
    }
    return out;
  }
  void write_master(const std::string& s) { ASSERT_EQ((ssize_t)s.size(), write(master, s.data(), s.size())); }
  int events_of(int type) {
    std::lock_guard<std::mutex> g(rec.m);
    int n = 0;
    for (int e : rec.events) n += e == type;
    return n;
  }
};

TEST_F(SerialLink, BytesBothWaysAndReadTimeoutsWhileIdle) {
  const uint8_t out[] = "to the device";
  ASSERT_EQ(COMM_OK, comm_write(id, out, sizeof out - 1, nullptr, 500));
  EXPECT_EQ("to the device", read_master(13));
  write_master("from the device");
  auto received = [&] {
    std::lock_guard<std::mutex> g(rec.m);
    return rec.data.size();
  };
  for (int i = 0; i < 100 && received() < 15; ++i) std::this_thread::sleep_for(milliseconds(5));
  {
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_EQ("from the device", rec.data);
    EXPECT_EQ(COMM_EVENT_OPENED, rec.events.front());
  }
  int before = rec.timeouts;
  // With the 50 passed at connect, 260 ms idle must yield at least three read time-outs.
  std::this_thread::sleep_for(milliseconds(260));
  EXPECT_GE(rec.timeouts - before, 3);
  // The device is confirmed from outside the receiving thread.
  EXPECT_EQ(COMM_OK, comm_signal_connected(id));
  EXPECT_EQ(COMM_OK, comm_wait_connected(id, 100));
}

TEST_F(SerialLink, RepliesMatchByCodeAndTheWaitHookRunsWhileWaiting) {
  rec.fill_replies = true;
  uint8_t ok[64], err[64], ack[64];
  // Codes 9203, 12290 and 12289 pick the ok, error and ack buffers.
  ASSERT_EQ(COMM_OK, comm_hook_response(id, 9203, ok, sizeof ok, 12290, err, sizeof err, 12289, ack, sizeof ack));
  std::string other = "BRNO\x0b\x23xxxxxxxxx"; // code 9995: not hooked
  std::string reply = "BRNO\xf3\x23yyyyyyyyy"; // code 9203
  write_master(other);
  int ok_len = -1, err_len = -1, ack_len = -1;
  static std::atomic<int> hook_calls;
  hook_calls = 0;
  comm_set_wait_hook([](int, uint16_t cmd, int) {
    if (cmd == 8203) ++hook_calls;
    return 0;
  });
  // Only an unhooked frame arrived, so the wait ends after 120 ms with COMM_OK and ok_len 0. The
  // wait hook was called at least five times meanwhile.
  EXPECT_EQ(COMM_OK, comm_wait_response(id, &ok_len, &err_len, &ack_len, 120));
  comm_set_wait_hook(nullptr);
  EXPECT_EQ(0, ok_len);
  EXPECT_GE(hook_calls.load(), 5);
  write_master(reply);
  EXPECT_EQ(COMM_OK, comm_wait_response(id, &ok_len, &err_len, &ack_len, 1000));
  // 15 is the whole frame: "BRNO", the two code bytes, and nine 'y'.
  EXPECT_EQ(15, ok_len);
  EXPECT_EQ(0, memcmp(ok, reply.data(), 15));
  // The lengths were taken: the next wait starts from nothing.
  EXPECT_EQ(COMM_OK, comm_wait_response(id, &ok_len, &err_len, &ack_len, 20));
  EXPECT_EQ(0, ok_len);

  // A second caller waits for the hook to be let go.
  std::atomic<bool> second_hooked{false};
  std::thread second([&] {
    uint8_t b[16];
    comm_hook_response(id, 9001, b, sizeof b, 0, nullptr, 0, 0, nullptr, 0);
    second_hooked = true;
    comm_unhook_response(id);
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(second_hooked);
  comm_unhook_response(id);
  second.join();
  EXPECT_TRUE(second_hooked);
}

// Waiting for the hook is bounded, and a thread that would wait for itself
// is refused at once: the one holding the hook (a command sent from the wait
// hook) and the receiving thread, which alone could deliver the reply.
TEST_F(SerialLink, HookingIsBoundedAndNeverWaitsForItself) {
  // From the wait hook of this thread's own waiting command.
  static std::atomic<int> inner_result;
  // These are static because the wait hook is a lambda without captures, which can only reach
  // statics.
  static std::atomic<int> inner_calls;
  static int inner_id;
  inner_result = 1;
  inner_calls = 0;
  inner_id = id;
  // Only the first call tries to hook. It runs in the thread that already holds the hook and
  // waits, so it must fail at once with COMM_E_REENTERED.
  comm_set_wait_hook([](int, uint16_t, int) {
    if (inner_calls++ == 0) {
      uint8_t b[16];
      inner_result = comm_hook_response(inner_id, 9001, b, sizeof b, 0, nullptr, 0, 0, nullptr, 0);
    }
    return 0;
  });
  int ok_len = -1;
  auto t0 = steady_clock::now();
  std::atomic<bool> done{false};
  std::thread outer([&] {
    // The waiting command and its hook belong to this thread.
    uint8_t b[16];
    comm_hook_response(id, 9203, b, sizeof b, 0, nullptr, 0, 0, nullptr, 0);
    comm_wait_response(id, &ok_len, nullptr, nullptr, 150);
    comm_unhook_response(id);
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(milliseconds(10));
  // If the outer thread is still blocked after about 2 s, letting the hook go frees it, so join
  // cannot hang.
  if (!done) comm_unhook_response(id); // frees a thread that waits for itself
  outer.join();
  comm_set_wait_hook(nullptr);
  EXPECT_EQ(COMM_E_REENTERED, inner_result.load());
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));

  // Another thread waits its turn, but not for ever.
  uint8_t ok[64];
  // The main thread holds the hook, so the other thread's bounded wait of 100 ms must end with
  // COMM_E_TIMEOUT.
  ASSERT_EQ(COMM_OK, comm_hook_response(id, 9203, ok, sizeof ok, 0, nullptr, 0, 0, nullptr, 0));
  std::atomic<int> other_result{1};
  t0 = steady_clock::now();
  std::thread other([&] {
    uint8_t b[16];
    other_result = comm_hook_response_wait(id, 100, 9001, b, sizeof b, 0, nullptr, 0, 0, nullptr, 0);
  });
  for (int i = 0; i < 200 && other_result == 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  const auto waited = steady_clock::now() - t0;
  comm_unhook_response(id); // frees a turn that waits for ever
  other.join();
  // If the hook was taken after all, it is released so later steps still find it free.
  if (other_result == COMM_OK) comm_unhook_response(id);
  EXPECT_EQ(COMM_E_TIMEOUT, other_result.load());
  EXPECT_GE(waited, milliseconds(90));
  EXPECT_LT(waited, milliseconds(1000));
  // The hook is held again so that the receiving thread's attempt below has something to wait for.
  ASSERT_EQ(COMM_OK, comm_hook_response(id, 9203, ok, sizeof ok, 0, nullptr, 0, 0, nullptr, 0));

  // The receiving thread itself.
  rec.hook_on_data = true;
  // This byte fires a data event, and record then tries a 60000 ms hook wait from the receiving
  // thread. It must be refused at once, without waiting.
  write_master("x");
  for (int i = 0; i < 100 && rec.rx_hook_result == 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  const int rx_result = rec.rx_hook_result;
  // The hook is let go, and the test waits again, so a receiving thread that had blocked can
  // finish before TearDown.
  comm_unhook_response(id);
  for (int i = 0; i < 100 && rec.rx_hook_result == 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(COMM_E_REENTERED, rx_result);
  EXPECT_STREQ("command sent while this thread's own command waits on the link", comm_strerror(COMM_E_REENTERED));
}

TEST_F(SerialLink, ALinkEndingUnderAWaitingCommandEndsTheWait) {
  uint8_t ok[64];
  ASSERT_EQ(COMM_OK, comm_hook_response(id, 9203, ok, sizeof ok, 0, nullptr, 0, 0, nullptr, 0));
  // Two more read time-outs make record return -1, which ends the link under the waiting command.
  rec.drop_after_timeouts = rec.timeouts + 2; // the procedure drops the link soon
  int ok_len = 0;
  auto t0 = steady_clock::now();
  // The 5000 ms wait must end early with COMM_E_CLOSED. After that, writes report COMM_E_NO_LINK.
  EXPECT_EQ(COMM_E_CLOSED, comm_wait_response(id, &ok_len, nullptr, nullptr, 5000));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
  EXPECT_EQ(COMM_E_NO_LINK, comm_write(id, ok, 1, nullptr, 100));
  for (int i = 0; i < 100 && events_of(COMM_EVENT_CLOSED) == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  // Exactly one CLOSED event, and no connection error: a link ended by the callback is not a
  // failure to connect.
  EXPECT_EQ(1, events_of(COMM_EVENT_CLOSED));
  EXPECT_EQ(0, events_of(COMM_EVENT_CONNECTION_ERROR));
  // Dropped before a device was confirmed: nothing answered.
  EXPECT_EQ(COMM_E_NO_DEVICE, comm_wait_connected(id, 10));
}

TEST(SerialOpen, AMissingDeviceIsAConnectionError) {
  ASSERT_EQ(COMM_OK, comm_init());
  Recorder rec;
  char cs[COMM_CONN_STRING_SIZE];
  comm_make_conn_string_serial_path(cs, "/nonexistent/tty", 115200, 8, 1, 0, 0);
  int id = 0;
  // Connecting returns COMM_OK even for a missing device; the open failure shows only in
  // comm_wait_connected and in the events.
  ASSERT_EQ(COMM_OK, comm_connect(&id, cs, record, 4096, 50, &rec));
  EXPECT_EQ(COMM_E_OPEN, comm_wait_connected(id, 1000));
  comm_shut();
  std::lock_guard<std::mutex> g(rec.m);
  EXPECT_EQ((std::vector<int>{COMM_EVENT_CONNECTION_ERROR, COMM_EVENT_CLOSED}), rec.events);
}

// The callback is registered with a null user pointer, so the received datagrams go into these
// globals.
std::mutex got_m;
std::vector<std::string> got;
void on_datagram(const uint8_t* d, int len, void*) {
  std::lock_guard<std::mutex> g(got_m);
  got.emplace_back(reinterpret_cast<const char*>(d), (size_t)len);
}

TEST(Broadcast, ReceiverOnItsAddressAndSendingFromIt) {
  // A free port on 127.0.0.2.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(probe);

  // Both the bind and the send reject a string that is not a numeric address with COMM_E_ARG.
  EXPECT_EQ(COMM_E_ARG, comm_net_broadcast_bind("not an address", port));
  ASSERT_EQ(COMM_OK, comm_net_broadcast_bind("127.0.0.2", port));
  ASSERT_EQ(COMM_OK, comm_net_broadcast_register(on_datagram, nullptr));
  const uint8_t hello[] = "hello";
  EXPECT_EQ(COMM_E_ARG, comm_net_broadcast_send(hello, 5, "somewhere", port));
  ASSERT_EQ(COMM_OK, comm_net_broadcast_send(hello, 5, "127.0.0.2", port));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> g(got_m);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(COMM_OK, comm_net_broadcast_deregister());
  comm_net_broadcast_bind("0.0.0.0", 4455);
  std::lock_guard<std::mutex> g(got_m);
  // Exactly one datagram arrives: the one sent to the library's own address.
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("hello", got[0]);
}

} // namespace
